// Session schema and template operations over the test cluster: the request each one sends,
// how failures reach the caller, and the two existence checks with the operands they accept.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "Log.h"
#include "Session.h"
#include "Template.h"
#include "connection/SessionConnection.h"
#include "session/SessionCallLog.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"

using namespace orvex::cluster;
using orvex::test::contains;
using orvex::test::implOf;
using orvex::test::makeSession;
using orvex::test::openSession;
using orvex::test::orvexMessage;
using orvex::test::routesOf;

namespace {

// Checks the schema and template calls of Session against a two-node test cluster. Each test calls
// the session, then reads back through sent the requests the cluster recorded for one operation,
// which also checks that each carried the default connection's session id, and compares their
// fields, including which optional fields were set. Failures are told apart by exception class:
// server statuses mostly surface as ExecutionException and unopened sessions as
// OrvexConnectionException, while the four-argument createTimeseries and both existence checks
// raise plain OrvexException and log a debug line. The last test shows the existence checks
// validating their operand before anything is sent.
const char kNotOpen[] = "Session is not open, please invoke Session.open() first";
// deleteData forms without a start time send this smallest int64 as startTime.
constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();

using StringMap = std::map<std::string, std::string>;

// Codes the library gives no names; they travel as numbers.
const auto kRle = static_cast<TSEncoding::TSEncoding>(2);
const auto kGorilla = static_cast<TSEncoding::TSEncoding>(8);
const auto kSnappy = static_cast<CompressionType::CompressionType>(1);
const auto kLz4 = static_cast<CompressionType::CompressionType>(7);

// Standard output written while f runs, with every log line enabled.
std::string stdoutOf(const std::function<void()>& f) {
    // LEVEL_DEBUG turns on every log line, so tests can look for the "[DEBUG] " lines that failing
    // calls print.
    return orvex::test::stdoutOf(LEVEL_DEBUG, f);
}

// Two nodes give node 0 another node to name in a scripted redirect.
class SessionSchemaTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 2;
        return o;
    }

    void SetUp() override {
        ClusterFixture::SetUp();
        // Every test starts with an open session on node 0, whose default connection carries all
        // the requests checked below.
        session_ = openSession({cluster().url(0)});
    }

    void TearDown() override {
        // The open-query count is read after the session closes and must be zero, so every query a
        // test opened has been closed by then.
        if (session_) session_->close();
        session_.reset();
        EXPECT_EQ(cluster().counters().openQueries, 0);
        ClusterFixture::TearDown();
    }

    // sent compares each recorded request against this id, so a request made over any other
    // connection fails the check.
    int64_t sessionId() { return routesOf(*session_).defaultSessionConnection->getSessionId(); }

    // The requests of `op`, each checked to carry the connection's session id.
    template <class Request>
    std::vector<Request> sent(const std::string& op) {
        std::vector<Request> requests;
        for (const auto& r : cluster().requests(op)) {
            EXPECT_EQ(r.sessionId, sessionId()) << op;
            requests.push_back(*r.as<Request>());
        }
        return requests;
    }

    std::vector<std::string> statements() {
        std::vector<std::string> out;
        // The existence checks send their statements through executeQueryStatementV2; this lists
        // the statement texts in the order sent.
        for (const auto& r : sent<TSExecuteStatementReq>("executeQueryStatementV2")) {
            out.push_back(r.statement);
        }
        return out;
    }

    std::unique_ptr<Session> session_;
};

TEST_F(SessionSchemaTest, DatabaseOperationsAndTheirNames) {
    session_->setStorageGroup("root.a");
    session_->createDatabase("root.b");
    // setStorageGroup and createDatabase send the same operation, with the name as given.
    EXPECT_EQ(sent<std::string>("setStorageGroup"), (std::vector<std::string>{"root.a", "root.b"}));
    EXPECT_TRUE(cluster().store().hasDatabase("root.b"));

    session_->deleteStorageGroup("root.a");
    session_->createDatabase("root.a");
    session_->deleteDatabase("root.a");
    session_->createDatabase("root.a");
    // All four delete forms send deleteStorageGroups with a name list, one name for the single
    // forms and the whole list for the plural ones, in call order.
    session_->deleteDatabases({"root.a", "root.b"});
    session_->createDatabase("root.a");
    session_->deleteStorageGroups({"root.a"});
    using Names = std::vector<std::string>;
    EXPECT_EQ(sent<Names>("deleteStorageGroups"),
              (std::vector<Names>{{"root.a"}, {"root.a"}, {"root.a", "root.b"}, {"root.a"}}));
    EXPECT_FALSE(cluster().store().hasDatabase("root.a"));
}

