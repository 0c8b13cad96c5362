#ifndef ORVEX_BATCH_TABLET_SINK_H
#define ORVEX_BATCH_TABLET_SINK_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "BatchWriter.h"
#include "Tablet.h"
#include "session/EncodedTablet.h"

class Session;
class SessionPool;
class TableSession;

namespace orvex {
namespace batch {

// A call's tablets in the form its sink takes: encoded straight from the rows for the tree
// model, whose requests carry them as they are; tablets for the table model, whose rows the
// session splits by node.
struct CallTablets {
    std::vector<EncodedTablet> encoded;
    std::vector<Tablet> tablets;
};

// What a call could not confirm, as the sink reports it: the cause as the session raised it,
// and either the positions of the lost encoded tablets in the call (tree model; they stay in
// the call until the writer has taken room for the tablets they become) or the lost rows'
// tablets (table model), moved out of the call.
struct CallLoss {
    std::exception_ptr cause;
    std::vector<size_t> encoded;
    std::vector<Tablet> tablets;
};

// The loss of every tablet of a call: its encoded ones by position, its tablets moved out.
CallLoss lossOfAll(const std::exception_ptr& cause, CallTablets& call);

// Encoded tablets whose calls are over, kept for the next call of any send, as the session's
// single-tablet path keeps its request: their strings keep their capacity and their size, so
// that a tablet encoded into one costs no allocation and no page fault, and nothing is
// zero-filled when it is no larger (a string resized to at most its size writes nothing).
// Used by one send at a time: a send claims them, and a send that finds them claimed (the
// hand-back of a closing writer, which runs beside a send that outlived its deadline) makes
// its tablets afresh. Holds at most the bytes its sender allows (see give()).
class KeptTablets {
public:
    // Claims the kept tablets for the calling send; false when another send holds them.
    bool claim() { return !claimed_.exchange(true, std::memory_order_acquire); }
    void release() { claimed_.store(false, std::memory_order_release); }
    // A kept tablet to encode into, or a new one. REQUIRES: claimed by the caller.
    EncodedTablet take();
    // Keeps `tablet` while the kept ones, it included, hold at most `limit` bytes; frees it
    // otherwise. REQUIRES: claimed by the caller.
    void give(EncodedTablet&& tablet, size_t limit) noexcept;
    // What the kept tablets hold. REQUIRES: claimed by the caller.
    size_t bytes() const { return bytes_; }

private:
    std::atomic<bool> claimed_{false};
    std::vector<EncodedTablet> spare_;
    size_t bytes_ = 0;
};

// Where a writer's tablets go: the session's own write paths, which retry, follow leaders
// and group per node. send() is called by one send of the writer at a time (the writer's
// send slot), from as many threads at once as callsInFlight() says.
class TabletSink {
public:
    virtual ~TabletSink() = default;
    using Clock = std::chrono::steady_clock;

    // How many calls of one send may be on the wire at once: 1 for a TableSession (its calls
    // would take turns on its one connection per node), 2 for a Session (the second on a
    // session of the writer's own), more for a pool, each call on a pool session of its own.
    virtual size_t callsInFlight() const { return 1; }
    // What closes the session the sink opened for itself, by `by` at the latest (max: within
    // the session's own bound), for the writer to run off close()'s path as it closes;
    // empty when there is none. No other is opened after.
    virtual std::function<void()> releaseOwnSession(Clock::time_point /*by*/) { return {}; }
    // The request buffers of the sink's calls, kept between them.
    KeptTablets& kept() { return kept_; }

    // Sends the tablets of one call and returns its losses, one per request that failed. The
    // session sends one request per node and reports each node's outcome: a request
    // answered with one status per tablet loses only the refused tablets, a request refused
    // whole or of unknown outcome loses all of its tablets, a stored one none. The call ends
    // by `end` (no bound when `end` is max) or within the session's operation time-out,
    // whichever comes first; a pool's session is waited for no longer.
    // Raises nothing of the session's. The caller keeps the call within a request's limits;
    // it may hold several tablets of one key (a device's column groups, say).
    virtual std::vector<CallLoss> send(CallTablets& call, Clock::time_point end) = 0;
    // Whether rows come by addRow (tables) rather than add (devices): the call's tablets are
    // then `tablets`, else `encoded`.
    virtual bool tableModel() const = 0;

private:
    KeptTablets kept_;
};

// Tree model: the session's insertTablets with each node's outcome reported
// (writer::insertEncoded of session/WriterAccess.h), on the writer's session or one of the
// writer's own over its settings (batch/SessionPair.h), or on one the pool hands out per call.
std::unique_ptr<TabletSink> sessionSink(Session& session);
std::unique_ptr<TabletSink> poolSink(SessionPool& pool);
// Table model: one insert per table, each node's outcome for its rows reported the same
// way (a lost group is handed back as the tablet of exactly its rows).
std::unique_ptr<TabletSink> tableSink(TableSession& session);

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_TABLET_SINK_H
