#include "batch/TabletSink.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "Exceptions.h"
#include "Session.h"
#include "SessionPool.h"
#include "TableSession.h"
#include "batch/Failures.h"
#include "session/SessionPoolImpl.h"

namespace orvex {
namespace batch {

namespace {

using TabletMap = std::unordered_map<std::string, Tablet*>;
using Clock = TabletSink::Clock;

// Milliseconds left before `end`, rounded up; OrvexException when none are.
int64_t msLeft(Clock::time_point end) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) {
        throw OrvexException("BatchWriter: closeTimeoutMs passed before this call");
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               left + std::chrono::milliseconds(1) - Clock::duration(1))
        .count();
}

// Runs `call` with the operation time-out of `target` (a Session or TableSession that the
// writer holds) cut to what is left before `end`, and puts the one in force back after.
template <class Target, class Call>
void underDeadline(Target& target, Clock::time_point end, Call&& call) {
    if (end == Clock::time_point::max()) {
        call();
        return;
    }
    const int64_t left = msLeft(end);
    const int64_t inForce = target.getOperationTimeoutMs();
    target.setOperationTimeoutMs(inForce > 0 ? std::min(inForce, left) : left);
    try {
        call();
    } catch (...) {
        target.setOperationTimeoutMs(inForce);
        throw;
    }
    target.setOperationTimeoutMs(inForce);
}

// The tablets a failed multi-tablet write lost. The session sends the tablets of one node in
// the order of the map it was given, none left out (the writer sends no tablet without a
// value), and a status of 302 carries one sub-status per tablet in that order: then only the
// tablets whose sub-status is not 200 are lost. Any other failure (a refusal of the whole
// request, of several nodes' groups, a broken connection) loses them all.
std::vector<Tablet*> lostTablets(const std::exception_ptr& failure, const TabletMap& call) {
    std::vector<Tablet*> lost;
    try {
        std::rethrow_exception(failure);
    } catch (const BatchExecutionException& e) {
        if (e.statusList.size() == call.size()) {
            size_t k = 0;
            for (const auto& entry : call) {
                if (e.statusList[k++].code != 200) lost.push_back(entry.second);
            }
            if (!lost.empty()) return lost;
        }
    } catch (...) {
    }
    for (const auto& entry : call) lost.push_back(entry.second);
    return lost;
}

// Moves the tablets out into one failure.
BatchWriteFailure failureOfTablets(const std::exception_ptr& cause,
                                   const std::vector<Tablet*>& tablets) {
    std::vector<Tablet> kept;
    kept.reserve(tablets.size());
    for (Tablet* tablet : tablets) kept.push_back(std::move(*tablet));
    return failureOf(cause, std::move(kept));
}

// Tree-model tablets go out in insertTablets calls that hold at most one tablet of a device,
// since the call keys its tablets by device.
class TreeSink : public TabletSink {
public:
    using Insert = std::function<void(TabletMap&, Clock::time_point)>;
    explicit TreeSink(Insert insert) : insert_(std::move(insert)) {}

    std::vector<BatchWriteFailure> send(std::vector<Tablet>& tablets,
                                        Clock::time_point end) override {
        std::vector<BatchWriteFailure> failures;
        std::vector<Tablet*> left;
        left.reserve(tablets.size());
        for (Tablet& tablet : tablets) left.push_back(&tablet);
        while (!left.empty()) {
            TabletMap call;
            std::vector<Tablet*> later;
            for (Tablet* tablet : left) {
                if (!call.emplace(tablet->deviceId, tablet).second) later.push_back(tablet);
            }
            try {
                insert_(call, end);
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                failures.push_back(failureOfTablets(failure, lostTablets(failure, call)));
            }
            left.swap(later);
        }
        return failures;
    }
    bool tableModel() const override { return false; }

private:
    Insert insert_;
};

class TableSink : public TabletSink {
public:
    explicit TableSink(TableSession& session) : session_(session) {}

    std::vector<BatchWriteFailure> send(std::vector<Tablet>& tablets,
                                        Clock::time_point end) override {
        std::vector<BatchWriteFailure> failures;
        for (Tablet& tablet : tablets) {
            try {
                underDeadline(session_, end, [&] { session_.insert(tablet, false); });
            } catch (...) {
                failures.push_back(failureOfTablets(std::current_exception(), {&tablet}));
            }
        }
        return failures;
    }
    bool tableModel() const override { return true; }

private:
    TableSession& session_;
};

}  // namespace

std::unique_ptr<TabletSink> sessionSink(Session& session) {
    return std::make_unique<TreeSink>([&session](TabletMap& tablets, Clock::time_point end) {
        underDeadline(session, end, [&] { session.insertTablets(tablets, false); });
    });
}

std::unique_ptr<TabletSink> poolSink(SessionPool& pool) {
    return std::make_unique<TreeSink>([&pool](TabletMap& tablets, Clock::time_point end) {
        if (end == Clock::time_point::max()) {
            pool.insertTablets(tablets, false);
            return;
        }
        // A call with an end takes its session itself, to bound that session's call (a new
        // session's opening included); as for the pool's own calls, a session whose
        // connection failed is not reused.
        const int64_t left = msLeft(end);
        PooledSession session =
            SessionPoolAccess::takeWithin(pool, left, orvex::CallDeadline::after(left));
        try {
            underDeadline(*session, end, [&] { session->insertTablets(tablets, false); });
        } catch (const OrvexConnectionException&) {
            session.markBroken();
            throw;
        }
    });
}

std::unique_ptr<TabletSink> tableSink(TableSession& session) {
    return std::make_unique<TableSink>(session);
}

}  // namespace batch
}  // namespace orvex