TEST_F(SessionSchemaTest, FailuresOfSchemaCallsKeepTheirClass) {
    session_->createDatabase("root.a");
    // Creating an existing database fails with ExecutionException, whose status keeps the server's
    // code.
    try {
        session_->createDatabase("root.a");
        FAIL() << "no exception";
    } catch (const ExecutionException& e) {
        EXPECT_EQ(e.status.code, kDatabaseAlreadyExists);
    }
    // A passing status that names another node changes no route.
    cluster().script(0, "setStorageGroup", Scripted::redirect(cluster().endpoint(1)));
    session_->createDatabase("root.c");
    EXPECT_EQ(implOf(*session_).routes().registeredConnectionCount(), 1u);
    EXPECT_TRUE(routesOf(*session_).deviceIdToEndpoint.empty());

    // An unopened session fails each of these calls with OrvexConnectionException, schema and
    // template calls alike.
    auto closed = makeSession({cluster().url(0)});
    EXPECT_THROW(closed->createDatabase("root.x"), OrvexConnectionException);
    EXPECT_THROW(closed->deleteTimeseries("root.x.s"), OrvexConnectionException);
    EXPECT_THROW(closed->deleteData("root.x.s", 1), OrvexConnectionException);
    EXPECT_THROW(closed->countMeasurementsInTemplate("t"), OrvexConnectionException);
    EXPECT_THROW(closed->createSchemaTemplate(Template("t")), OrvexConnectionException);
}

TEST_F(SessionSchemaTest, CreateTimeseriesSendsOnlyWhatWasPassed) {
    StringMap props{{"p", "1"}}, tags{{"t", "2"}}, attributes{{"a", "3"}}, empty;
    // Each case passes the optional maps as null, as an empty map or filled, and an alias empty or
    // not; null maps and an empty alias leave their fields unset, while an empty map is still
    // sent.
    struct Case {
        StringMap* props;
        StringMap* tags;
        StringMap* attributes;
        std::string alias;
    } cases[] = {
        {nullptr, nullptr, nullptr, ""},
        {&empty, nullptr, nullptr, ""},
        {&props, &tags, &attributes, "speed"},
    };
    // k numbers the paths s0 to s2, leaving s3 for the four-argument form.
    int k = 0;
    for (const Case& c : cases) {
        session_->createTimeseries("root.sg.d.s" + std::to_string(k++), TSDataType::INT64, kRle,
                                   kSnappy, c.props, c.tags, c.attributes, c.alias);
    }
    session_->createTimeseries("root.sg.d.s3", TSDataType::FLOAT, TSEncoding::PLAIN,
                               CompressionType::UNCOMPRESSED);

    auto requests = sent<TSCreateTimeseriesReq>("createTimeseries");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "root.sg.d.s0");
    EXPECT_EQ(requests[0].dataType, TSDataType::INT64);
    EXPECT_EQ(requests[0].encoding, kRle);
    EXPECT_EQ(requests[0].compressor, kSnappy);
    // Request 0 passes nothing optional and request 3 comes from the four-argument form; neither
    // sets any optional field.
    for (size_t i : {0u, 3u}) {
        EXPECT_FALSE(requests[i].__isset.props) << i;
        EXPECT_FALSE(requests[i].__isset.tags) << i;
        EXPECT_FALSE(requests[i].__isset.attributes) << i;
        EXPECT_FALSE(requests[i].__isset.measurementAlias) << i;
    }
    // An empty props map is set and empty, unlike a null one.
    EXPECT_TRUE(requests[1].__isset.props);
    EXPECT_TRUE(requests[1].props.empty());
    EXPECT_FALSE(requests[1].__isset.tags);
    EXPECT_EQ(requests[2].props, props);
    EXPECT_EQ(requests[2].tags, tags);
    EXPECT_EQ(requests[2].attributes, attributes);
    EXPECT_TRUE(requests[2].__isset.measurementAlias);
    EXPECT_EQ(requests[2].measurementAlias, "speed");
    EXPECT_EQ(requests[3].dataType, TSDataType::FLOAT);
}

