#ifndef ORVEX_BATCH_TABLET_SINK_H
#define ORVEX_BATCH_TABLET_SINK_H

#include <chrono>
#include <cstddef>
#include <exception>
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

// Where a writer's tablets go: the session's own write paths, which retry, follow leaders
// and group per node. Called by one thread at a time (the writer's send lock).
class TabletSink {
public:
    virtual ~TabletSink() = default;
    using Clock = std::chrono::steady_clock;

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
};

// Tree model: the session's insertTablets with each node's outcome reported
// (writer::insertEncoded of session/WriterAccess.h), on the writer's session or on one the pool
// hands out per call.
std::unique_ptr<TabletSink> sessionSink(Session& session);
std::unique_ptr<TabletSink> poolSink(SessionPool& pool);
// Table model: one insert per table, each node's outcome for its rows reported the same
// way (a lost group is handed back as the tablet of exactly its rows).
std::unique_ptr<TabletSink> tableSink(TableSession& session);

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_TABLET_SINK_H
