#ifndef ORVEX_TESTS_SESSION_TEST_SUPPORT_H
#define ORVEX_TESTS_SESSION_TEST_SUPPORT_H

// Small helpers of the session tests: sessions over a test cluster, built through the public
// builder, and a guard that makes connection waits fail at once.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Session.h"
#include "SessionBuilder.h"
#include "Tablet.h"
#include "connection/Sleep.h"
#include "session/SessionImpl.h"
#include "support/ClusterFixture.h"

namespace orvex {
namespace test {

inline Session::Impl& implOf(Session& session) { return SessionAccess::of(session); }
// A copy of the session's routing state: registry, leader caches, default connection.
inline RoutingTable::State routesOf(Session& session) {
    return SessionAccess::of(session).routes().snapshot();
}

// The settings of a test session over `urls`: a fixed node list (no discovery thread) and,
// as with the node-URL constructor, no host of its own to fall back to.
inline AbstractSessionBuilder sessionSettings(const std::vector<std::string>& urls,
                                              bool redirection = true) {
    AbstractSessionBuilder builder;
    builder.host = "";
    builder.nodeUrls = urls;
    builder.enableAutoFetch = false;
    builder.enableRedirection = redirection;
    return builder;
}

// A closed session from `builder`.
inline std::unique_ptr<Session> makeSession(AbstractSessionBuilder builder) {
    return std::make_unique<Session>(&builder);
}

inline std::unique_ptr<Session> makeSession(const std::vector<std::string>& urls,
                                            bool redirection = true) {
    return makeSession(sessionSettings(urls, redirection));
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

// Writes one sorted tablet row of `device` at `time`: the INT64 cell `measurement` = time.
inline void insertTabletRow(Session& session, const std::string& device,
                            const std::string& measurement, int64_t time) {
    Tablet tablet(device, {{measurement, TSDataType::INT64}}, 1);
    tablet.rowSize = 1;
    tablet.addTimestamp(0, time);
    tablet.addValue(0, 0, time);
    session.insertTablet(tablet, true);
}

// Rows (tag, time, v = time * 10) of table t1, in the order given: a TAG column "tag"
// (STRING) and a FIELD column "v" (INT32).
inline Tablet tableTablet(const std::vector<std::pair<std::string, int64_t>>& rows) {
    Tablet t("t1", {{"tag", TSDataType::STRING}, {"v", TSDataType::INT32}},
             {ColumnCategory::TAG, ColumnCategory::FIELD}, rows.size() + 1);
    for (size_t r = 0; r < rows.size(); ++r) {
        t.rowSize = r + 1;
        t.addTimestamp(r, rows[r].second);
        t.addValue(0, r, rows[r].first);
        t.addValue(1, r, static_cast<int32_t>(rows[r].second * 10));
    }
    return t;
}

// A one-node cluster whose first batches hold two rows, and rows 1 to 5 of `device` (one
// TEXT cell "s" holding the time as text): a query of them fetches twice.
class SmallBatchClusterFixture : public orvex::cluster::ClusterFixture {
protected:
    explicit SmallBatchClusterFixture(std::string device) : device_(std::move(device)) {}

    orvex::cluster::ClusterOptions clusterOptions() const override {
        orvex::cluster::ClusterOptions options;
        options.defaultFetchSize = 2;
        return options;
    }
    void SetUp() override {
        ClusterFixture::SetUp();
        for (int t = 1; t <= 5; ++t) {
            cluster().store().writeTextRow(device_, {"s"}, t, {std::to_string(t)});
        }
    }

private:
    const std::string device_;
};

// A cluster of `nodes` nodes per test and a session on its node 0, closed before the
// cluster checks that nothing was left open.
class SessionClusterFixture : public orvex::cluster::ClusterFixture {
protected:
    explicit SessionClusterFixture(size_t nodes = 2) : nodes_(nodes) {}

    orvex::cluster::ClusterOptions clusterOptions() const override {
        orvex::cluster::ClusterOptions options;
        options.nodes = nodes_;
        return options;
    }
    void TearDown() override {
        if (session) session->close();
        session.reset();
        ClusterFixture::TearDown();
    }
    void open(bool redirection = true) { session = openSession({cluster().url(0)}, redirection); }
    Session::Impl& impl() { return implOf(*session); }
    RoutingTable::State routes() { return routesOf(*session); }

    std::unique_ptr<Session> session;

private:
    const size_t nodes_;
};

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_SESSION_TEST_SUPPORT_H
