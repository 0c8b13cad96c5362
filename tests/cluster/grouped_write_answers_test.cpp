// A grouped write (several tablets or records in one request) is answered per entry, as a
// node answers it: the good entries are stored, a bad one is not, and the reply is 302 with
// one sub-status per entry. What the library makes of that answer: the session's grouped
// inserts raise the refusal's text, the batch writer loses only the refused tablet's rows.
// Writes under a set template take the template's types.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "MyStringBuffer.h"
#include "Session.h"
#include "SessionUtils.h"
#include "Tablet.h"
#include "Template.h"
#include "batch/BatchTestSupport.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/StubClient.h"

using namespace orvex::cluster;
using orvex::test::DoubleRow;
using orvex::test::noDelay;
using orvex::test::storedRows;

namespace {

// root.gw.d1.v is an INT64 series: a DOUBLE written to it is refused with this text.
const char* const kBad = "root.gw.d1";
const char* const kRefusal = "data type of root.gw.d1.v is INT64, not DOUBLE";
const std::vector<std::string> kDevices = {"root.gw.d0", kBad, "root.gw.d2"};

class GroupedWriteAnswersTest : public orvex::test::SessionClusterFixture {
protected:
    GroupedWriteAnswersTest() : SessionClusterFixture(1) {}

    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
        createBadSeries();
    }

    void createBadSeries() {
        SeriesInfo int64;
        int64.type = kInt64;
        cluster().store().createTimeseries(std::string(kBad) + ".v", int64);
    }

    void expectGoodStoredBadNot(size_t rows) {
        for (const std::string& device : kDevices) {
            EXPECT_EQ(storedRows(cluster(), device), device == kBad ? 0u : rows) << device;
        }
    }
};

// A node's answer to a grouped write whose entry `bad` alone was refused with `message`.
void expectRefusedAlone(const TSStatus& answer, size_t entries, size_t bad,
                        const std::string& message) {
    EXPECT_EQ(answer.code, kMultipleStatus);
    ASSERT_EQ(answer.subStatus.size(), entries);
    for (size_t k = 0; k < entries; ++k) {
        EXPECT_EQ(answer.subStatus[k].code, k == bad ? kTypeMismatch : kSuccess) << k;
        EXPECT_EQ(answer.subStatus[k].message, k == bad ? message : "") << k;
    }
}

// What the session's public grouped inserts raise for such an answer: a plain OrvexException
// with the refused entry's text.
void expectPlainRefusal(const std::function<void()>& write, const std::string& message) {
    try {
        write();
        ADD_FAILURE() << "no exception";
    } catch (const OrvexException& e) {
        EXPECT_EQ(typeid(e), typeid(OrvexException));
        EXPECT_EQ(e.what(), message);
    }
}

Tablet doubleTablet(const std::string& device, int64_t rows) {
    Tablet tablet(device, {{"v", TSDataType::DOUBLE}}, static_cast<size_t>(rows));
    for (int64_t t = 0; t < rows; ++t) {
        tablet.addTimestamp(static_cast<size_t>(t), t);
        tablet.addValue(0, static_cast<size_t>(t), static_cast<double>(t));
    }
    tablet.rowSize = static_cast<size_t>(rows);
    return tablet;
}

TSInsertTabletsReq tabletsRequest(int64_t sessionId, const std::vector<Tablet>& tablets) {
    TSInsertTabletsReq req;
    req.sessionId = sessionId;
    for (const Tablet& tablet : tablets) {
        req.prefixPaths.push_back(tablet.deviceId);
        req.measurementsList.push_back({tablet.schemas[0].first});
        req.typesList.push_back({tablet.schemas[0].second});
        req.valuesList.push_back(SessionUtils::getValue(tablet));
        req.timestampsList.push_back(SessionUtils::getTime(tablet));
        req.sizeList.push_back(static_cast<int32_t>(tablet.rowSize));
    }
    return req;
}

// Three records, one for each device at times 1, 2 and 3, of one measurement "v" holding
// `values`, sent through the stub's `call`.
template <class Req, class Values>
TSStatus sendThreeRecords(StubClient& client, Values values,
                          void (IClientRPCServiceClient::*call)(TSStatus&, const Req&)) {
    Req req;
    req.sessionId = client.sessionId();
    req.prefixPaths = kDevices;
    req.measurementsList = {{"v"}, {"v"}, {"v"}};
    req.valuesList = std::move(values);
    req.timestamps = {1, 2, 3};
    TSStatus answer;
    (client.stub().*call)(answer, req);
    return answer;
}

