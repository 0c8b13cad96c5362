#ifndef ORVEX_BATCH_FAILURES_H
#define ORVEX_BATCH_FAILURES_H

#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "BatchWriter.h"
#include "Tablet.h"

namespace orvex {
namespace batch {

// "BatchWriter: <n> rows were not stored (<devices>): <message>", as BatchWriteException
// says it.
std::string describe(const BatchWriteFailure& failure);

// The failure of sending `tablets`, which it keeps: rows and devices counted from them,
// `cause`'s message.
BatchWriteFailure failureOf(const std::exception_ptr& cause, std::vector<Tablet> tablets);
// The cause a writer reports for a session failure: a refusal broken down by tablet
// (BatchExecutionException) is given a text naming the code, and the server's message when it
// has one, of each refused tablet ("507: <message>"; several joined by "; " and counted),
// keeping its statuses; any other failure is returned as it is. Raises nothing.
std::exception_ptr refusalWithCodes(const std::exception_ptr& cause) noexcept;

// The cause a writer reports when a pool's session could not be had for a send: a login that
// did not finish in time, which the opening of a session raises as an OrvexException
// (OpeningTimedOutException, model/LoginTimedOut.h), is a failure to reach the node: an
// OrvexConnectionException with the same text. Any other failure (a refused login, the
// pool's own refusals) is returned as it is. Raises nothing.
std::exception_ptr sessionTakeFailure(const std::exception_ptr& cause) noexcept;

// The failure of rows that could not be kept as tablets: only counted.
BatchWriteFailure countedFailure(const std::exception_ptr& cause, size_t rows,
                                 const std::vector<std::string>& keys);

// Failures gathered until one caller raises them: rows add up, tablets follow each other,
// devices join without repeats, the first failure's message and cause stand for all and the
// message counts the others.
class FailureLog {
public:
    // Room for `tablets` more tablets, so that adding the failures that hold them moves
    // each tablet once and grows no list past them.
    void reserve(size_t tablets);
    void add(BatchWriteFailure failure);
    bool empty() const { return sends_ == 0; }
    // The merged failure; the log is left empty.
    BatchWriteFailure take();

private:
    BatchWriteFailure merged_;
    std::unordered_set<std::string> seen_;  // merged_.devices
    size_t sends_ = 0;
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_FAILURES_H
