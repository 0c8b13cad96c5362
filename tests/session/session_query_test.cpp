// Session queries and statements over the test cluster: what is sent, how a query redirect is
// followed once, how failures reach the caller, and that no server-side query stays open.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Log.h"
#include "RedirectException.h"
#include "Session.h"
#include "connection/SessionConnection.h"
#include "session/SessionCallLog.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"
#include "support/StdoutCapture.h"

using namespace orvex::cluster;
using orvex::test::contains;
using orvex::test::implOf;
using orvex::test::makeSession;
using orvex::test::openSession;
using orvex::test::orvexMessage;
using orvex::test::routesOf;

namespace {

// The text a never-opened session gives for executeQueryStatement without a timeout; the other
// calls below are checked only by their exception class.
const char kNotOpen[] = "Session is not open, please invoke Session.open() first";

// Builds a redirect target. The __set_ calls also mark ip and port as set in the Thrift struct.
TEndPoint endPoint(const std::string& ip, int port) {
    TEndPoint e;
    e.__set_ip(ip);
    e.__set_port(port);
    return e;
}

// Standard output written while f runs, at the default log level.
std::string stdoutOf(const std::function<void()>& f) {
    return orvex::test::stdoutOf(LEVEL_WARN, f);
}

// Reads the data set to its end, which is also what lets the server close the query once the last
// batch arrives.
std::vector<int64_t> timesOf(SessionDataSet& dataSet) {
    std::vector<int64_t> times;
    while (dataSet.hasNext()) times.push_back(dataSet.next()->timestamp);
    return times;
}

class SessionQueryTest : public ClusterFixture {
protected:
    // Two nodes, so that a redirect has a second node to point at.
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 2;
        return o;
    }

    void TearDown() override {
        // Every test must leave no query open on the server; this is checked before the cluster is
        // torn down.
        EXPECT_EQ(cluster().counters().openQueries, 0);
        ClusterFixture::TearDown();
    }

    // Writes straight into the cluster's store, not through a session: times 1 to count, each with
    // its own time as its text value.
    void writeRows(const std::string& device, int count) {
        for (int t = 1; t <= count; ++t) {
            cluster().store().writeTextRow(device, {"s"}, t, {std::to_string(t)});
        }
    }

    // The node index of each recorded request of op, in the order the cluster recorded them.
    std::vector<size_t> nodesOf(const std::string& op) {
        std::vector<size_t> nodes;
        for (const auto& r : cluster().requests(op)) nodes.push_back(r.node);
        return nodes;
    }

    template <class Request>
    std::vector<Request> sent(const std::string& op) {
        return orvex::test::requestsOf<Request>(cluster(), op);
    }
};

TEST_F(SessionQueryTest, QueryTimeoutIsSentAsGiven) {
    auto session = openSession({cluster().url(0)});
    session->executeQueryStatement("SHOW DATABASES");
    for (int64_t timeout : {int64_t{0}, int64_t{-5}, int64_t{1234}}) {
        session->executeQueryStatement("SHOW DATABASES", timeout);
    }
    auto requests = sent<TSExecuteStatementReq>("executeQueryStatementV2");
    ASSERT_EQ(requests.size(), 4u);
    // The first call gives no timeout and sends -1; 0 and a negative timeout are passed on
    // unchanged, not replaced.
    const int64_t expected[] = {-1, 0, -5, 1234};
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].timeout, expected[i]);
        EXPECT_TRUE(requests[i].__isset.enableRedirectQuery && requests[i].enableRedirectQuery);
        EXPECT_FALSE(requests[i].__isset.fetchSize);
        EXPECT_EQ(requests[i].statement, "SHOW DATABASES");
    }
    session->close();
}

