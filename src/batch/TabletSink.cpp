#include "batch/TabletSink.h"

#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "Session.h"
#include "SessionPool.h"
#include "TableSession.h"
#include "batch/Failures.h"

namespace orvex {
namespace batch {

namespace {

using TabletMap = std::unordered_map<std::string, Tablet*>;

// Tree-model tablets go out in insertTablets calls that hold at most one tablet of a device,
// since the call keys its tablets by device (a writer's batch holds several tablets of a
// device only when that device filled more than one meanwhile).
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
            std::vector<Tablet*> sent;
            std::vector<Tablet*> later;
            for (Tablet* tablet : left) {
                if (call.emplace(tablet->deviceId, tablet).second) {
                    sent.push_back(tablet);
                } else {
                    later.push_back(tablet);
                }
            }
            try {
                insert_(call);
            } catch (...) {
                failures.push_back(failureOf(std::current_exception(), sent));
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
                failures.push_back(failureOf(std::current_exception(), {&tablet}));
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
