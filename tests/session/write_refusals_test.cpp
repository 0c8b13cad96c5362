// What a write or a session refuses, and the words its refusal must carry: unfilled tablet
// rows (never sent, never stored at time 0), a request larger than a node's frame, and the
// common mistakes of a new caller, each with a message that says what went wrong and what
// to do.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionDataSet.h"
#include "SslConfig.h"
#include "connection/Sleep.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/TestCluster.h"

using orvex::test::InstantRetries;

namespace {

// The text of what `f` raised; empty when it raised nothing.
std::string failureOf(const std::function<void()>& f) {
    // Only exceptions derived from std::exception become text here; anything else thrown escapes
    // and fails the test on its own.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// An empty text fails once for "nothing was raised" and then again for each expected word, since
// find on an empty string returns npos.
void expectWords(const std::string& text, const std::vector<std::string>& words,
                 const std::string& what) {
    EXPECT_FALSE(text.empty()) << what << ": nothing was raised";
    for (const std::string& word : words) {
        EXPECT_NE(std::string::npos, text.find(word)) << what << ": \"" << word << "\" not in\n"
                                                      << text;
    }
}

// Counts the waits of retry loops while alive; they take no time.
class CountedWaits {
public:
    // The hook replaces each wait with a count. The counter is atomic, so a wait on any thread is
    // counted. The destructor passes nullptr, so the hook does not outlive this object.
    CountedWaits() {
        orvex::setSleepHookForTesting([this](int64_t) { ++waits_; });
    }
    ~CountedWaits() { orvex::setSleepHookForTesting(nullptr); }
    int waits() const { return waits_.load(); }

private:
    std::atomic<int> waits_{0};
};

class WriteRefusalsTest : public orvex::test::SessionClusterFixture {
protected:
    WriteRefusalsTest() : SessionClusterFixture(1) {}

    size_t tabletRequests() { return cluster().requests("insertTablet").size(); }

    // The times stored for series root.sg.d1.x, in order.
    std::vector<int64_t> storedTimes() {
        // The result's operation handle is closed before returning, so the query is not left open
        // when teardown checks the cluster.
        std::vector<int64_t> times;
        auto rows = session->executeQueryStatement("SELECT * FROM root.sg.d1");
        while (rows->hasNext()) times.push_back(rows->next()->timestamp);
        rows->closeOperationHandle();
        return times;
    }
};

TEST_F(WriteRefusalsTest, ASkippedTabletRowIsNeverStoredAtTimeZero) {
    open();
    // The capacity is 3 but only row 2 is filled, so rows 0 and 1 have no time. The write must be
    // refused before any insertTablet request is made.
    Tablet t("root.sg.d1", {{"x", TSDataType::DOUBLE}}, 3);
    t.addTimestamp(2, 5000);
    t.addValue("x", 2, 2.5);
    const std::string text = failureOf([&] { session->insertTablet(t, false); });
    expectWords(text, {"root.sg.d1", "row 0 ", "never given a time", "Nothing was sent"},
                "a skipped row");
    EXPECT_EQ(0u, tabletRequests());

    // Given its times, the same tablet is stored whole; no row lands at time 0.
    t.addTimestamp(0, 3000);
    t.addValue("x", 0, 0.5);
    t.addTimestamp(1, 4000);
    t.bitMaps[0].mark(1);
    session->insertTablet(t, false);
    EXPECT_EQ((std::vector<int64_t>{3000, 5000}), storedTimes());
}

TEST_F(WriteRefusalsTest, ATabletFilledThroughItsMembersStoresEveryRow) {
    open();
    Tablet t("root.sg.d1", {{"x", TSDataType::DOUBLE}}, 3);
    // Setting rowSize, timestamps and values directly skips addTimestamp. Rows filled this way
    // must be accepted, including a real row at time 0, unlike the unfilled rows refused above.
    // The values are 0, 1.5 and 3.0.
    t.rowSize = 3;
    for (size_t r = 0; r < 3; ++r) {
        t.timestamps[r] = 1000 * int64_t(r);  // row 0 at time 0, on purpose
        static_cast<double*>(t.values[0])[r] = 1.5 * r;
    }
    session->insertTablet(t, false);
    EXPECT_EQ((std::vector<int64_t>{0, 1000, 2000}), storedTimes());
}

TEST_F(WriteRefusalsTest, ARequestOverTheFrameLimitSaysSoAndIsNotRetried) {
    open();
    // 20 * 1024 * 1024 = 20971520 bytes, so the reported size starts with "2097" and is well over
    // the 16384000 the message must name.
    const std::string big(20 * 1024 * 1024, 'a');
    for (const char* form : {"record", "tablet"}) {
        // A new counter for each form, so a retry during the record write cannot hide a zero count
        // for the tablet write.
        CountedWaits waits;
        const std::string text = failureOf([&] {
            if (std::string(form) == "record") {
                session->insertRecord("root.sg.d1", 7, {"x"}, {big});
            } else {
                Tablet t("root.sg.d1", {{"x", TSDataType::TEXT}}, 1);
                t.addTimestamp(0, 7);
                t.addValue("x", 0, big);
                session->insertTablet(t);
            }
        });
        expectWords(text, {"request of 2097", "bytes", "refuses frames over its limit",
                           "16384000", cluster().url(0)},
                    form);
        EXPECT_EQ(std::string::npos, text.find("was lost")) << text;
        EXPECT_EQ(0, waits.waits()) << form << ": retried as if the node were down";
        // The connection recovers for the next write.
        orvex::test::insertTabletRow(*session, "root.sg.d2", "v", 1);
    }
}

TEST_F(WriteRefusalsTest, CommonMistakesAreToldWithWhatToDo) {
    open();
    // Stores a row in root.sg.d1, so the query cases below have a record to read after next().
    orvex::test::insertTabletRow(*session, "root.sg.d1", "s1", 1);
    InstantRetries instant;
    // A listener that answers with an HTTP status line instead of this database's protocol; it
    // serves the "a peer that is no node" case.
    orvex::cluster::TricklingPort http("HTTP/1.1 400 Bad Request\r\n\r\n", 1000);
    const std::string httpUrl = "127.0.0.1:" + std::to_string(http.port());

    struct Mistake {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> words;
    };
    const std::vector<Mistake> mistakes = {
        {"text into a DOUBLE column",
         [] {
             Tablet t("root.sg.d1", {{"pressure", TSDataType::DOUBLE}}, 1);
             t.addTimestamp(0, 1);
             // The refusal comes from addValue itself, because the column type and the value's
             // type differ; no session is involved.
             t.addValue("pressure", 0, std::string("1.5"));
         },
         {"pressure", "DOUBLE", "std::string", "double"}},
        {"a short column name in a tree-model result",
         [&] {
             auto rows = session->executeQueryStatement("SELECT * FROM root.sg.d1");
             auto it = rows->getIterator();
             it.next();
             // A tree-model result names its columns by full path, so the bare "s1" is unknown
             // even though root.sg.d1.s1 exists.
             it.getLong("s1");
         },
         {"unknown column name: s1", "root.sg.d1.s1", "full path"}},
        {"a 1-based getter given 0",
         [&] {
             auto rows = session->executeQueryStatement("SELECT * FROM root.sg.d1");
             auto it = rows->getIterator();
             it.next();
             it.getLongByIndex(0);
         },
         {"column index 0 was given", "count the columns from 1"}},
        {"a missing TLS CA file",
         [&] {
             Session s("127.0.0.1", cluster().port(0));
             SslConfig ssl;
             ssl.useSSL = true;
             // The path does not exist, so open() must fail while reading the CA file and name
             // both the path and the setting.
             ssl.trustCertFilePath = "/nonexistent/orvex-ca.pem";
             s.setSslConfig(ssl);
             s.open();
         },
         {"/nonexistent/orvex-ca.pem", "could not be read", "trustCertFilePath"}},
        {"a peer that is no node",
         [&] {
             auto s = orvex::test::makeSession({httpUrl});
             s->open();
         },
         {"the peer at " + httpUrl + " did not answer as a node of this database"}},
    };
    for (const Mistake& m : mistakes) {
        const std::string text = failureOf(m.make);
        expectWords(text, m.words, m.what);
        EXPECT_EQ(std::string::npos, text.find("NSt7")) << text;  // no mangled type name
        // A generic text about nodes or frames must not replace the specific message for any of
        // these mistakes.
        EXPECT_EQ(std::string::npos, text.find("No available node")) << text;
        EXPECT_EQ(std::string::npos, text.find("oversized frame")) << text;
    }
}

}  // namespace
