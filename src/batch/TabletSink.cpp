#include "batch/TabletSink.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <numeric>
#include <string>
#include <utility>

#include "Exceptions.h"
#include "Session.h"
#include "SessionPool.h"
#include "TableSession.h"
#include "batch/Failures.h"
#include "batch/HeldBytes.h"
#include "batch/SessionPair.h"
#include "rpc/CallDeadline.h"
#include "rpc/RpcUtils.h"
#include "session/WriterAccess.h"

namespace orvex {
namespace batch {

namespace {

using Clock = TabletSink::Clock;

// The deadline of a call that must end by `end` (none when `end` is max), at least a
// millisecond away.
CallDeadline deadlineBy(Clock::time_point end) {
    if (end == Clock::time_point::max()) return CallDeadline();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - Clock::now() + std::chrono::milliseconds(1) - Clock::duration(1))
                           .count();
    return CallDeadline::after(std::max<int64_t>(1, ms));
}

// The same, for a call to start now: OrvexException when no time is left.
CallDeadline deadlineOf(Clock::time_point end) {
    if (end != Clock::time_point::max() && end <= Clock::now()) {
        throw OrvexException("BatchWriter: closeTimeoutMs passed before this call");
    }
    return deadlineBy(end);
}

using GroupOutcomes = std::vector<EncodedGroupOutcome>;

// Calls of a Session or pool writer's send on the wire at once, each on a session of its
// own: the call answered, the one after it already on its way, so that a node a round trip
// away is kept busy.
constexpr size_t kCallsInFlight = 2;

// The tablets of a failed group that count as lost, as positions in the call. A node that
// answers its request with one status per tablet (302) stored the tablets whose status is
// 200: only the others are lost. Any other failure (a refusal of the whole request, a lost
// connection, a time-out) leaves the fate of every tablet of the group unknown, so all of
// them count.
std::vector<size_t> lostTablets(const EncodedGroupOutcome& group) {
    try {
        std::rethrow_exception(group.failure);
    } catch (const BatchExecutionException& e) {
        if (e.statusList.size() == group.tablets.size()) {
            std::vector<size_t> lost;
            for (size_t k = 0; k < group.tablets.size(); ++k) {
                if (e.statusList[k].code != kSuccessStatus) lost.push_back(group.tablets[k]);
            }
            if (!lost.empty()) return lost;
        }
    } catch (...) {
    }
    return group.tablets;
}

// The loss of a table-model tablet's rows, moved out.
CallLoss lossOf(const std::exception_ptr& cause, Tablet& rows) {
    CallLoss loss{cause, {}, {}};
    loss.tablets.push_back(std::move(rows));
    return loss;
}

bool lostConnection(const GroupOutcomes& outcomes) {
    for (const auto& group : outcomes) {
        if (!group.failure) continue;
        try {
            std::rethrow_exception(group.failure);
        } catch (const OrvexConnectionException&) {
            return true;
        } catch (...) {
        }
    }
    return false;
}

// Tree-model tablets go out in one insertTablets call, several of one device included (the
// column groups of a device's sparse rows, say). The session sends the tablets of each node
// as one group and reports every group's outcome, so a node's refusal or silence costs only
// the tablets it refused or left unknown.
class TreeSink : public TabletSink {
public:
    using Insert = std::function<GroupOutcomes(std::vector<EncodedTablet>&, const CallDeadline&)>;
    // `calls`: how many calls may be on the wire at once (callsInFlight()).
    TreeSink(Insert insert, size_t calls) : insert_(std::move(insert)), calls_(calls) {}

    std::vector<CallLoss> send(CallTablets& call, Clock::time_point end) override {
        std::vector<CallLoss> losses;
        try {
            // The encoded tablets are back in place when the insert returns or raises.
            for (const auto& group : insert_(call.encoded, deadlineOf(end))) {
                if (group.failure) losses.push_back({group.failure, lostTablets(group), {}});
            }
        } catch (...) {
            // No group's outcome is known (the call failed before its groups were sent, or
            // could not start them all): every tablet counts as lost.
            losses.push_back(lossOfAll(std::current_exception(), call));
        }
        return losses;
    }
    bool tableModel() const override { return false; }
    size_t callsInFlight() const override { return calls_; }

private:
    Insert insert_;
    const size_t calls_;
};

// A Session writer's tree-model sink: two calls on the wire at once, on the caller's
// session and on one of the writer's own (batch/SessionPair.h).
class SessionSink : public TreeSink {
public:
    explicit SessionSink(Session& session)
        : TreeSink(
              [this](std::vector<EncodedTablet>& tablets, const CallDeadline& deadline) {
                  SessionPair::Lease session = sessions_.take(deadline);
                  return writer::insertEncoded(*session, tablets, deadline);
              },
              kCallsInFlight),
          sessions_(session) {}

