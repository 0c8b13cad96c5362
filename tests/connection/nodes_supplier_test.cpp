/*
 * Tests NodesSupplier, which keeps a list of node endpoints, picks one for queries through a
 * selection policy, and refreshes the list by asking a node for "SHOW AVAILABLE URLS" (an
 * executeQueryStatementV2 request). Some cases build a supplier straight from its constructor, so
 * no refresh runs. The others go through create() against the fixture's three fake nodes, with
 * scripted answers queued per node. Log output is captured from stdout and parsed by logLines into
 * level and message pairs. runTwoRefreshes covers create()'s refresh plus the refresh thread's
 * first, then destroys the supplier so that its destructor's lines are captured too.
 */
#include "connection/NodesSupplier.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "model/Logging.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/StdoutCapture.h"
#include "support/TestEndpoint.h"

namespace {

using orvex::cluster::ClusterFixture;
using orvex::cluster::ClusterOptions;
using orvex::cluster::kInt32;
using orvex::cluster::kText;
using orvex::cluster::RefusingPort;
using orvex::cluster::ResultSet;
using orvex::cluster::Scripted;
using orvex::cluster::Value;
using orvex::test::endpoint;
using orvex::test::eventually;

// Root's password on every fake node. The tests search the captured output for it to show that no
// log line carries it.
constexpr char kPassword[] = "s3cret-pw";
// Between the refresh of create() and the refresh thread's first, for the tests that look at
// two refreshes: long enough that the test ends the supplier before a third.
constexpr int64_t kShortIntervalMs = 400;

// One parsed log line. It compares only level and message, so timestamps and logger names in the
// raw line never affect a match.
struct LogLine {
    std::string level;    // "WARN", "ERROR", ...
    std::string message;  // the text after " - "
    bool operator==(const LogLine& o) const { return level == o.level && message == o.message; }
};

std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << "[" << l.level << "] " << l.message;
}

// Splits the output on newlines and keeps only lines that start with "[" and hold both "]" and " -
// ". The level is the text between the "[" and the first "]". The message is everything after the
// first " - ", so "[WARN] t - a - b" gives level WARN and message "a - b". A last line without a
// newline is taken whole.
std::vector<LogLine> logLines(const std::string& out) {
    std::vector<LogLine> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        size_t close = line.find(']');
        size_t dash = line.find(" - ");
        if (line.rfind("[", 0) != 0 || close == std::string::npos || dash == std::string::npos) {
            continue;
        }
        lines.push_back({line.substr(1, close - 1), line.substr(dash + 3)});
    }
    return lines;
}

// Builds an answer with an RpcAddress text column and, unless withPort is false, an RpcPort int32
// column. ignoreTimeStamp leaves out a time column, although a time of 0 is still pushed for each
// row. With withPort false, each row should hold only the address cell.
ResultSet urlRows(const std::vector<std::vector<Value>>& rows, bool withPort = true) {
    ResultSet rs;
    rs.ignoreTimeStamp = true;
    rs.addColumn("RpcAddress", kText);
    if (withPort) rs.addColumn("RpcPort", kInt32);
    for (const auto& r : rows) {
        rs.times.push_back(0);
        rs.rows.push_back(r);
    }
    return rs;
}

std::vector<Value> row(const std::string& ip, int port) {
    return {Value::bytes(kText, ip), Value::integer(kInt32, port)};
}

