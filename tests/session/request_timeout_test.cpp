// The request time-out: every exchange after the login waits at most that long for its
// reply. A call whose reply is late fails with "timed out" and leaves its connection broken;
// the next call logs in again. A write's loop retries it (at least once); other calls fail
// once. Without the setting a slow reply is simply waited for.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionDataSet.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Promptly.h"
#include "support/TestCertificates.h"

using namespace orvex::cluster;
using orvex::test::endsPromptly;
using orvex::test::InstantRetries;

namespace {

constexpr char kDevice[] = "root.sg.d1";
constexpr int kTimeoutMs = 200;
constexpr int kLateMs = 1500;  // a reply this late misses the time-out by far

int64_t countRows(std::unique_ptr<SessionDataSet> rows) {
    int64_t n = 0;
    while (rows->hasNext()) {
        rows->next();
        ++n;
    }
    return n;
}

void insertTabletAt(Session& session, int64_t time) {
    orvex::test::insertTabletRow(session, kDevice, "v", time);
}

class RequestTimeoutTest : public orvex::test::SmallBatchClusterFixture {
protected:
    RequestTimeoutTest() : SmallBatchClusterFixture(kDevice) {}

    std::shared_ptr<Session> openSession(int32_t requestTimeoutMs) {
        AbstractSessionBuilder settings = orvex::test::sessionSettings({cluster().url(0)});
        settings.fetchSize = 2;
        settings.requestTimeoutMs = requestTimeoutMs;
        auto session = std::make_shared<Session>(&settings);
        session->open();
        return session;
    }
    // Runs `call`, which must end promptly, and returns the text it failed with ("" when
    // it did not fail).
    static std::string failureOf(const std::function<void()>& call) {
        std::string failure;
        EXPECT_TRUE(endsPromptly([&] {
            try {
                call();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }));
        return failure;
    }
};

TEST_F(RequestTimeoutTest, ALateReplyFailsTheCallWhichTheNextCallRecoversFrom) {
    InstantRetries instant;
    const struct {
        const char* name;
        const char* op;
        int late;  // replies scripted late: a write retries, so each of its attempts is
        std::function<void(Session&)> call;
    } cases[] = {
        {"query", "executeQueryStatementV2", 1,
         [](Session& s) { countRows(s.executeQueryStatement("SHOW DATABASES")); }},
        {"fetch", "fetchResultsV2", 1,
         [](Session& s) {
             countRows(s.executeQueryStatement(std::string("SELECT * FROM ") + kDevice));
         }},
        {"statement", "executeUpdateStatementV2", 1,
         [](Session& s) { s.executeNonQueryStatement("CREATE DATABASE root.late"); }},
        {"schema call", "createTimeseries", 1,
         [](Session& s) {
             s.createTimeseries("root.sg.d2.late", TSDataType::INT64, TSEncoding::PLAIN,
                                CompressionType::UNCOMPRESSED);
         }},
        {"write", "insertTablet", 4, [](Session& s) { insertTabletAt(s, 100); }},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto session = openSession(kTimeoutMs);
        for (int i = 0; i < t.late; ++i) cluster().script(0, t.op, Scripted::delay(kLateMs));
        cluster().clearRequests();

        const std::string failure = failureOf([&] { t.call(*session); });
        EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
        EXPECT_EQ(cluster().requests(t.op).size(), static_cast<size_t>(t.late));
        EXPECT_EQ(
            countRows(session->executeQueryStatement(std::string("SELECT * FROM ") + kDevice)), 5)
            << "the session works after the time-out";
        session->close();
    }
}

// A write whose first attempt timed out is sent again on a new login: the server may have
// applied it twice, the caller sees success.
TEST_F(RequestTimeoutTest, AWriteThatTimedOutIsRetriedAtLeastOnce) {
    InstantRetries instant;
    auto session = openSession(kTimeoutMs);
    cluster().script(0, "insertTablet", Scripted::delay(kLateMs));
    EXPECT_EQ(failureOf([&] { insertTabletAt(*session, 6); }), "");
    EXPECT_EQ(cluster().requests("insertTablet").size(), 2u);
    EXPECT_EQ(countRows(session->executeQueryStatement(std::string("SELECT * FROM ") + kDevice)),
              6);
    session->close();
}

TEST_F(RequestTimeoutTest, CloseEndsInTimeWhenItsReplyIsLate) {
    auto session = openSession(kTimeoutMs);
    cluster().script(0, "closeSession", Scripted::delay(kLateMs));
    EXPECT_EQ(failureOf([&] { session->close(); }), "") << "close logs its failures";
    EXPECT_EQ(cluster().requests("closeSession").size(), 1u);
}

// A deadline ends with its reply: well after the time-out has gone by, the session's next
// calls still run on the same login, fetches included.
TEST_F(RequestTimeoutTest, ACallAnsweredInTimeLeavesNoDeadlineBehind) {
    auto session = openSession(kTimeoutMs);
    auto rows = session->executeQueryStatement(std::string("SELECT * FROM ") + kDevice);
    const int64_t logins = cluster().counters().logins;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTimeoutMs));
    EXPECT_EQ(countRows(std::move(rows)), 5);
    session->executeNonQueryStatement("CREATE DATABASE root.inTime");
    EXPECT_EQ(cluster().counters().logins, logins);
    session->close();
}

// Without the setting a late reply is waited for; set on the open session, the next call is
// bounded at once; set back to 0, waited for again.
TEST_F(RequestTimeoutTest, TheSettingAppliesAtOnceAndZeroWaitsAsLongAsTheServerTakes) {
    auto session = openSession(0);
    const auto lateQuery = [&] {
        cluster().script(0, "executeQueryStatementV2", Scripted::delay(kTimeoutMs * 2));
        countRows(session->executeQueryStatement("SHOW DATABASES"));
    };
    EXPECT_EQ(failureOf(lateQuery), "");
    session->setRequestTimeoutMs(kTimeoutMs);
    EXPECT_NE(failureOf(lateQuery).find("timed out"), std::string::npos);
    session->setRequestTimeoutMs(0);
    EXPECT_EQ(failureOf(lateQuery), "");
    EXPECT_THROW(session->setRequestTimeoutMs(-1), std::invalid_argument);
    session->close();
}

// Over TLS the library's socket waits inside a blocking receive: the deadline must end that
// wait as it ends a poll, and the next call logs in again.
class TlsRequestTimeoutTest : public RequestTimeoutTest {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions options = RequestTimeoutTest::clusterOptions();
        options.tls = TestCertificates::get().serverFiles();
        return options;
    }
};

TEST_F(TlsRequestTimeoutTest, ALateReplyOverTlsFailsInTimeAndTheNextCallRecovers) {
    AbstractSessionBuilder settings = orvex::test::sessionSettings({cluster().url(0)});
    settings.fetchSize = 2;
    settings.requestTimeoutMs = kTimeoutMs;
    settings.sslConfig = TestCertificates::get().clientConfig();
    Session session(&settings);
    session.open();
    cluster().script(0, "executeQueryStatementV2", Scripted::delay(kLateMs));
    const std::string failure =
        failureOf([&] { countRows(session.executeQueryStatement("SHOW DATABASES")); });
    EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
    EXPECT_EQ(countRows(session.executeQueryStatement(std::string("SELECT * FROM ") + kDevice)), 5);
    session.close();
}

}  // namespace
