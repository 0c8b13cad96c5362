// The table session: each operation reaches its session as given, and the session's life
// (close, open again, the last owner) is the table session's.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "TableSession.h"
#include "client_types.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"
#include "support/WireDecoding.h"

using namespace orvex::cluster;
using orvex::test::orvexMessage;
using orvex::test::tableTablet;

namespace {

const char* const kNotOpen = "Session is not open, please invoke Session.open() first";

class TableSessionTest : public ClusterFixture {
protected:
    void SetUp() override {
        ClusterFixture::SetUp();
        cluster().store().createDatabase("db1");
        TableSessionBuilder builder;
        builder.nodeUrls({cluster().url(0)})->database("db1");
        static_cast<AbstractSessionBuilder&>(builder).enableAutoFetch = false;
        session = builder.build();
    }
    void TearDown() override {
        session.reset();
        ClusterFixture::TearDown();
    }
    std::vector<int64_t> sentTimes() {
        auto requests = cluster().requests("insertTablet");
        if (requests.empty()) return {};
        const auto& r = *requests.back().as<TSInsertTabletReq>();
        return decodeTabletTimes(r.timestamps, r.size);
    }

    std::shared_ptr<TableSession> session;
};

// A node refuses a session on a database it does not have, as it refuses USE of it, and a
// login that is not its own; the builder raises the refusal.
TEST_F(TableSessionTest, ASessionOnAnUnknownDatabaseOrWithAWrongPasswordIsRefused) {
    TableSessionBuilder unknown;
    unknown.nodeUrls({cluster().url(0)})->database("nowhere");
    EXPECT_EQ(orvexMessage([&] { unknown.build(); }), "904: Database nowhere does not exist");
    TableSessionBuilder wrong;
    wrong.nodeUrls({cluster().url(0)})->password("wrong");
    EXPECT_EQ(orvexMessage([&] { wrong.build(); }), "801: Authentication failed. (login of user '" +
                                                        std::string(orvex::kDefaultUser) + "' at " +
                                                        cluster().url(0) + ")");
}

TEST_F(TableSessionTest, InsertPassesTheSortedFlag) {
    Tablet unsorted = tableTablet({{"a", 3}, {"a", 1}, {"a", 2}});
    session->insert(unsorted, false);
    EXPECT_EQ(sentTimes(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(unsorted.timestamps[0], 3);  // sorted in a copy: the caller's rows stay

    // Told it is sorted, the session sends the rows as they are.
    Tablet sorted = tableTablet({{"a", 4}, {"a", 5}});
    session->insert(sorted, true);
    EXPECT_EQ(sentTimes(), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(cluster().store().tableRowCount("db1.t1"), 5u);
}

TEST_F(TableSessionTest, QueriesAndStatementsReachTheSession) {
    Tablet t = tableTablet({{"a", 1}, {"b", 2}});
    session->insert(t);
    {
        auto dataSet = session->executeQueryStatement("SELECT * FROM t1");
        std::vector<int64_t> times;
        while (dataSet->hasNext()) times.push_back(dataSet->next()->timestamp);
        EXPECT_EQ(times, (std::vector<int64_t>{1, 2}));
    }
    {
        auto dataSet = session->executeQueryStatement("SELECT * FROM t1", 1234);
        auto requests = cluster().requests("executeQueryStatementV2");
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().as<TSExecuteStatementReq>()->timeout, 1234);
    }
    session->executeNonQueryStatement("CREATE DATABASE db2");
    EXPECT_TRUE(cluster().store().hasDatabase("db2"));
    EXPECT_EQ(orvexMessage([&] { session->executeNonQueryStatement("NOT A STATEMENT"); }),
              "700: Unsupported statement: NOT A STATEMENT");
}

// A table-model result has no separate time column: "time" is a column of the table, so it
// counts in every index, RowRecord::fields included (the README's index table says so).
TEST_F(TableSessionTest, TheTimeIsOneOfTheColumnsOfATableResult) {
    Tablet t = tableTablet({{"a", 7}});
    session->insert(t);
    {
        auto dataSet = session->executeQueryStatement("SELECT * FROM t1");
        EXPECT_EQ(dataSet->getColumnNames(), (std::vector<std::string>{"time", "tag", "v"}));
        ASSERT_TRUE(dataSet->hasNext());
        auto row = dataSet->next();
        EXPECT_EQ(row->timestamp, 7);
        ASSERT_EQ(row->fields.size(), 3u);
        EXPECT_EQ(row->fields[0].longValue.value(), 7);
        EXPECT_EQ(row->fields[1].stringValue.value(), "a");
        EXPECT_EQ(row->fields[2].intValue.value(), 70);
    }
    auto dataSet = session->executeQueryStatement("SELECT * FROM t1");
    SessionDataSet::DataIterator it = dataSet->getIterator();
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.getLongByIndex(1).value(), 7);
    EXPECT_EQ(it.getStringByIndex(2).value(), "a");
    EXPECT_EQ(it.getIntByIndex(3).value(), 70);
    EXPECT_FALSE(it.next());
}

TEST_F(TableSessionTest, CloseThenOpenLogsInAgain) {
    session->close();
    EXPECT_EQ(cluster().waitUntilNothingOpen(), "");
    try {
        session->executeQueryStatement("SELECT * FROM t1");
        ADD_FAILURE() << "a closed session ran a query";
    } catch (const OrvexConnectionException& e) {
        EXPECT_STREQ(e.what(), kNotOpen);
    }
    SslConfig tls;
    tls.useSSL = true;
    EXPECT_THROW(session->setSslConfig(tls), std::invalid_argument);

    session->open();
    EXPECT_EQ(cluster().counters().logins, 2);
    EXPECT_EQ(orvexMessage([&] { session->setSslConfig(SslConfig()); }),
              "SSL configuration cannot be changed after the Session is opened");
    Tablet t = tableTablet({{"a", 1}});
    session->insert(t);
    EXPECT_EQ(cluster().store().tableRowCount("db1.t1"), 1u);
}

// The node restarts under an open table session: the connection's write loop logs in again,
// so the write after the restart is stored (the first may fail while the node is away) and
// every later one is too.
TEST_F(TableSessionTest, WritesWorkAgainAfterTheNodeRestarts) {
    Tablet before = tableTablet({{"a", 1}, {"b", 2}});
    session->insert(before);
    cluster().stopNode(0);
    cluster().startNode(0);

    Tablet after = tableTablet({{"a", 3}, {"b", 4}});
    try {
        session->insert(after);
    } catch (const OrvexException&) {
        session->insert(after);
    }
    Tablet later = tableTablet({{"c", 5}});
    session->insert(later);

    auto dataSet = session->executeQueryStatement("SELECT * FROM t1");
    std::vector<int64_t> times;
    while (dataSet->hasNext()) times.push_back(dataSet->next()->timestamp);
    EXPECT_EQ(times, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(TableSessionTest, TheSessionClosesWithItsLastOwner) {
    EXPECT_EQ(cluster().counters().openSessions, 1);
    session.reset();
    EXPECT_EQ(cluster().waitUntilNothingOpen(), "");
    EXPECT_EQ(cluster().counters().closedSessions, 1);
}

}  // namespace
