/*
 * Stands in for a SessionConnection's collaborators so tests can drive it alone. FakeOwner hands
 * out login settings and records each reconnect and database switch. FakeSupplier serves a node
 * list that a test may replace at any time. CountedSleeps captures the connection layer's waits
 * through the global sleep hook. connect() builds a SessionConnection from these parts and a
 * ConnectionSettings bundle of defaults. Recorded state sits behind a per-object mutex and is read
 * back as copies, so a test can inspect it while the connection is still working.
 */
#ifndef ORVEX_TEST_CONNECTION_TEST_KIT_H
#define ORVEX_TEST_CONNECTION_TEST_KIT_H

// Fakes for testing SessionConnection without a Session: an owner that records what the
// connection reports, a node supplier whose list the test sets, and a sleep hook that
// counts waits instead of sleeping.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection/ConnectionOwner.h"
#include "connection/INodesSupplier.h"
#include "connection/SessionConnection.h"
#include "connection/Sleep.h"

namespace orvex {
namespace test {

class FakeOwner : public ConnectionOwner {
public:
    // Credentials and version every login receives unless a test edits the public settings field
    // first.
    FakeOwner() {
        settings.username = "vane";
        settings.password = "vane";
        settings.version = "V_1_0";
    }

    // Each call is counted, even though the method is const (logins_ is mutable); loginsAsked()
    // reports how many times the connection asked for settings.
    LoginSettings loginSettings() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++logins_;
        return settings;
    }

    // Stores only a weak reference, so the fake never extends the connection's lifetime;
    // lastReconnected() returns null once the connection is gone.
    void onReconnected(const std::shared_ptr<SessionConnection>& connection) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reconnected_.push_back(connection->getEndPoint());
        lastReconnected_ = connection;
    }

    // Appends in arrival order and keeps duplicates, so a test can compare the whole sequence of
    // switches.
    void setDatabase(const std::string& database) override {
        std::lock_guard<std::mutex> lock(mutex_);
        databases_.push_back(database);
    }

    std::vector<TEndPoint> reconnected() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reconnected_;
    }
    std::shared_ptr<SessionConnection> lastReconnected() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastReconnected_.lock();
    }
    std::vector<std::string> databases() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return databases_;
    }
    int loginsAsked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return logins_;
    }

    LoginSettings settings;  // set before connecting

private:
    mutable std::mutex mutex_;
    mutable int logins_ = 0;
    std::vector<TEndPoint> reconnected_;
    std::weak_ptr<SessionConnection> lastReconnected_;
    std::vector<std::string> databases_;
};

class FakeSupplier : public INodesSupplier {
public:
    explicit FakeSupplier(std::vector<TEndPoint> nodes = {}) : nodes_(std::move(nodes)) {}

    // Returns the front of the list, or none when the list is empty; unlike getEndPointList it is
    // not counted.
    Optional<TEndPoint> getQueryEndPoint() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (nodes_.empty()) return Optional<TEndPoint>::none();
        return Optional<TEndPoint>(nodes_.front());
    }
    // Counts every list handed out and returns a copy, so a later setNodes never changes a list
    // already taken.
    std::vector<TEndPoint> getEndPointList() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++listsTaken_;
        return nodes_;
    }

    void setNodes(std::vector<TEndPoint> nodes) {
        std::lock_guard<std::mutex> lock(mutex_);
        nodes_ = std::move(nodes);
    }
    int listsTaken() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return listsTaken_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TEndPoint> nodes_;
    int listsTaken_ = 0;
};

// While alive, every wait of the connection layer is recorded here instead of slept.
class CountedSleeps {
public:
    // The hook captures this, so the object must stay at a fixed address; that is why copying is
    // deleted.
    CountedSleeps() {
        setSleepHookForTesting([this](int64_t ms) {
            std::lock_guard<std::mutex> lock(mutex_);
            waits_.push_back(ms);
        });
    }
    // Clears the hook on destruction; a copy would clear it a second time, even while another
    // instance still expects to record.
    ~CountedSleeps() { setSleepHookForTesting(nullptr); }
    CountedSleeps(const CountedSleeps&) = delete;
    CountedSleeps& operator=(const CountedSleeps&) = delete;

    std::vector<int64_t> waits() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }
    size_t count() const { return waits().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<int64_t> waits_;
};

// Uses the Thrift __set_ setters so both fields are marked as set, not just assigned.
inline TEndPoint endPointOf(const std::string& ip, int port) {
    TEndPoint e;
    e.__set_ip(ip);
    e.__set_port(port);
    return e;
}

// Default values for the arguments of SessionConnection's constructor; a test changes only the
// fields it needs.
struct ConnectionSettings {
    std::string zoneId = "+0800";
    int32_t fetchSize = 5000;
    int32_t maxRetryCount = 3;
    int64_t retryIntervalMs = 500;
    int64_t connectTimeoutMs = 3000;
    std::string sqlDialect = "tree";
    std::string database;
};

// The owner is passed as a raw pointer, so it must outlive the returned connection.
inline std::shared_ptr<SessionConnection> connect(FakeOwner& owner, const TEndPoint& endPoint,
                                                  std::shared_ptr<INodesSupplier> supplier,
                                                  const ConnectionSettings& s = {}) {
    return std::make_shared<SessionConnection>(&owner, endPoint, s.zoneId, std::move(supplier),
                                               s.fetchSize, s.maxRetryCount, s.retryIntervalMs,
                                               s.connectTimeoutMs, s.sqlDialect, s.database);
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_CONNECTION_TEST_KIT_H