class NodesSupplierTest : public ClusterFixture {
protected:
    // Three nodes so that a refresh can replace a one-node list with a longer one. Root gets
    // kPassword, which is the user every supplier here logs in as.
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 3;
        o.users = {{"root", kPassword}};
        return o;
    }

    // The 60000 ms default interval means the background thread's first refresh never comes within
    // a test, so only create()'s own refresh runs.
    std::shared_ptr<NodesSupplier> create(const std::vector<TEndPoint>& endpoints,
                                          int64_t intervalMs = 60000) {
        return NodesSupplier::create(endpoints, "root", kPassword, SslConfig(), "", 4096, 1048576,
                                     1000, false, "V_1_0", intervalMs, RoundRobinPolicy::select);
    }

    // Counts discovery queries sent to any node. AFailedRefreshNamesTheNodeItAsked relies on this
    // when it adds up queries to node 0 and node 1 together.
    size_t discoveryQueries() { return cluster().requests("executeQueryStatementV2").size(); }

    // Creates a supplier over node 0, lets two refreshes finish (create()'s and the
    // thread's first, kShortIntervalMs later), destroys it and returns what it logged.
    // `answers` are queued on node 0 for those two refreshes.
    std::vector<LogLine> runTwoRefreshes(const std::vector<Scripted>& answers,
                                         std::vector<TEndPoint>* listAfter) {
        // An empty `answers` leaves the nodes to answer for themselves, which lists the fixture's
        // three nodes.
        for (const auto& a : answers) cluster().script(0, "executeQueryStatementV2", a);
        orvex::test::StdoutCapture capture;
        auto supplier = create({cluster().endpoint(0)}, kShortIntervalMs);
        // Two queries sent and none left open means both refreshes have read their answer and
        // closed it, not merely sent it.
        const testing::AssertionResult both = eventually("both refreshes read and closed", [&] {
            return discoveryQueries() >= 2 && cluster().counters().openQueries == 0;
        });
        *listAfter = supplier->getEndPointList();
        // The list is read first and the supplier destroyed after, so that the capture includes
        // what the destructor logs. `both` is only checked afterwards, so a failed wait still ends
        // the supplier.
        supplier.reset();
        std::string out = capture.text();
        EXPECT_TRUE(both) << "the thread's first refresh did not happen";
        return logLines(out);
    }
};

// With no endpoints, create() returns null before any connection is opened.
TEST_F(NodesSupplierTest, CreateWithoutEndpointsGivesNoSupplier) {
    EXPECT_EQ(create({}), nullptr);
    EXPECT_EQ(cluster().counters().connections, 0);
}

// Two entries are repeats only when both address and port match, so ("a", 2) is kept after ("a",
// 1).
TEST(NodesSupplierListTest, ConstructorDropsRepeatedEntriesKeepingFirstOccurrences) {
    NodesSupplier supplier(
        "root", kPassword, SslConfig(), "", 4096, 1048576, 1000, false, "V_1_0",
        {endpoint("a", 1), endpoint("b", 2), endpoint("a", 1), endpoint("a", 2)});
    EXPECT_EQ(supplier.getEndPointList(),
              (std::vector<TEndPoint>{endpoint("a", 1), endpoint("b", 2), endpoint("a", 2)}));
}

// The policy given here returns the list's last entry, so the choice shows that the policy decided
// it, not the order of the list.
TEST(NodesSupplierListTest, QueryEndPointComesFromThePolicy) {
    NodesSupplier supplier("root", kPassword, SslConfig(), "", 4096, 1048576, 1000, false, "V_1_0",
                           {endpoint("a", 1), endpoint("b", 2)},
                           [](const std::vector<TEndPoint>& list) { return list.back(); });
    Optional<TEndPoint> chosen = supplier.getQueryEndPoint();
    ASSERT_TRUE(chosen.is_initialized());
    EXPECT_EQ(chosen.value(), endpoint("b", 2));
}

// Covers a policy that throws a std::exception, one that throws an OrvexException, and an empty
// std::function, whose call throws bad_function_call. In every case the result is an empty
// Optional and exactly one ERROR line carries the exception's what().
TEST(NodesSupplierListTest, FailingPolicyGivesNoNodeAndOneErrorLine) {
    struct Case {
        NodesSupplier::SelectionPolicy policy;
        std::string what;
    } cases[] = {
        {[](const std::vector<TEndPoint>&) -> TEndPoint { throw std::runtime_error("boom"); },
         "boom"},
        {[](const std::vector<TEndPoint>&) -> TEndPoint { throw OrvexException("no node"); },
         "no node"},
        {NodesSupplier::SelectionPolicy(), std::bad_function_call().what()},
    };
    for (const auto& c : cases) {
        NodesSupplier supplier("root", kPassword, SslConfig(), "", 4096, 1048576, 1000, false,
                               "V_1_0", {endpoint("a", 1)}, c.policy);
        orvex::test::StdoutCapture capture;
        Optional<TEndPoint> chosen = supplier.getQueryEndPoint();
        std::vector<LogLine> lines = logLines(capture.text());
        EXPECT_FALSE(chosen.is_initialized()) << c.what;
        EXPECT_EQ(
            lines,
            (std::vector<LogLine>{{"ERROR", "No node could be chosen for the query: " + c.what}}));
    }
}

