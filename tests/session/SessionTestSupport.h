#ifndef ORVEX_TESTS_SESSION_TEST_SUPPORT_H
#define ORVEX_TESTS_SESSION_TEST_SUPPORT_H

// Small helpers of the session tests: sessions over a test cluster with settings that the
// public constructors do not reach, and a guard that makes connection waits fail at once.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Session.h"
#include "connection/Sleep.h"
#include "session/SessionImpl.h"

namespace orvex {
namespace test {

inline Session::Impl& implOf(Session& session) { return SessionAccess::of(session); }

// A closed session over `urls` with a fixed node list (no discovery thread).
inline std::unique_ptr<Session> makeSession(const std::vector<std::string>& urls,
                                            bool redirection = true) {
    auto session = std::make_unique<Session>(urls, kDefaultUser, kDefaultPassword);
    implOf(*session).enableAutoFetch = false;
    implOf(*session).enableRedirection = redirection;
    return session;
}

inline std::unique_ptr<Session> openSession(const std::vector<std::string>& urls,
                                            bool redirection = true) {
    auto session = makeSession(urls, redirection);
    session->open();
    return session;
}

// While alive, every wait between retries raises, which ends a write's retry loop after
// its first failed attempt: a failed connection fails at once instead of reconnecting.
class NoRetries {
public:
    NoRetries() {
        orvex::setSleepHookForTesting(
            [](int64_t) { throw std::runtime_error("retries are off in this test"); });
    }
    ~NoRetries() { orvex::setSleepHookForTesting(nullptr); }
    NoRetries(const NoRetries&) = delete;
    NoRetries& operator=(const NoRetries&) = delete;
};

// While alive, waits between retries take no time.
class InstantRetries {
public:
    InstantRetries() {
        orvex::setSleepHookForTesting([](int64_t) {});
    }
    ~InstantRetries() { orvex::setSleepHookForTesting(nullptr); }
    InstantRetries(const InstantRetries&) = delete;
    InstantRetries& operator=(const InstantRetries&) = delete;
};

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_SESSION_TEST_SUPPORT_H