    std::function<void()> releaseOwnSession(Clock::time_point by) override {
        std::shared_ptr<Session> own = sessions_.release();
        if (!own) return {};
        return [own, by] { writer::closeWithin(*own, deadlineBy(by)); };
    }

private:
    SessionPair sessions_;
};

// Table-model tablets go out one per table. The session splits a tablet's rows by the node
// of their devices and reports each node's outcome, so a node's refusal or silence costs
// only the rows it was sent, handed back as the tablet of those rows.
class TableSink : public TabletSink {
public:
    explicit TableSink(TableSession& session) : session_(session) {}

    std::vector<CallLoss> send(CallTablets& call, Clock::time_point end) override {
        std::vector<CallLoss> losses;
        for (Tablet& tablet : call.tablets) {
            try {
                for (auto& group : writer::insertTable(session_, tablet, deadlineOf(end))) {
                    if (!group.failure) continue;
                    // A group of the whole tablet hands back the caller's tablet itself.
                    Tablet& rows = group.rows ? *group.rows : tablet;
                    losses.push_back(lossOf(group.failure, rows));
                }
            } catch (...) {
                // Nothing was sent: every row of the tablet counts as lost.
                losses.push_back(lossOf(std::current_exception(), tablet));
            }
        }
        return losses;
    }
    bool tableModel() const override { return true; }

private:
    TableSession& session_;
};

}  // namespace

EncodedTablet KeptTablets::take() {
    if (spare_.empty()) return EncodedTablet();
    EncodedTablet tablet = std::move(spare_.back());
    spare_.pop_back();
    bytes_ -= std::min(bytes_, encodedHeap(tablet));
    return tablet;
}

void KeptTablets::give(EncodedTablet&& tablet, size_t limit) noexcept {
    const size_t bytes = encodedHeap(tablet);
    if (bytes_ + bytes > limit) return;
    // Keeping is only a saving: out of memory, the tablet is freed instead, and the call it
    // came from, whose outcome is already recorded, ends as it would anyway.
    try {
        spare_.push_back(std::move(tablet));
    } catch (...) {
        return;
    }
    bytes_ += bytes;
}

CallLoss lossOfAll(const std::exception_ptr& cause, CallTablets& call) {
    CallLoss loss{cause, std::vector<size_t>(call.encoded.size()), std::move(call.tablets)};
    std::iota(loss.encoded.begin(), loss.encoded.end(), size_t{0});
    return loss;
}

std::unique_ptr<TabletSink> sessionSink(Session& session) {
    return std::make_unique<SessionSink>(session);
}

std::unique_ptr<TabletSink> poolSink(SessionPool& pool) {
    return std::make_unique<TreeSink>(
        [&pool](std::vector<EncodedTablet>& tablets, const CallDeadline& deadline) {
            // The session is taken, a new one opened, within the call's deadline; as for the
            // pool's own calls, a session whose connection failed is not reused.
            PooledSession session = [&] {
                try {
                    return writer::takeSession(pool, deadline);
                } catch (...) {
                    std::rethrow_exception(sessionTakeFailure(std::current_exception()));
                }
            }();
            GroupOutcomes outcomes;
            try {
                outcomes = writer::insertEncoded(*session, tablets, deadline);
            } catch (const OrvexConnectionException&) {
                session.markBroken();
                throw;
            }
            if (lostConnection(outcomes)) session.markBroken();
            return outcomes;
        },
        // A pool of one session would only have the second call wait for the first's.
        std::min<size_t>(kCallsInFlight, writer::poolSize(pool)));
}

std::unique_ptr<TabletSink> tableSink(TableSession& session) {
    return std::make_unique<TableSink>(session);
}

}  // namespace batch
}  // namespace orvex
