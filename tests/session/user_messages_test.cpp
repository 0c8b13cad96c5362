// What a caller reads when a call is refused: one table of cases, each checked for the words
// that tell the caller what happened and what to do, and for the words it must no longer
// show (a conversion's name, a type code, an internal index, a garbled join).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionDataSet.h"
#include "Tablet.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"

using namespace orvex::cluster;

namespace {

// The text of what `f` raised: the class's name first for the two standard classes a
// caller may catch by kind, "" when nothing was raised.
std::string raisedText(const std::function<void()>& f) {
    try {
        f();
    } catch (const OrvexConnectionException& e) {
        return std::string("OrvexConnectionException: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class UserMessagesTest : public orvex::test::SmallBatchClusterFixture {
protected:
    UserMessagesTest() : SmallBatchClusterFixture("root.sg.d1") {}

    void SetUp() override {
        SmallBatchClusterFixture::SetUp();
        openSession();
    }
    // A new session, the one before closed.
    void openSession() {
        rows.reset();
        if (session) session->close();
        AbstractSessionBuilder settings = orvex::test::sessionSettings({cluster().url(0)});
        settings.fetchSize = 2;  // five rows come in three batches
        session = orvex::test::makeSession(settings);
        session->open();
    }
    void TearDown() override {
        rows.reset();
        if (session) session->close();
        session.reset();
        SmallBatchClusterFixture::TearDown();
    }

public:
    // The cases of the table below run against these.
    SessionDataSet& query() {
        rows = session->executeQueryStatement("SELECT * FROM root.sg.d1");
        return *rows;
    }

    std::unique_ptr<Session> session;
    std::unique_ptr<SessionDataSet> rows;
};

struct MessageCase {
    const char* what;
    std::function<void(UserMessagesTest&)> call;
    std::vector<std::string> words;     // each appears in the text
    std::vector<std::string> notWords;  // none appears in it
};

// One table cell that cannot take the value it is given: INT32 column "s1" of root.sg.d1.
void refusedCell() {
    Tablet tablet("root.sg.d1", {{"s1", TSDataType::INT32}}, 1);
    tablet.addTimestamp(0, 1);
    tablet.addValue(0, 0, 1.5);
}

TEST_F(UserMessagesTest, TextsNameWhatHappenedAndWhatToDo) {
    const MessageCase cases[] = {
        {"a getter before next()",
         [](UserMessagesTest& t) { t.query().getIterator().getString("root.sg.d1.s"); },
         {"no record remains", "call next() first"},
         {}},
        {"reading on after Session::close()",
         [](UserMessagesTest& t) {
             SessionDataSet& result = t.query();
             ASSERT_NE(result.next(), nullptr);
             t.session->close();
             // Five rows at most: the rest of the first batch, then the fetch that fails.
             for (int i = 0; i < 5 && result.next() != nullptr; ++i) {
             }
         },
         {"OrvexConnectionException: ", "the session was closed", "Read a data set through"},
         {"was lost"}},
        {"a port text without digits",
         [](UserMessagesTest&) { Session("127.0.0.1", std::string("abc"), "u", "p", "+00:00", 5); },
         {"invalid_argument: ", "rpcPort \"abc\" is not a port number", "\"6667\""},
         {"stoi"}},
        {"a port text outside the int32 range",
         [](UserMessagesTest&) {
             Session("127.0.0.1", std::string("99999999999"), "u", "p", "+00:00", 5);
         },
         {"out_of_range: ", "rpcPort \"99999999999\"", "32-bit range"},
         {"stoi"}},
        {"node URLs without a usable port",
         [](UserMessagesTest&) {
             Session session(std::vector<std::string>{"h:x", "h"}, "u", "p");
             session.open();
         },
         {"No valid endpoints available", "nodeUrls \"h:x\", \"h\"", "host:port"},
         {}},
        {"a record value given as a null pointer",
         [](UserMessagesTest& t) {
             t.session->insertRecord("root.sg.d2", 1, {"s1", "s2"},
                                     {TSDataType::INT32, TSDataType::FLOAT}, {nullptr, nullptr});
         },
         {"Value 0 of type INT32", "measurement s1", "device root.sg.d2"},
         {"type 1 "}},
        {"a value a tablet column cannot take",
         [](UserMessagesTest&) { refusedCell(); },
         {"Parameter type double cannot be converted to DataType int32_t", "column s1"},
         {"DataTypeint32_t"}},
        {"a table column given another type than it holds",
         [](UserMessagesTest& t) {
             auto write = [&t](TSDataType::TSDataType type) {
                 Tablet tablet("t1", {{"v", type}}, {ColumnCategory::FIELD}, 1);
                 tablet.addTimestamp(0, 1);
                 if (type == TSDataType::INT32) {
                     tablet.addValue(0, 0, int32_t{1});
                 } else {
                     tablet.addValue(0, 0, int64_t{1});
                 }
                 t.session->insertRelationalTablet(tablet);
             };
             write(TSDataType::INT32);
             write(TSDataType::INT64);
         },
         {"column v of table t1 is INT32, not INT64"},
         {}},
        {"a getter's column index past the end",
         [](UserMessagesTest& t) {
             SessionDataSet::DataIterator it = t.query().getIterator();
             ASSERT_TRUE(it.next());
             it.getStringByIndex(3);
         },
         {"out_of_range: ", "column index 3 was given",
          "getters by index count the columns from 1 to 2"},
         {"Index 2", "[0, "}},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = raisedText([&] { c.call(*this); });
        ASSERT_FALSE(text.empty()) << "nothing was raised";
        for (const std::string& word : c.words) {
            EXPECT_NE(text.find(word), std::string::npos) << word << " not in: " << text;
        }
        for (const std::string& word : c.notWords) {
            EXPECT_EQ(text.find(word), std::string::npos) << word << " in: " << text;
        }
        openSession();
    }
}

}  // namespace