// One login and one closed session across two refreshes show that the discovery connection is
// reused and then closed once, by the destructor.
TEST_F(NodesSupplierTest, RefreshReplacesTheListWithTheClusterNodes) {
    std::vector<TEndPoint> list;
    std::vector<LogLine> lines = runTwoRefreshes({}, &list);
    EXPECT_EQ(list, (std::vector<TEndPoint>{cluster().endpoint(0), cluster().endpoint(1),
                                            cluster().endpoint(2)}));
    EXPECT_EQ(lines, std::vector<LogLine>());
    // One discovery login, kept from one refresh to the next and ended by the destructor.
    EXPECT_EQ(cluster().counters().logins, 1);
    EXPECT_EQ(cluster().counters().closedSessions, 1);
}

// Repeats count by the address named, however it is spelled; the list keeps canonical text.
TEST_F(NodesSupplierTest, RefreshDropsRepeatedNodesOfTheAnswer) {
    Scripted answer = Scripted::answerRows(
        urlRows({row("127.0.0.1", 7001), row("127.0.0.1", 7002), row("127.0.0.1", 7001),
                 row("127.0.0.01", 7001), row("127.000.000.001", 7002)}));
    std::vector<TEndPoint> list;
    runTwoRefreshes({answer, answer}, &list);
    EXPECT_EQ(list,
              (std::vector<TEndPoint>{endpoint("127.0.0.1", 7001), endpoint("127.0.0.1", 7002)}));
}

TEST_F(NodesSupplierTest, WildcardNodesAreSkippedWithAWarning) {
    // Each refresh warns once per wildcard row, which gives three lines per refresh and six in
    // all. The IPv6 "::" prints as ":::6669" because the port is appended after a colon.
    Scripted answer =
        Scripted::answerRows(urlRows({row("0.0.0.0", 6667), row("[::]", 6668), row("::", 6669)}));
    std::vector<TEndPoint> list;
    std::vector<LogLine> lines = runTwoRefreshes({answer, answer}, &list);
    // Nothing usable in the answer: the list stays as it was.
    EXPECT_EQ(list, std::vector<TEndPoint>{cluster().endpoint(0)});
    std::vector<LogLine> once = {{"WARN", "Skipping invalid node: 0.0.0.0:6667"},
                                 {"WARN", "Skipping invalid node: [::]:6668"},
                                 {"WARN", "Skipping invalid node: :::6669"}};
    std::vector<LogLine> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(lines, twice);
}

TEST_F(NodesSupplierTest, NullCellsGiveAnEmptyAddressOrPortZero) {
    // A null address becomes "" and a null port becomes 0. Neither row is skipped as invalid, so
    // both reach the list.
    Scripted answer =
        Scripted::answerRows(urlRows({{Value::null(kText), Value::integer(kInt32, 6667)},
                                      {Value::bytes(kText, "127.0.0.1"), Value::null(kInt32)}}));
    std::vector<TEndPoint> list;
    runTwoRefreshes({answer, answer}, &list);
    EXPECT_EQ(list, (std::vector<TEndPoint>{endpoint("", 6667), endpoint("127.0.0.1", 0)}));
}

// With a time column the names list "Time" first while a row holds no field for it.
TEST_F(NodesSupplierTest, AnswerWithATimeColumnIsReadByName) {
    // Turning the timestamp back on adds "Time" to the column names. The address and port columns
    // must therefore be found by name, not by position.
    ResultSet timed = urlRows({row("127.0.0.1", 7001)});
    timed.ignoreTimeStamp = false;
    Scripted answer = Scripted::answerRows(timed);
    std::vector<TEndPoint> list;
    runTwoRefreshes({answer, answer}, &list);
    EXPECT_EQ(list, std::vector<TEndPoint>{endpoint("127.0.0.1", 7001)});
}