TEST_F(SessionSchemaTest, FourArgumentCreateTimeseriesRaisesPlainOrvexException) {
    session_->createTimeseries("root.sg.d.s", TSDataType::INT32, TSEncoding::PLAIN,
                               CompressionType::UNCOMPRESSED);
    // A second create of the same path makes the server answer with kTimeseriesAlreadyExists.
    auto createAgain = [&] {
        session_->createTimeseries("root.sg.d.s", TSDataType::INT32, TSEncoding::PLAIN,
                                   CompressionType::UNCOMPRESSED);
    };
    std::string out = stdoutOf([&] {
        // Handlers are tried in order, so only an exception that is not an ExecutionException
        // reaches the OrvexException handler; its text holds the status code followed by ": ", and
        // the call also prints a debug line.
        try {
            createAgain();
            FAIL() << "no exception";
        } catch (const ExecutionException&) {
            FAIL() << "the class is not kept";
        } catch (const OrvexException& e) {
            EXPECT_TRUE(contains(e.what(), std::to_string(kTimeseriesAlreadyExists) + ": "))
                << e.what();
        }
    });
    EXPECT_TRUE(contains(out, "[DEBUG] ")) << out;

    // On an unopened session the four-argument form raises plain OrvexException with the not-open
    // text and logs it, while the eight-argument form raises OrvexConnectionException.
    auto closed = makeSession({cluster().url(0)});
    out = stdoutOf([&] {
        try {
            closed->createTimeseries("root.sg.d.s", TSDataType::INT32, TSEncoding::PLAIN,
                                     CompressionType::UNCOMPRESSED);
            FAIL() << "no exception";
        } catch (const OrvexConnectionException&) {
            FAIL() << "the four-argument form raises OrvexException";
        } catch (const OrvexException& e) {
            EXPECT_STREQ(e.what(), kNotOpen);
        }
    });
    EXPECT_TRUE(contains(out, std::string("[DEBUG] ")) && contains(out, kNotOpen)) << out;
    EXPECT_THROW(
        closed->createTimeseries("root.sg.d.s", TSDataType::INT32, TSEncoding::PLAIN,
                                 CompressionType::UNCOMPRESSED, nullptr, nullptr, nullptr, ""),
        OrvexConnectionException);
}

TEST_F(SessionSchemaTest, AlignedAndMultiTimeseries) {
    // The aligned request carries data types, encodings and compressors as int32 lists, index for
    // index with the measurements, and sets no optional list when none was passed.
    session_->createAlignedTimeseries("root.sg.d", {"a", "b"},
                                      {TSDataType::INT32, TSDataType::DOUBLE},
                                      {TSEncoding::PLAIN, kGorilla}, {kSnappy, kLz4});
    auto aligned = sent<TSCreateAlignedTimeseriesReq>("createAlignedTimeseries");
    ASSERT_EQ(aligned.size(), 1u);
    EXPECT_EQ(aligned[0].prefixPath, "root.sg.d");
    EXPECT_EQ(aligned[0].measurements, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(aligned[0].dataTypes, (std::vector<int32_t>{TSDataType::INT32, TSDataType::DOUBLE}));
    EXPECT_EQ(aligned[0].encodings, (std::vector<int32_t>{TSEncoding::PLAIN, kGorilla}));
    EXPECT_EQ(aligned[0].compressors, (std::vector<int32_t>{kSnappy, kLz4}));
    EXPECT_FALSE(aligned[0].__isset.measurementAlias);
    EXPECT_FALSE(aligned[0].__isset.tagsList);
    EXPECT_FALSE(aligned[0].__isset.attributesList);

    std::vector<StringMap> tagsList{{{"k", "v"}}, {}};
    std::vector<std::string> aliases{"x", "y"};
    const std::vector<std::string> paths{"root.sg.e.a", "root.sg.e.b"};
    const std::vector<TSDataType::TSDataType> types{TSDataType::TEXT, TSDataType::BOOLEAN};
    const std::vector<TSEncoding::TSEncoding> encodings{TSEncoding::PLAIN, kRle};
    const std::vector<CompressionType::CompressionType> compressors{CompressionType::UNCOMPRESSED,
                                                                    kSnappy};
    // Null arguments leave their lists unset and passed ones are sent as given, so the first
    // request carries only tags and aliases and the second carries none.
    session_->createMultiTimeseries(paths, types, encodings, compressors, nullptr, &tagsList,
                                    nullptr, &aliases);
    session_->createMultiTimeseries({"root.sg.f.a"}, {TSDataType::INT64}, {TSEncoding::PLAIN},
                                    {kSnappy}, nullptr, nullptr, nullptr, nullptr);
    auto multi = sent<TSCreateMultiTimeseriesReq>("createMultiTimeseries");
    ASSERT_EQ(multi.size(), 2u);
    EXPECT_EQ(multi[0].paths, paths);
    EXPECT_EQ(multi[0].dataTypes, (std::vector<int32_t>{TSDataType::TEXT, TSDataType::BOOLEAN}));
    EXPECT_FALSE(multi[0].__isset.propsList);
    EXPECT_EQ(multi[0].tagsList, tagsList);
    EXPECT_FALSE(multi[0].__isset.attributesList);
    EXPECT_EQ(multi[0].measurementAliasList, aliases);
    EXPECT_FALSE(multi[1].__isset.tagsList);
    EXPECT_FALSE(multi[1].__isset.measurementAliasList);
}

TEST_F(SessionSchemaTest, DeleteTimeseriesAndDeleteDataForms) {
    using Paths = std::vector<std::string>;
    // Each of s, t and a gets one point at time 5.
    for (const char* m : {"s", "t", "a"}) {
        cluster().store().writeTextRow("root.sg.d", {m}, 5, {"x"});
    }
    // The end-time-only forms send kEarliest as startTime; the three-argument form sends both
    // bounds. t's single point at time 5 lies in the second call's range up to 20, so none
    // remains.
    session_->deleteData("root.sg.d.s", 10);
    session_->deleteData(Paths{"root.sg.d.s", "root.sg.d.t"}, 20);
    session_->deleteData(Paths{"root.sg.d.s"}, 3, 30);
    auto requests = sent<TSDeleteDataReq>("deleteData");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].paths, Paths{"root.sg.d.s"});
    EXPECT_EQ(requests[0].startTime, kEarliest);
    EXPECT_EQ(requests[0].endTime, 10);
    EXPECT_EQ(requests[1].paths, (Paths{"root.sg.d.s", "root.sg.d.t"}));
    EXPECT_EQ(requests[1].startTime, kEarliest);
    EXPECT_EQ(requests[1].endTime, 20);
    EXPECT_EQ(requests[2].startTime, 3);
    EXPECT_EQ(requests[2].endTime, 30);
    EXPECT_EQ(cluster().store().pointCount("root.sg.d.t"), 0u);

    session_->deleteTimeseries("root.sg.d.s");
    try {
        session_->deleteTimeseries(Paths{"root.sg.d.a", "root.sg.d.a"});
    } catch (const ExecutionException&) {
        // The server's judgement of the repeated path; the list went as given.
    }
    EXPECT_EQ(sent<Paths>("deleteTimeseries"),
              (std::vector<Paths>{{"root.sg.d.s"}, {"root.sg.d.a", "root.sg.d.a"}}));
}