TEST_F(SessionQueryTest, RawAndLastQueriesSendTheirBoundsAndFetchSize) {
    AbstractSessionBuilder settings = orvex::test::sessionSettings({cluster().url(0)});
    settings.fetchSize = 7;
    auto session = makeSession(settings);
    session->open();
    writeRows("root.sg.d1", 3);

    // The duplicate path is sent as given. Rows exist at 1, 2 and 3, and bounds 2 to 4 return 2
    // and 3.
    auto raw = session->executeRawDataQuery({"root.sg.d1.s", "root.sg.d1.s"}, 2, 4);
    EXPECT_EQ(timesOf(*raw), (std::vector<int64_t>{2, 3}));
    session->executeLastDataQuery({"root.sg.d1.s"});
    session->executeLastDataQuery({"root.sg.d1.s"}, 3);
    session->executeLastDataQuery({});

    auto rawSent = sent<TSRawDataQueryReq>("executeRawDataQueryV2");
    ASSERT_EQ(rawSent.size(), 1u);
    EXPECT_EQ(rawSent[0].paths, (std::vector<std::string>{"root.sg.d1.s", "root.sg.d1.s"}));
    EXPECT_EQ(rawSent[0].startTime, 2);
    EXPECT_EQ(rawSent[0].endTime, 4);
    EXPECT_EQ(rawSent[0].fetchSize, 7);
    EXPECT_FALSE(rawSent[0].__isset.enableRedirectQuery);

    auto lastSent = sent<TSLastDataQueryReq>("executeLastDataQuery");
    ASSERT_EQ(lastSent.size(), 3u);
    // A last query without a time sends the smallest int64.
    EXPECT_EQ(lastSent[0].time, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(lastSent[1].time, 3);
    EXPECT_TRUE(lastSent[2].paths.empty());
    for (const auto& request : lastSent) EXPECT_EQ(request.fetchSize, 7);
    session->close();
}

// The server's first batch holds its own default number of rows; later batches are fetched
// with the session's fetch size, the statement and the query's timeout.
TEST(SessionQueryFetchTest, FurtherBatchesAreFetchedWithTheStatementAndTimeout) {
    // Writes to a socket the cluster has closed must raise an error, not end the process.
    ignoreSigpipe();
    ClusterOptions options;
    // The first batch holds 2 rows, so five rows arrive as 1-2 in the reply and then two fetches:
    // 3-4, and 5 as the last batch.
    options.defaultFetchSize = 2;
    TestCluster cluster(options);
    for (int t = 1; t <= 5; ++t) {
        cluster.store().writeTextRow("root.sg.d1", {"s"}, t, {std::to_string(t)});
    }
    AbstractSessionBuilder settings = orvex::test::sessionSettings({cluster.url(0)});
    settings.fetchSize = 2;
    auto session = makeSession(settings);
    session->open();

    auto dataSet = session->executeQueryStatement("SELECT * FROM root.sg.d1", 900);
    // Rows remain unread, so the server still holds the query open.
    EXPECT_EQ(cluster.counters().openQueries, 1);
    EXPECT_EQ(timesOf(*dataSet), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    const auto fetches = cluster.requests("fetchResultsV2");
    EXPECT_EQ(fetches.size(), 2u);
    for (const auto& record : fetches) {
        const auto* fetch = record.as<TSFetchResultsReq>();
        EXPECT_EQ(fetch->statement, "SELECT * FROM root.sg.d1");
        EXPECT_EQ(fetch->fetchSize, 2);
        EXPECT_EQ(fetch->timeout, 900);
    }
    EXPECT_EQ(cluster.counters().openQueries, 0) << "the last batch closes the query";
    dataSet.reset();
    session->close();
    expectNothingLeftOpen(cluster);
}

TEST_F(SessionQueryTest, RedirectOnMovesTheDefaultConnectionAndClosesTheFirstQuery) {
    auto session = openSession({cluster().url(0)});
    // Node 0 answers the first run with a redirect recommendation naming node 1.
    cluster().script(0, "executeQueryStatementV2",
                     Scripted::serveRedirected(cluster().endpoint(1)));
    std::unique_ptr<SessionDataSet> dataSet;
    const std::string out =
        stdoutOf([&] { dataSet = session->executeQueryStatement("SHOW DATABASES"); });

    // The followed redirect is logged as a warning only.
    EXPECT_TRUE(contains(out, "[WARN]  ")) << out;
    EXPECT_TRUE(contains(out, "Session connection redirect exception: ")) << out;
    EXPECT_FALSE(contains(out, "[ERROR]")) << out;
    EXPECT_EQ(nodesOf("executeQueryStatementV2"), (std::vector<size_t>{0, 1}));
    // The first run's query was closed on node 0 before the second run.
    EXPECT_EQ(nodesOf("closeOperation"), (std::vector<size_t>{0}));
    EXPECT_EQ(cluster().counters().openQueries, 1);
    // The default connection now points at node 1, while the recorded default endpoint still names
    // node 0.
    EXPECT_EQ(routesOf(*session).defaultSessionConnection->getEndPoint().port, cluster().port(1));
    EXPECT_EQ(routesOf(*session).defaultEndPoint.port, cluster().port(0));

    dataSet.reset();
    EXPECT_EQ(cluster().counters().openQueries, 0);
    session->executeNonQueryStatement("CREATE DATABASE root.after");
    // Later statements use the moved default connection.
    EXPECT_EQ(nodesOf("executeUpdateStatementV2"), (std::vector<size_t>{1}));
    session->close();
}

TEST_F(SessionQueryTest, RedirectOffRunsAgainOnTheSameConnection) {
    // With redirection off, the recommendation is logged but the query runs again on node 0, over
    // the same connection and without a new login.
    auto session = openSession({cluster().url(0)}, /*redirection=*/false);
    auto before = routesOf(*session).defaultSessionConnection;
    cluster().script(0, "executeQueryStatementV2",
                     Scripted::serveRedirected(cluster().endpoint(1)));
    const std::string out = stdoutOf([&] { session->executeQueryStatement("SHOW DATABASES"); });
    EXPECT_TRUE(contains(out, "Session connection redirect exception: ")) << out;
    EXPECT_EQ(nodesOf("executeQueryStatementV2"), (std::vector<size_t>{0, 0}));
    EXPECT_EQ(routesOf(*session).defaultSessionConnection, before);
    EXPECT_EQ(cluster().counters().logins, 1);
    session->close();
}

// A recommendation that names no node is no node: the query runs again on the default
// connection, which stays as it was, and nothing is connected.
TEST_F(SessionQueryTest, RedirectToNoUsableNodeRunsAgainOnTheDefaultConnection) {
    auto session = openSession({cluster().url(0)});
    auto before = routesOf(*session).defaultSessionConnection;
    const TEndPoint targets[] = {
        endPoint("", 0), endPoint("127.0.0.1", 0), endPoint("0.0.0.0", cluster().port(1)),
        endPoint("::", cluster().port(1)), endPoint("", cluster().port(1))};
    for (const TEndPoint& target : targets) {
        cluster().clearRequests();
        cluster().script(0, "executeQueryStatementV2", Scripted::serveRedirected(target));
        auto dataSet = session->executeQueryStatement("SHOW DATABASES");
        EXPECT_EQ(nodesOf("executeQueryStatementV2"), (std::vector<size_t>{0, 0}))
            << target.ip << ":" << target.port;
    }
    EXPECT_EQ(routesOf(*session).defaultSessionConnection, before);
    // Only the default connection is registered, so no connection was made for any target.
    EXPECT_EQ(implOf(*session).routes().registeredConnectionCount(), 1u);
    EXPECT_EQ(cluster().counters().logins, 1);
    session->close();
}

TEST_F(SessionQueryTest, SecondRedirectFailsWithExecutionException) {
    for (bool redirection : {true, false}) {
        cluster().clearRequests();
        auto session = openSession({cluster().url(0)}, redirection);
        // The second run goes to node 1 when redirection is on and back to node 0 when it is off.
        // Either way it is answered with another redirect, which is not followed.
        const size_t second = redirection ? 1 : 0;
        cluster().script(0, "executeQueryStatementV2",
                         Scripted::serveRedirected(cluster().endpoint(1)));
        cluster().script(second, "executeQueryStatementV2",
                         Scripted::serveRedirected(cluster().endpoint(0)));
        std::string message;
        const std::string out = stdoutOf([&] {
            try {
                session->executeQueryStatement("SHOW DATABASES");
                ADD_FAILURE() << "no exception";
            } catch (const ExecutionException& e) {
                message = e.what();
                EXPECT_EQ(e.status.code, 0);
            }
        });
        // The second redirect ends as an ExecutionException whose text is "200: ", and it is
        // logged as an error.
        EXPECT_EQ(message, "200: ") << "redirection " << redirection;
        EXPECT_TRUE(contains(out, "[ERROR] ")) << out;
        EXPECT_TRUE(contains(out, "Exception while executing redirected query statement: 200: "))
            << out;
        EXPECT_EQ(nodesOf("executeQueryStatementV2"), (std::vector<size_t>{0, second}));
        // Both runs' queries are closed on the server.
        EXPECT_EQ(cluster().counters().openQueries, 0);
        session->close();
    }
}

TEST_F(SessionQueryTest, FirstRunFailuresKeepTheirClassAndStatus) {
    auto session = openSession({cluster().url(0)});
    // A failing status on the first run reaches the caller as an ExecutionException with that code
    // and text, and is logged as an error.
    cluster().script(0, "executeQueryStatementV2", Scripted::withStatus(500, "disk on fire"));
    const std::string out = stdoutOf([&] {
        try {
            session->executeQueryStatement("SHOW DATABASES");
            ADD_FAILURE() << "no exception";
        } catch (const ExecutionException& e) {
            EXPECT_STREQ(e.what(), "500: disk on fire");
            EXPECT_EQ(e.status.code, 500);
        }
    });
    EXPECT_TRUE(contains(out, "[ERROR] ")) << out;
    EXPECT_TRUE(contains(out, "Exception while executing query statement: 500: disk on fire"));

    // The server's own failure of a statement reaches the caller in the same way.
    EXPECT_THROW(session->executeQueryStatement("SELECT nonsense"), ExecutionException);

    // A dropped reply is a transport failure and is raised as a connection exception.
    cluster().script(0, "executeQueryStatementV2", Scripted::drop());
    // Keeps the log output of the dropped reply off the test's standard output; the captured text
    // is read and discarded.
    orvex::test::StdoutCapture capture;
    EXPECT_THROW(session->executeQueryStatement("SHOW DATABASES"), OrvexConnectionException);
    capture.text();
    session->close();
}

TEST_F(SessionQueryTest, RawDataRedirectReachesTheCallerWithItsQueryClosed) {
    auto session = openSession({cluster().url(0)});
    writeRows("root.sg.d1", 2);
    // Raw and last queries do not follow a redirect.
    cluster().script(0, "executeRawDataQueryV2", Scripted::serveRedirected(cluster().endpoint(1)));
    cluster().script(0, "executeLastDataQuery", Scripted::serveRedirected(cluster().endpoint(1)));
    // Each raw or last query throws RedirectException after its query is closed on node 0 (two
    // closes), and no connection to node 1 is made.
    EXPECT_THROW(session->executeRawDataQuery({"root.sg.d1.s"}, 0, 10), RedirectException);
    EXPECT_THROW(session->executeLastDataQuery({"root.sg.d1.s"}), RedirectException);
    EXPECT_EQ(cluster().counters().openQueries, 0);
    EXPECT_EQ(nodesOf("closeOperation"), (std::vector<size_t>{0, 0}));
    EXPECT_EQ(nodesOf("executeRawDataQueryV2"), (std::vector<size_t>{0}));
    EXPECT_EQ(implOf(*session).routes().registeredConnectionCount(), 1u);
    session->close();
}

TEST_F(SessionQueryTest, AFailedCloseOfTheRedirectedQueryIsIgnored) {
    auto session = openSession({cluster().url(0)}, /*redirection=*/false);
    cluster().script(0, "executeQueryStatementV2",
                     Scripted::serveRedirected(cluster().endpoint(1)));
    // The close of the redirected first query is refused. The refusal shows up in the output, but
    // the query still runs again and returns a data set.
    cluster().script(0, "closeOperation", Scripted::withStatus(500, "cannot close"));
    std::unique_ptr<SessionDataSet> dataSet;
    const std::string out =
        stdoutOf([&] { dataSet = session->executeQueryStatement("SHOW DATABASES"); });
    EXPECT_NE(dataSet, nullptr);
    EXPECT_TRUE(contains(out, "cannot close")) << out;
    dataSet.reset();
    // The scripted refusal left the first query open; the session's end closes it.
    session->close();
    EXPECT_EQ(cluster().waitUntilNothingOpen(), "");
}

TEST_F(SessionQueryTest, ClosedSessionFailsBeforeSendingAndLogsNoError) {
    // Made but not opened.
    auto session = makeSession({cluster().url(0)});
    // Round 0 uses a session never opened; round 1 uses one opened and then closed. Both must fail
    // the same way without logging an error.
    for (int round = 0; round < 2; ++round) {
        const std::string out = stdoutOf([&] {
            EXPECT_EQ(orvexMessage([&] { session->executeQueryStatement("SHOW DATABASES"); }),
                      kNotOpen);
            EXPECT_THROW(session->executeQueryStatement("SHOW DATABASES", 5),
                         OrvexConnectionException);
            EXPECT_THROW(session->executeQueryStatementMayRedirect("SHOW DATABASES", 5),
                         OrvexConnectionException);
            EXPECT_THROW(session->executeRawDataQuery({"a"}, 0, 1), OrvexConnectionException);
            EXPECT_THROW(session->executeLastDataQuery({"a"}), OrvexConnectionException);
            EXPECT_THROW(session->executeLastDataQuery({"a"}, 1), OrvexConnectionException);
            EXPECT_THROW(session->executeNonQueryStatement("CREATE DATABASE root.x"),
                         OrvexConnectionException);
        });
        EXPECT_FALSE(contains(out, "[ERROR]")) << out;
        session->open();
        session->close();
    }
    // None of the failed calls reached the server.
    for (const char* op : {"executeQueryStatementV2", "executeRawDataQueryV2",
                           "executeLastDataQuery", "executeUpdateStatementV2"}) {
        EXPECT_TRUE(cluster().requests(op).empty()) << op;
    }
}

TEST_F(SessionQueryTest, NonQueryStatementsTakeTheDatabaseAndFailAsPlainOrvexException) {
    auto session = openSession({cluster().url(0)});
    session->executeNonQueryStatement("CREATE DATABASE root.db");
    // CREATE DATABASE leaves the session's database unchanged; only USE sets it.
    EXPECT_EQ(session->getDatabase(), "");
    session->executeNonQueryStatement("USE root.db");
    EXPECT_EQ(session->getDatabase(), "root.db");

    auto requests = sent<TSExecuteStatementReq>("executeUpdateStatementV2");
    ASSERT_EQ(requests.size(), 2u);
    // Non-query statements send timeout 0 and leave the redirect flag unset.
    EXPECT_EQ(requests[0].timeout, 0);
    EXPECT_FALSE(requests[0].__isset.enableRedirectQuery);

    // Catch order runs from the derived classes to the base class. Only a plain OrvexException
    // passes, so a failing status of a non-query statement is not raised as ExecutionException or
    // as a connection failure.
    try {
        session->executeNonQueryStatement("FROBNICATE");
        FAIL() << "no exception";
    } catch (const ExecutionException&) {
        FAIL() << "the class of a failing status is not kept";
    } catch (const OrvexConnectionException&) {
        FAIL() << "not a connection failure";
    } catch (const OrvexException& e) {
        EXPECT_STREQ(e.what(), "700: Unsupported statement: FROBNICATE");
    }
    // A failed statement leaves the database the session had.
    EXPECT_EQ(session->getDatabase(), "root.db");

    // A redirect recommendation of a non-query statement is not followed; sent once.
    cluster().script(0, "executeUpdateStatementV2", Scripted::redirect(cluster().endpoint(1)));
    session->executeNonQueryStatement("CREATE DATABASE root.db2");
    // A failing status on a non-query statement throws OrvexException.
    cluster().script(0, "executeUpdateStatementV2", Scripted::withStatus(500, "x", true));
    EXPECT_THROW(session->executeNonQueryStatement("CREATE DATABASE root.db3"), OrvexException);
    // CREATE, USE, FROBNICATE, db2 and db3 are all sent to node 0: the redirect recommendation for
    // db2 moved nothing.
    EXPECT_EQ(nodesOf("executeUpdateStatementV2"), (std::vector<size_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(implOf(*session).routes().registeredConnectionCount(), 1u);
    session->close();
}

}  // namespace