// Only node 0 gets the answer without RpcPort. Its failure is logged under node 0's url, then the
// refresh asks node 1, which answers with all three nodes.
TEST_F(NodesSupplierTest, AnswerWithoutThePortColumnCountsAsAFailedNode) {
    cluster().script(0, "executeQueryStatementV2",
                     Scripted::answerRows(urlRows({{Value::bytes(kText, "127.0.0.1")}}, false)));
    orvex::test::StdoutCapture capture;
    auto supplier = create({cluster().endpoint(0), cluster().endpoint(1)});
    std::vector<TEndPoint> list = supplier->getEndPointList();
    std::vector<LogLine> lines = logLines(capture.text());
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         {"WARN", "Failed to fetch endpoints from " + cluster().url(0) +
                                      " , error=Required columns not found in query result."}}));
    // Node 1 answered.
    EXPECT_EQ(list, (std::vector<TEndPoint>{cluster().endpoint(0), cluster().endpoint(1),
                                            cluster().endpoint(2)}));
    supplier.reset();
}

// A node that answers and refuses the login ends the refresh: the node after it is not
// asked (its list would take the session past the refusal), and the refusal is reported as
// such, in words of the user's, not as nodes out of reach.
TEST_F(NodesSupplierTest, ARefusedLoginEndsTheRefreshAndIsReportedAsARefusal) {
    // Node 0 refuses the login. The list stays exactly as given, only one openSession is sent, and
    // no login ever succeeds.
    cluster().script(0, "openSession", Scripted::refuseLogin());
    orvex::test::StdoutCapture capture;
    auto supplier = create({cluster().endpoint(0), cluster().endpoint(1)});
    std::vector<TEndPoint> list = supplier->getEndPointList();
    supplier.reset();
    std::vector<LogLine> lines = logLines(capture.text());
    EXPECT_EQ(list, (std::vector<TEndPoint>{cluster().endpoint(0), cluster().endpoint(1)}));
    EXPECT_EQ(
        lines,
        (std::vector<LogLine>{
            {"WARN", "Failed to fetch endpoints from " + cluster().url(0) +
                         " , error=801: Authentication failed."},
            {"ERROR", "The node list was not refreshed (it stays as it was): " + cluster().url(0) +
                          " refused the login of node discovery: 801: Authentication "
                          "failed."}}));
    EXPECT_EQ(cluster().requests("openSession").size(), 1u) << "node 1 was asked";
    EXPECT_EQ(cluster().counters().logins, 0);
}

