#ifndef ORVEX_MODEL_LOGIN_TIMED_OUT_H
#define ORVEX_MODEL_LOGIN_TIMED_OUT_H

#include <string>

#include "Exceptions.h"

namespace orvex {

// A login that did not end in time: its deadline passed, or the node did not answer within
// the transport's time-out ("Login at host:port failed: timed out: ..."). A connection
// failure, as every failed login is; its type lets a caller tell a node it could not reach
// from a refusal without reading the text.
class LoginTimedOutException : public OrvexConnectionException {
public:
    explicit LoginTimedOutException(const std::string& m) : OrvexConnectionException(m) {}
};

// The same failure as the opening of a session raises it: to the opening's callers a plain
// OrvexException, as every failure of an opening is (FailureRule::AsOrvexException), of a
// type of its own for the library's callers that count it as an unreachable node.
class OpeningTimedOutException : public OrvexException {
public:
    explicit OpeningTimedOutException(const std::string& m) : OrvexException(m) {}
};

}  // namespace orvex

#endif  // ORVEX_MODEL_LOGIN_TIMED_OUT_H