TEST_F(SessionSchemaTest, TemplateRequests) {
    Template templ("t1", true);
    templ.addToTemplate(std::make_shared<MeasurementNode>("s1", TSDataType::INT32, kRle, kSnappy));
    // createSchemaTemplate sends the template's name and its serialize() output.
    session_->createSchemaTemplate(templ);
    auto created = sent<TSCreateSchemaTemplateReq>("createSchemaTemplate");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].name, "t1");
    EXPECT_EQ(created[0].serializedTemplate, templ.serialize());

    // The single-measurement forms send one-element lists, and isAligned follows which method was
    // called.
    session_->addAlignedMeasurementsInTemplate("t1", "s2", TSDataType::INT64, TSEncoding::PLAIN,
                                               kLz4);
    session_->addUnalignedMeasurementsInTemplate(
        "t1", {"u1", "u2"}, {TSDataType::FLOAT, TSDataType::DOUBLE}, {TSEncoding::PLAIN, kGorilla},
        {kSnappy, CompressionType::UNCOMPRESSED});
    // Unequal lists go as they are; the server judges them.
    try {
        session_->addAlignedMeasurementsInTemplate(
            "t1", std::vector<std::string>{"v1", "v2"},
            std::vector<TSDataType::TSDataType>{TSDataType::FLOAT},
            std::vector<TSEncoding::TSEncoding>{},
            std::vector<CompressionType::CompressionType>{kSnappy});
    } catch (const ExecutionException&) {
    }
    session_->addUnalignedMeasurementsInTemplate("t1", "w", TSDataType::BOOLEAN, kRle, kSnappy);
    // The four appends arrive in call order; the unequal lists keep their sizes of 2, 1 and 0.
    auto appended = sent<TSAppendSchemaTemplateReq>("appendSchemaTemplate");
    ASSERT_EQ(appended.size(), 4u);
    EXPECT_TRUE(appended[0].isAligned);
    EXPECT_EQ(appended[0].measurements, std::vector<std::string>{"s2"});
    EXPECT_EQ(appended[0].dataTypes, std::vector<int32_t>{TSDataType::INT64});
    EXPECT_EQ(appended[0].encodings, std::vector<int32_t>{TSEncoding::PLAIN});
    EXPECT_EQ(appended[0].compressors, std::vector<int32_t>{kLz4});
    EXPECT_FALSE(appended[1].isAligned);
    EXPECT_EQ(appended[1].measurements, (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(appended[1].encodings, (std::vector<int32_t>{TSEncoding::PLAIN, kGorilla}));
    EXPECT_TRUE(appended[2].isAligned);
    EXPECT_EQ(appended[2].measurements.size(), 2u);
    EXPECT_EQ(appended[2].dataTypes.size(), 1u);
    EXPECT_TRUE(appended[2].encodings.empty());
    EXPECT_FALSE(appended[3].isAligned);

    // deleteNodeInTemplate sends a prune request with the template name and the node path.
    session_->deleteNodeInTemplate("t1", "u2");
    auto pruned = sent<TSPruneSchemaTemplateReq>("pruneSchemaTemplate");
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].name, "t1");
    EXPECT_EQ(pruned[0].path, "u2");

    session_->setSchemaTemplate("t1", "root.sg");
    // unsetSchemaTemplate takes the prefix first and the name second, yet both requests carry the
    // same two fields.
    session_->unsetSchemaTemplate("root.sg", "t1");
    auto set = sent<TSSetSchemaTemplateReq>("setSchemaTemplate");
    auto unset = sent<TSUnsetSchemaTemplateReq>("unsetSchemaTemplate");
    ASSERT_EQ(set.size(), 1u);
    ASSERT_EQ(unset.size(), 1u);
    EXPECT_EQ(set[0].templateName, "t1");
    EXPECT_EQ(set[0].prefixPath, "root.sg");
    EXPECT_EQ(unset[0].templateName, "t1");
    EXPECT_EQ(unset[0].prefixPath, "root.sg");
}

