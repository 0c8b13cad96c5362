#include "batch/TabletSink.h"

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

namespace orvex {
namespace batch {

namespace {

using TabletMap = std::unordered_map<std::string, Tablet*>;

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
    explicit TreeSink(std::function<void(TabletMap&)> insert) : insert_(std::move(insert)) {}

    std::vector<BatchWriteFailure> send(std::vector<Tablet>& tablets) override {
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
                insert_(call);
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
    std::function<void(TabletMap&)> insert_;
};

class TableSink : public TabletSink {
public:
    explicit TableSink(TableSession& session) : session_(session) {}

    std::vector<BatchWriteFailure> send(std::vector<Tablet>& tablets) override {
        std::vector<BatchWriteFailure> failures;
        for (Tablet& tablet : tablets) {
            try {
                session_.insert(tablet, false);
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
    return std::make_unique<TreeSink>(
        [&session](TabletMap& tablets) { session.insertTablets(tablets, false); });
}

std::unique_ptr<TabletSink> poolSink(SessionPool& pool) {
    return std::make_unique<TreeSink>(
        [&pool](TabletMap& tablets) { pool.insertTablets(tablets, false); });
}

std::unique_ptr<TabletSink> tableSink(TableSession& session) {
    return std::make_unique<TableSink>(session);
}

}  // namespace batch
}  // namespace orvex