// No node answering: each is named with why (a port that refuses the connection "cannot
// connect": no connection was made, so none "was lost"), then one line for the refresh.
TEST_F(NodesSupplierTest, NoNodeAnsweringKeepsTheListWithOneErrorLine) {
    // Both ports refuse connections, so the log holds two WARN lines, one per node in the given
    // order, then one ERROR line for the whole refresh.
    RefusingPort first;
    RefusingPort second;
    const std::vector<TEndPoint> given = {endpoint("127.0.0.1", first.port()),
                                          endpoint("127.0.0.1", second.port())};
    orvex::test::StdoutCapture capture;
    auto supplier = create(given);
    std::vector<TEndPoint> list = supplier->getEndPointList();
    supplier.reset();
    std::vector<LogLine> lines = logLines(capture.text());
    EXPECT_EQ(list, given);
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    for (size_t i = 0; i < 2; ++i) {
        const std::string url = "127.0.0.1:" + std::to_string(given[i].port);
        EXPECT_EQ(lines[i].level, "WARN");
        EXPECT_EQ(lines[i].message.rfind("Failed to fetch endpoints from " + url +
                                             " , error=Cannot connect to " + url + ": ",
                                         0),
                  0u)
            << lines[i];
        // A refused connect must be reported as "Cannot connect", never as a lost connection.
        EXPECT_EQ(lines[i].message.find("was lost"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines[2], (LogLine{"ERROR",
                                 "The node list was not refreshed (it stays as it was): no "
                                 "listed node answered (each node asked is named above)"}));
}

// The first node refuses and node 2 answers. The WARN line for the refusing port must come first,
// and the password must appear nowhere in the output.
TEST_F(NodesSupplierTest, UnreachableNodesAreAskedInOrderAndNeverLogThePassword) {
    RefusingPort refusing;
    orvex::test::StdoutCapture capture;
    auto supplier = create({endpoint("127.0.0.1", refusing.port()), cluster().endpoint(2)});
    std::vector<TEndPoint> list = supplier->getEndPointList();
    supplier.reset();
    std::string out = capture.text();
    std::vector<LogLine> lines = logLines(out);
    ASSERT_FALSE(lines.empty());
    const std::string prefix =
        "Failed to fetch endpoints from 127.0.0.1:" + std::to_string(refusing.port()) + " , error=";
    EXPECT_EQ(lines[0].level, "WARN");
    EXPECT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0];
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    EXPECT_EQ(list, (std::vector<TEndPoint>{cluster().endpoint(0), cluster().endpoint(1),
                                            cluster().endpoint(2)}));
}

// The kept discovery connection asks the node it is logged in to, whichever is first in the
// list: its failure names that node (one node per line), and the node first in the list is
// then asked over a new connection.
TEST_F(NodesSupplierTest, AFailedRefreshNamesTheNodeItAsked) {
    // The first refresh: node 0 fails the query, node 1 answers and keeps the connection.
    cluster().script(0, "executeQueryStatementV2", Scripted::withStatus(500, "node zero failed"));
    // The first refresh's answer lists nodes 0 and 1, so both remain in the list and node 0 stays
    // first.
    const ResultSet nodes01 = urlRows({row("127.0.0.1", cluster().port(0)),
                                       row("127.0.0.1", cluster().port(1))});
    cluster().script(1, "executeQueryStatementV2", Scripted::answerRows(nodes01));
    // The second: node 1's answer fails.
    cluster().script(1, "executeQueryStatementV2", Scripted::withStatus(500, "node one failed"));
    // The second refresh asks node 1 over the kept connection, and node 1 fails. It then asks node
    // 0 over a new connection, and node 0 answers for itself. That makes four queries: node 0,
    // node 1, node 1, node 0.
    orvex::test::StdoutCapture capture;
    auto supplier = create({cluster().endpoint(0), cluster().endpoint(1)}, kShortIntervalMs);
    const testing::AssertionResult both = eventually("both refreshes asked node 1", [&] {
        return cluster().requests("executeQueryStatementV2").size() >= 4 &&
               cluster().counters().openQueries == 0;
    });
    supplier.reset();
    EXPECT_TRUE(both);
    std::vector<LogLine> warnings;
    for (const LogLine& line : logLines(capture.text())) {
        if (line.level == "WARN") warnings.push_back(line);
    }
    // Only the two failures warn: node 0's in the first refresh and node 1's in the second. The
    // successful answers add no WARN line.
    ASSERT_EQ(warnings.size(), 2u) << capture.text();
    EXPECT_EQ(warnings[0].message.rfind("Failed to fetch endpoints from " + cluster().url(0) +
                                            " , error=",
                                        0),
              0u)
        << warnings[0];
    const std::string second = "Failed to fetch endpoints from " + cluster().url(1) + " , error=";
    EXPECT_EQ(warnings[1].message.rfind(second, 0), 0u) << warnings[1];
    // The second failure names only node 1, the node the kept connection was logged in to, even
    // though node 0 is first in the list.
    EXPECT_EQ(warnings[1].message.find(cluster().url(0)), std::string::npos) << warnings[1];
    // Node 0 was asked after node 1 failed, over a new connection, and answered.
    EXPECT_EQ(cluster().requests("executeQueryStatementV2").size(), 4u);
}

}  // namespace