TEST_F(SessionSchemaTest, TemplateQueriesSendTheirQuestionCodes) {
    Template templ("t1");
    templ.addToTemplate(std::make_shared<MeasurementNode>("s1", TSDataType::INT32, kRle, kSnappy));
    templ.addToTemplate(std::make_shared<MeasurementNode>("s2", TSDataType::INT64, kRle, kSnappy));
    session_->createSchemaTemplate(templ);

    // Each query call sends querySchemaTemplate with a question code, as the expected table shows:
    // 0 for the count, 1 for measurement membership, 2 for a path and 3 for listing.
    EXPECT_EQ(session_->countMeasurementsInTemplate("t1"), 2);
    EXPECT_TRUE(session_->isMeasurementInTemplate("t1", "s1"));
    EXPECT_FALSE(session_->isMeasurementInTemplate("t1", "nope"));
    EXPECT_TRUE(session_->isPathExistInTemplate("t1", "s2"));
    EXPECT_EQ(session_->showMeasurementsInTemplate("t1").size(), 2u);
    session_->showMeasurementsInTemplate("t1", "s1*");

    auto queries = sent<TSQueryTemplateReq>("querySchemaTemplate");
    ASSERT_EQ(queries.size(), 6u);
    // The one-argument showMeasurementsInTemplate still sets measurement, to the empty string;
    // only the count leaves it unset.
    struct Expected {
        int32_t queryType;
        bool measurementSet;
        std::string measurement;
    } expected[] = {{0, false, ""},  {1, true, "s1"}, {1, true, "nope"},
                    {2, true, "s2"}, {3, true, ""},   {3, true, "s1*"}};
    for (size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(queries[i].name, "t1") << i;
        EXPECT_EQ(queries[i].queryType, expected[i].queryType) << i;
        EXPECT_EQ(queries[i].__isset.measurement, expected[i].measurementSet) << i;
        EXPECT_EQ(queries[i].measurement, expected[i].measurement) << i;
    }

    // Answer fields the server left unset read as their defaults.
    for (int i = 0; i < 3; ++i) {
        cluster().script(0, "querySchemaTemplate", Scripted::withStatus(200));
    }
    EXPECT_EQ(session_->countMeasurementsInTemplate("t1"), 0);
    EXPECT_FALSE(session_->isPathExistInTemplate("t1", "s1"));
    EXPECT_TRUE(session_->showMeasurementsInTemplate("t1").empty());

    // A failing status surfaces from the count as ExecutionException.
    cluster().script(0, "querySchemaTemplate", Scripted::withStatus(500, "no"));
    EXPECT_THROW(session_->countMeasurementsInTemplate("t1"), ExecutionException);
}

