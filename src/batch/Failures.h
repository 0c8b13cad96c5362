#ifndef ORVEX_BATCH_FAILURES_H
#define ORVEX_BATCH_FAILURES_H

#include <cstdint>
#include <exception>
#include <string>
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

// The failure of rows that could not be kept as tablets: only counted. `keys` (repeats
// allowed) become its devices: moved in, not copied, so that a caller giving up many rows
// moves their keys.
BatchWriteFailure countedFailure(const std::exception_ptr& cause, size_t rows,
                                 std::vector<std::string> keys);

// Distinct strings in the order they first come, as a failure's devices are. Repeats are
// found through a flat table of positions in the list: a string is moved in, never copied,
// and hashed once, and the table is one allocation. A first list known to be distinct (a
// failure's devices) is taken whole, the table made only when a second one comes: merging
// the devices of the failures of a closing writer, a hundred thousand one-row devices among
// them, costs a hash of each at most.
class DistinctKeys {
public:
    // Appends the keys of `keys` the list does not hold yet, moved in; `distinct`: `keys`
    // has no repeats of its own.
    void append(std::vector<std::string>&& keys, bool distinct);
    // Room for `count` more keys, so that appending them grows neither the list nor the table.
    void expect(size_t count);
    // The list; left empty.
    std::vector<std::string> take();

private:
    // Enters keys_[position] in the table; false, leaving the table as it was, when an
    // equal key is there.
    bool enter(size_t position, uint32_t hash);
    // Makes the table hold `count` keys and enters those of the list not yet in it.
    void reserve(size_t count);

    std::vector<std::string> keys_;
    // Per slot: a key's hash (high half) and its position + 1 (low half); 0: empty. Its
    // size is a power of two, at most three quarters used.
    std::vector<uint64_t> slots_;
    size_t entered_ = 0;  // keys_[0, entered_) are in the table
};

// Failures gathered until one caller raises them: rows add up, tablets follow each other,
// devices join without repeats, the first failure's message and cause stand for all and the
// message counts the others.
class FailureLog {
public:
    // Room for `tablets` more tablets and `devices` more devices, so that adding the
    // failures that hold them moves each once and grows no list past them.
    void reserve(size_t tablets, size_t devices);
    void add(BatchWriteFailure failure);
    bool empty() const { return sends_ == 0; }
    // The merged failure; the log is left empty.
    BatchWriteFailure take();

private:
    BatchWriteFailure merged_;  // but its devices, in devices_ until take()
    DistinctKeys devices_;
    size_t sends_ = 0;
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_FAILURES_H