// Three tablets, the middle one of a wrong type: the other two are stored, nothing of the
// bad one, and the answer refuses it alone. Through the session, whichever place its map
// gives the bad tablet, the same holds.
TEST_F(GroupedWriteAnswersTest, ThreeTabletsOneBadStoresTheOtherTwo) {
    std::vector<Tablet> tablets;
    for (const std::string& device : kDevices) tablets.push_back(doubleTablet(device, 5));
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, kSuccess);
    TSStatus answer;
    client.stub().insertTablets(answer, tabletsRequest(client.sessionId(), tablets));
    expectRefusedAlone(answer, 3, 1, kRefusal);
    expectGoodStoredBadNot(5);
    client.logout();

    cluster().store().clear();
    createBadSeries();
    std::unordered_map<std::string, Tablet*> byDevice;
    for (Tablet& tablet : tablets) byDevice[tablet.deviceId] = &tablet;
    expectPlainRefusal([&] { session->insertTablets(byDevice, true); }, kRefusal);
    EXPECT_EQ(cluster().requests("insertTablets").size(), 2u)
        << "a refusal by sub-status is not sent again";
    expectGoodStoredBadNot(5);
}

// The batch writer over the same node: exactly the refused tablet's rows are reported lost
// and handed back; the others are stored once.
TEST_F(GroupedWriteAnswersTest, TheBatchWriterLosesExactlyTheRefusedTabletsRows) {
    constexpr int64_t kRows = 40;
    BatchWriter writer(*session, noDelay());
    for (const std::string& device : kDevices) {
        for (int64_t t = 0; t < kRows; ++t) {
            DoubleRow row(static_cast<double>(t));
            writer.add(device, t, row.names, row.types, row.values());
        }
    }
    try {
        writer.flush();
        ADD_FAILURE() << "no exception";
    } catch (const BatchWriteException& e) {
        EXPECT_EQ(e.rowsLost(), static_cast<size_t>(kRows)) << e.what();
        EXPECT_EQ(e.devices(), std::vector<std::string>{kBad});
        ASSERT_EQ(e.tablets().size(), 1u);
        EXPECT_EQ(e.tablets()[0].deviceId, kBad);
        try {
            std::rethrow_exception(e.cause());
        } catch (const BatchExecutionException& cause) {
            EXPECT_NE(std::string(cause.what()).find(kRefusal), std::string::npos)
                << cause.what();
        } catch (...) {
            ADD_FAILURE() << "the cause is no BatchExecutionException";
        }
    }
    EXPECT_EQ(cluster().requests("insertTablets").size(), 1u);
    expectGoodStoredBadNot(static_cast<size_t>(kRows));
    writer.close();
}

// Every grouped record form: three records, the middle one refused (a DOUBLE, or a text that
// is no INT64, for the INT64 series), answered per record; the others are stored.
TEST_F(GroupedWriteAnswersTest, GroupedRecordsAreAnsweredPerRecord) {
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, kSuccess);
    MyStringBuffer real;
    real.putChar(static_cast<char>(kDouble));
    real.putDouble(2.5);
    const std::string textRefusal = "value '2.5' of root.gw.d1.v does not fit type INT64";
    struct Case {
        const char* name;
        std::function<TSStatus()> write;
        std::string refusal;
    };
    const Case cases[] = {
        {"records",
         [&] {
             return sendThreeRecords(client, std::vector<std::string>(3, real.str),
                                     &IClientRPCServiceClient::insertRecords);
         },
         kRefusal},
        {"text records",
         [&] {
             return sendThreeRecords(
                 client, std::vector<std::vector<std::string>>{{"1.5"}, {"2.5"}, {"3.5"}},
                 &IClientRPCServiceClient::insertStringRecords);
         },
         textRefusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cluster().store().clear();
        createBadSeries();
        expectRefusedAlone(c.write(), 3, 1, c.refusal);
        expectGoodStoredBadNot(1);
    }
    client.logout();

    // The same through the session.
    const std::vector<int64_t> times = {1, 2, 3};
    const std::vector<std::vector<std::string>> measurements(3, {"v"});
    double values[] = {1.5, 2.5, 3.5};
    const std::vector<std::vector<TSDataType::TSDataType>> types(3, {TSDataType::DOUBLE});
    const std::vector<std::vector<char*>> typed = {{reinterpret_cast<char*>(&values[0])},
                                                   {reinterpret_cast<char*>(&values[1])},
                                                   {reinterpret_cast<char*>(&values[2])}};
    cluster().store().clear();
    createBadSeries();
    expectPlainRefusal([&] { session->insertRecords(kDevices, times, measurements, types, typed); },
                       kRefusal);
    expectGoodStoredBadNot(1);
    cluster().store().clear();
    createBadSeries();
    expectPlainRefusal(
        [&] {
            session->insertRecords(kDevices, times, measurements, {{"1.5"}, {"2.5"}, {"3.5"}});
        },
        textRefusal);
    expectGoodStoredBadNot(1);
}