TEST_F(SessionSchemaTest, TimeseriesExistenceCheck) {
    // Series s0, s1 and s2 each get one row, so the pattern below matches more than one row.
    for (int m = 0; m < 3; ++m) {
        cluster().store().writeTextRow("root.sg.d", {"s" + std::to_string(m)}, 1, {"x"});
    }
    EXPECT_TRUE(session_->checkTimeseriesExists("root.sg.d.s1"));
    // Rows remain unread; the query is closed all the same (checked at tear-down).
    EXPECT_TRUE(session_->checkTimeseriesExists("root.sg.**"));
    EXPECT_FALSE(session_->checkTimeseriesExists("root.sg.d.none"));
    EXPECT_EQ(statements(), (std::vector<std::string>{"SHOW TIMESERIES root.sg.d.s1",
                                                      "SHOW TIMESERIES root.sg.**",
                                                      "SHOW TIMESERIES root.sg.d.none"}));
    EXPECT_EQ(cluster().counters().openQueries, 0);

    // text + 5 skips the first five characters, "500: ", so the server returns only the message;
    // the exception text is the status code joined to it again. Even a "does not exist" message is
    // raised here, as plain OrvexException, rather than read as false.
    for (const char* text : {"500: Path root.x does not exist", "500: boom"}) {
        cluster().script(0, "executeQueryStatementV2", Scripted::withStatus(500, text + 5));
        const std::string out = stdoutOf([&] {
            try {
                session_->checkTimeseriesExists("root.x");
                ADD_FAILURE() << "no exception";
            } catch (const ExecutionException&) {
                ADD_FAILURE() << "the class is not kept";
            } catch (const OrvexException& e) {
                EXPECT_STREQ(e.what(), text);
            }
        });
        // The failure is logged at debug level with the method's name.
        EXPECT_TRUE(contains(out, "[DEBUG] ") && contains(out, "checkTimeseriesExists")) << out;
    }

    auto closed = makeSession({cluster().url(0)});
    // An unopened session gives plain OrvexException with the not-open text.
    try {
        closed->checkTimeseriesExists("root.sg.d.s1");
        FAIL() << "no exception";
    } catch (const OrvexConnectionException&) {
        FAIL() << "raised as OrvexException";
    } catch (const OrvexException& e) {
        EXPECT_STREQ(e.what(), kNotOpen);
    }
}

TEST_F(SessionSchemaTest, TemplateExistenceCheck) {
    Template templ("t1");
    templ.addToTemplate(std::make_shared<MeasurementNode>("s1", TSDataType::INT32, kRle, kSnappy));
    session_->createSchemaTemplate(templ);
    EXPECT_TRUE(session_->checkTemplateExists("t1"));
    // The server's "... does not exist" answer means false, without a line.
    std::string out = stdoutOf([&] { EXPECT_FALSE(session_->checkTemplateExists("t2")); });
    EXPECT_FALSE(contains(out, "checkTemplateExists")) << out;
    // Template checks send SHOW NODES IN DEVICE TEMPLATE with the name appended as given.
    EXPECT_EQ(statements(), (std::vector<std::string>{"SHOW NODES IN DEVICE TEMPLATE t1",
                                                      "SHOW NODES IN DEVICE TEMPLATE t2"}));

    // Any other failure is raised as plain OrvexException with the code and message, and logged
    // with the method's name.
    cluster().script(0, "executeQueryStatementV2", Scripted::withStatus(500, "boom"));
    out = stdoutOf([&] {
        try {
            session_->checkTemplateExists("t1");
            ADD_FAILURE() << "no exception";
        } catch (const ExecutionException&) {
            ADD_FAILURE() << "the class is not kept";
        } catch (const OrvexException& e) {
            EXPECT_STREQ(e.what(), "500: boom");
        }
    });
    EXPECT_TRUE(contains(out, "[DEBUG] ") && contains(out, "checkTemplateExists")) << out;

    auto closed = makeSession({cluster().url(0)});
    // On an unopened session the template check fails with the not-open text.
    EXPECT_EQ(orvexMessage([&] { closed->checkTemplateExists("t1"); }), kNotOpen);
}