// The records of one device, as text and typed: the bad record (the middle time) is left
// out, the others are stored.
TEST_F(GroupedWriteAnswersTest, RecordsOfOneDeviceAreAnsweredPerRecord) {
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, kSuccess);
    TSInsertStringRecordsOfOneDeviceReq text;
    text.sessionId = client.sessionId();
    text.prefixPath = kBad;
    text.timestamps = {1, 2, 3};
    text.measurementsList = {{"v"}, {"v"}, {"v"}};
    text.valuesList = {{"7"}, {"abc"}, {"9"}};
    TSStatus answer;
    client.stub().insertStringRecordsOfOneDevice(answer, text);
    expectRefusedAlone(answer, 3, 1, "value 'abc' of root.gw.d1.v does not fit type INT64");
    EXPECT_EQ(storedRows(cluster(), kBad), 2u);
    client.logout();

    std::vector<int64_t> times = {4, 5, 6};
    std::vector<std::vector<std::string>> measurements(3, {"v"});
    int64_t good = 10;
    double bad = 0.5;
    std::vector<std::vector<TSDataType::TSDataType>> types = {
        {TSDataType::INT64}, {TSDataType::DOUBLE}, {TSDataType::INT64}};
    std::vector<std::vector<char*>> values = {{reinterpret_cast<char*>(&good)},
                                              {reinterpret_cast<char*>(&bad)},
                                              {reinterpret_cast<char*>(&good)}};
    try {
        session->insertRecordsOfOneDevice(kBad, times, measurements, types, values, true);
        ADD_FAILURE() << "no exception";
    } catch (const BatchExecutionException& e) {
        ASSERT_EQ(e.statusList.size(), 3u);
        EXPECT_EQ(e.statusList[0].code, kSuccess);
        EXPECT_EQ(e.statusList[1].code, kTypeMismatch);
        EXPECT_EQ(e.statusList[2].code, kSuccess);
        EXPECT_STREQ(e.what(), kRefusal);
    }
    EXPECT_EQ(storedRows(cluster(), kBad), 4u);
}

// Writes below a path a template is set on take the template's types: text becomes the
// template's type, a value that does not parse as it, or a typed value of another type, is
// refused; a device elsewhere is free.
TEST_F(GroupedWriteAnswersTest, WritesUnderASetTemplateTakeItsTypes) {
    Template templ("tp");
    templ.addToTemplate(std::make_shared<MeasurementNode>(
        "f", TSDataType::FLOAT, TSEncoding::PLAIN, CompressionType::UNCOMPRESSED));
    templ.addToTemplate(std::make_shared<MeasurementNode>(
        "n", TSDataType::INT32, TSEncoding::PLAIN, CompressionType::UNCOMPRESSED));
    session->createSchemaTemplate(templ);
    session->setSchemaTemplate("tp", "root.tp");

    session->insertRecord("root.tp.d", 1, {"f", "n", "other"}, {"1.5", "7", "1.5"});
    session->insertRecord("root.tp.a.b", 1, {"f"}, {"2.5"});
    session->insertRecord("root.free.d", 1, {"f"}, {"1.5"});
    auto typeOf = [&](const std::string& path) -> std::string {
        const ResultSet rs = cluster().store().showTimeseries(path);
        return rs.rows.size() == 1 ? rs.rows[0][3].s : "<" + std::to_string(rs.rows.size()) + ">";
    };
    EXPECT_EQ(typeOf("root.tp.d.f"), "FLOAT");
    EXPECT_EQ(typeOf("root.tp.d.n"), "INT32");
    EXPECT_EQ(typeOf("root.tp.d.other"), "TEXT") << "not in the template";
    EXPECT_EQ(typeOf("root.tp.a.b.f"), "FLOAT") << "a device further below";
    EXPECT_EQ(typeOf("root.free.d.f"), "TEXT") << "no template set above";
    const ResultSet stored = cluster().store().selectDevice("root.tp.d", {});
    ASSERT_EQ(stored.rows.size(), 1u);
    EXPECT_EQ(stored.rows[0][0].type, kFloat);
    EXPECT_FLOAT_EQ(static_cast<float>(stored.rows[0][0].d), 1.5f);

    struct Case {
        const char* name;
        std::function<void()> write;
        std::string message;
    };
    float real = 3.5f;
    double wide = 3.5;
    const Case refused[] = {
        {"a text that is no FLOAT",
         [&] { session->insertRecord("root.tp.e", 2, {"f"}, {"abc"}); },
         "507: value 'abc' of root.tp.e.f does not fit type FLOAT"},
        {"a DOUBLE for the template's FLOAT",
         [&] {
             session->insertRecord("root.tp.e", 2, {"f"}, {TSDataType::DOUBLE},
                                   {reinterpret_cast<char*>(&wide)});
         },
         "507: data type of root.tp.e.f is FLOAT, not DOUBLE"},
    };
    for (const Case& c : refused) {
        try {
            c.write();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const ExecutionException& e) {
            EXPECT_EQ(e.status.code, kTypeMismatch) << c.name;
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
    EXPECT_EQ(storedRows(cluster(), "root.tp.e"), 0u);
    // A typed FLOAT fits.
    session->insertRecord("root.tp.e", 2, {"f"}, {TSDataType::FLOAT},
                          {reinterpret_cast<char*>(&real)});
    EXPECT_EQ(typeOf("root.tp.e.f"), "FLOAT");
}

}  // namespace