// The caller's text is one operand of the statement: dotted nodes, each plain (letters,
// digits, '_', well-formed UTF-8 outside ASCII, '*' as a pattern), the wildcard "**" or
// back-quoted. Anything else could end the statement or add to it, or hide in it (blanks,
// separators, controls and format characters outside ASCII, malformed UTF-8), and is refused
// with its reason before anything is sent.
TEST_F(SessionSchemaTest, ExistenceChecksAcceptOnlyOneOperand) {
    // Each pair holds an operand and the reason reported for it; positions count bytes from zero,
    // and a multi-byte sequence is reported at its first byte. For example, in root.sg.d1; the ';'
    // is byte 10, and in root.sg.`d1`` the opening quote at byte 8 is reported, since the doubled
    // quote inside never closes the node.
    const std::pair<std::string, std::string> refused[] = {
        {"", "empty"},
        {"root.sg.d1; DROP DATABASE root.sg", "unexpected ';' at position 10"},
        {"root.sg.d1;", "unexpected ';' at position 10"},
        {std::string("root.sg\0.d1", 11), "control character at position 7"},
        {"root.sg.d1\n", "control character at position 10"},
        {"root.sg.d1\r\nSHOW DATABASES", "control character at position 10"},
        {"root.\tsg", "control character at position 5"},
        {"root.sg\x7f", "control character at position 7"},
        {"root.sg.d1 LIMIT 1", "blank at position 10"},
        {" root.sg", "blank at position 0"},
        {"root.sg.d1/**/LIMIT/**/1", "unexpected '/' at position 10"},
        {"root.sg.d1--", "unexpected '-' at position 10"},
        {"root.sg.d1,root.sg.d2", "unexpected ',' at position 10"},
        {"root.sg.d1=1", "unexpected '=' at position 10"},
        {"root.sg.d1>0", "unexpected '>' at position 10"},
        {"root.sg.d1+", "unexpected '+' at position 10"},
        {"root.sg.tags(a)", "unexpected '(' at position 12"},
        {"root.sg.`d1`LIMIT", "unexpected 'L' at position 12"},
        {"root.sg.`d1``", "unbalanced ` at position 8"},
        {"root.sg.`d1", "unbalanced ` at position 8"},
        {"root.sg.`a\nb`", "control character at position 10"},
        {"root.sg.'d1'", "unexpected ''' at position 8"},
        {"root.sg.\"d1\"", "unexpected '\"' at position 8"},
        {"root..d1", "empty node at position 5"},
        {"root.sg.", "empty node at position 8"},
        {".root", "empty node at position 0"},
        {"root.``", "empty node at position 5"},
        {"root.a**", "'**' inside a node at position 5"},
        {"root.***", "'**' inside a node at position 5"},
        // Outside ASCII: what is invisible or reads as a blank, and malformed UTF-8.
        {"root.sg\xc2\xa0.d1", "blank U+00A0 at position 7"},
        {"root.sg\xe3\x80\x80", "blank U+3000 at position 7"},
        {"root.\xe1\x9a\x80sg", "blank U+1680 at position 5"},
        {"root.sg\xe2\x80\x80", "blank U+2000 at position 7"},
        {"root.sg\xe2\x80\x8a", "blank U+200A at position 7"},
        {"root.sg\xe2\x80\xaf", "blank U+202F at position 7"},
        {"root.sg\xe2\x81\x9f", "blank U+205F at position 7"},
        {"root.sg\xe2\x80\xa8SHOW", "separator U+2028 at position 7"},
        {"root.sg\xe2\x80\xa9", "separator U+2029 at position 7"},
        {"root.sg\xc2\x85", "control character U+0085 at position 7"},
        {"root.sg\xc2\x80", "control character U+0080 at position 7"},
        {"root.sg\xc2\x9f", "control character U+009F at position 7"},
        {"root.s\xe2\x80\x8bg", "format character U+200B at position 6"},
        {"root.sg\xe2\x80\x8f", "format character U+200F at position 7"},
        {"root.sg\xe2\x81\xa0", "format character U+2060 at position 7"},
        {"root.sg\xe2\x81\xa4", "format character U+2064 at position 7"},
        {"\xef\xbb\xbfroot.sg", "format character U+FEFF at position 0"},
        {"root.sg\xe2\x80\xaa", "format character U+202A at position 7"},
        {"root.sg\xe2\x80\xae", "format character U+202E at position 7"},
        {"root.sg\xe2\x81\xa6", "format character U+2066 at position 7"},
        {"root.sg\xe2\x81\xa9", "format character U+2069 at position 7"},
        {"root.sg\xc2\xad", "format character U+00AD at position 7"},
        {"root.sg\xf3\xa0\x80\x81", "format character U+E0001 at position 7"},
        {"root.sg\xe3\x85\xa4", "invisible character U+3164 at position 7"},
        {"root.sg.d1\xc0\xbb DROP", "invalid UTF-8 at position 10"},  // over-long ';'
        {"root.sg\xe0\x80\xbb", "invalid UTF-8 at position 7"},       // over-long ';'
        {"root.sg\xf0\x80\x80\xbb", "invalid UTF-8 at position 7"},   // over-long ';'
        {"root.sg\xed\xa0\x80", "invalid UTF-8 at position 7"},       // a surrogate
        {"root.sg\xf4\x90\x80\x80", "invalid UTF-8 at position 7"},   // beyond U+10FFFF
        {"root.sg\xf5\x80\x80\x80", "invalid UTF-8 at position 7"},
        {"root.sg\xff", "invalid UTF-8 at position 7"},
        {"root.sg\x80", "invalid UTF-8 at position 7"},      // a lone continuation byte
        {"root.sg\xe6\xb8", "invalid UTF-8 at position 7"},  // cut short at the end
        {"root.sg\xe6\xb8.d1", "invalid UTF-8 at position 7"},
        {"root.sg\xc3\xa9\xc3", "invalid UTF-8 at position 9"},
        // Back-quoted nodes refuse the same.
        {"root.`d\xc2\xa0`", "blank U+00A0 at position 7"},
        {"root.`d\xe2\x80\xa8`", "separator U+2028 at position 7"},
        {"root.`\xc2\x85`", "control character U+0085 at position 6"},
        {"root.`\xef\xbb\xbf`", "format character U+FEFF at position 6"},
        {"root.`a\xe2\x80\xae`", "format character U+202E at position 7"},
        {"root.`a\xc0\xbb`", "invalid UTF-8 at position 7"},
        {"root.`a\xe6\xb8`", "invalid UTF-8 at position 7"},
    };
    // Both checks share the same validation and differ only in the message prefix, Invalid path or
    // Invalid template name.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.first);
        const std::string pathMessage =
            orvexMessage([&] { session_->checkTimeseriesExists(c.first); });
        EXPECT_EQ(pathMessage, "Invalid path: " + c.second);
        EXPECT_EQ(orvexMessage([&] { session_->checkTemplateExists(c.first); }),
                  "Invalid template name: " + c.second);
        // The refusal never carries the caller's bytes: printable ASCII only.
        for (const char ch : pathMessage) {
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "byte " << int(static_cast<unsigned char>(ch));
        }
    }
    // No refused operand reached the server, for either check.
    EXPECT_TRUE(cluster().requests("executeQueryStatementV2").empty());

    // Also well-formed UTF-8 of names in other scripts, back-quoted too, and the first and
    // last code points of the ranges where the decoder narrows the second byte.
    const std::string accepted[] = {
        "root.sg.d1.s",
        "root.**",
        "root.*.d1.s",
        "root.sg.d*",
        "root.sg.*1*",
        "**",
        "root.sg.`d 1`",
        "root.sg.`a``b`",
        "root.sg.`d;1`",
        "root.sg.`a.b`.s",
        "root.`/**/ --,`.s1",
        "root.\xe6\xb8\xa9.s1",
        "root.sg.````",
        "root.sg.d_1.S2",
        "root.\xc3\xa9t\xc3\xa9.s1",
        "root.`\xe6\xb8\xa9 1`.s1",
        "root.sg.\xe0\xa0\x80",
        "root.sg.\xed\x9f\xbf",
        "root.sg.\xf0\x90\x80\x80",
        "root.sg.\xf4\x8f\xbf\xbd",
        "root.sg.\xc2\xa1",
        "root.sg.\xe2\x80\x90",
    };
    // Each accepted operand goes through the same call; the message is checked only for the
    // absence of an Invalid path refusal.
    for (const std::string& text : accepted) {
        SCOPED_TRACE(text);
        const std::string message = orvexMessage([&] { session_->checkTimeseriesExists(text); });
        // Only the test server's own judgement of the operand may fail the call.
        EXPECT_EQ(message.find("Invalid path"), std::string::npos) << message;
    }
    std::vector<std::string> expected;
    // Accepted operands are appended to SHOW TIMESERIES unchanged, back quotes and wildcards
    // included, and sent in order.
    for (const std::string& text : accepted) expected.push_back("SHOW TIMESERIES " + text);
    EXPECT_EQ(statements(), expected);
    // A plain template name passes validation, and the server, holding no such template, answers
    // false.
    EXPECT_FALSE(session_->checkTemplateExists("my_template"));
}

}  // namespace
