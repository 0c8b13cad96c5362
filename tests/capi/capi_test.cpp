// Runs the C test cases (tests/capi/*.c, plain C against orvex_c.h) against a fresh loopback
// cluster each, and tests the one translation of exceptions into status codes.

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "RedirectException.h"
#include "capi/Frame.h"
#include "capi/capi_harness.h"
#include "client_types.h"
#include "connection/Sleep.h"
#include "orvex_c.h"
#include "support/ClusterFixture.h"

const capi_env* capi = nullptr;

namespace {

using orvex::cluster::ResultSet;
using orvex::cluster::Scripted;
using orvex::cluster::TestCluster;
using orvex::cluster::Value;

TestCluster* current = nullptr;
// Requests before this position were "cleared". The history itself is kept, because it is
// where a discovery connection shows itself: a clear that fell between its statement and
// its fetch or close would otherwise make those count as the test's.
size_t countedFrom = 0;

// Node discovery runs "SHOW AVAILABLE URLS" on connections of its own, from a thread of its
// own, at times of its own: calls on those connections are not the test's and not counted.
int requestCount(const char* op) {
    const std::vector<orvex::cluster::RequestRecord> all = current->requests();
    std::set<int64_t> discovery;
    for (const auto& r : all) {
        const auto* statement = r.as<TSExecuteStatementReq>();
        if (statement != nullptr && statement->statement == "SHOW AVAILABLE URLS") {
            discovery.insert(r.connection);
        }
    }
    // Counting everything means counting what the caller's calls sent: a login or a session's
    // housekeeping that the node supplier's thread may start at any moment is left out.
    static const std::set<std::string> housekeeping = {"openSession", "requestStatementId",
                                                       "setTimeZone", "closeSession"};
    int n = 0;
    for (size_t i = countedFrom; i < all.size(); ++i) {
        const auto& r = all[i];
        if (discovery.count(r.connection) != 0) continue;
        if (*op == '\0' ? housekeeping.count(r.op) == 0 : r.op == op) ++n;
    }
    return n;
}
void clearRequests() { countedFrom = current->requests().size(); }
void scriptStatus(const char* op, int code, const char* message) {
    current->script(0, op, Scripted::withStatus(code, message));
}
void scriptDelay(const char* op, int ms) { current->script(0, op, Scripted::delay(ms)); }
void scriptDateRow(int32_t yyyymmdd) {
    ResultSet rows;
    rows.addColumn("root.sg.d.day", orvex::cluster::kDate);
    rows.times.push_back(1);
    rows.rows.push_back({Value::integer(orvex::cluster::kDate, yyyymmdd)});
    current->script(0, "executeQueryStatementV2", Scripted::answerRows(rows));
}
const char* lastCreateTimeseries() {
    static std::string text;
    text.clear();
    for (const auto& r : current->requests("createTimeseries")) {
        if (const auto* req = r.as<TSCreateTimeseriesReq>()) {
            std::ostringstream out;
            req->printTo(out);
            text = out.str();
        }
    }
    return text.c_str();
}
void check(int ok, const char* what, const char* file, int line) {
    if (!ok) ADD_FAILURE_AT(file, line) << "C check failed: " << what;
}

class CApiTest : public orvex::cluster::ClusterFixture {
protected:
    void SetUp() override {
        ClusterFixture::SetUp();
        // Waits between connection retries take no time.
        orvex::setSleepHookForTesting([](int64_t) {});
        current = &cluster();
        countedFrom = 0;
        env_.host = "127.0.0.1";
        env_.port = cluster().port(0);
        env_.refused_port = refusing_.port();
        env_.request_count = requestCount;
        env_.clear_requests = clearRequests;
        env_.script_status = scriptStatus;
        env_.script_date_row = scriptDateRow;
        env_.script_delay = scriptDelay;
        env_.last_create_timeseries = lastCreateTimeseries;
        env_.capture_stderr = [] { testing::internal::CaptureStderr(); };
        env_.captured_stderr = [] {
            static std::string text;
            text = testing::internal::GetCapturedStderr();
            return text.c_str();
        };
        env_.check = check;
        capi = &env_;
    }
    void TearDown() override {
        orvex::setSleepHookForTesting(nullptr);
        capi = nullptr;
        current = nullptr;
        ClusterFixture::TearDown();
    }

    capi_env env_{};
    orvex::cluster::RefusingPort refusing_;
};

#define C_CASE(name) \
    TEST_F(CApiTest, name) { capi_##name(); }

C_CASE(last_error_threads)
C_CASE(destroy_null)
C_CASE(session_lifecycle)
C_CASE(session_settings)
C_CASE(session_schema)
C_CASE(typed_record_round_trip)
C_CASE(record_counts)
C_CASE(typed_value_pointers)
C_CASE(text_records)
C_CASE(tablet_inserts)
C_CASE(tablet_nulls_and_dates)
C_CASE(query_out_parameter)
C_CASE(dataset_iteration)
C_CASE(row_getters)
C_CASE(date_rows)
C_CASE(table_session)
C_CASE(tablet_functions)
C_CASE(library)
C_CASE(request_timeout)
C_CASE(operation_timeout)
C_CASE(batch_writer_tree)
C_CASE(batch_writer_table)
C_CASE(batch_writer_options)
C_CASE(messages)

// ---- The translation of exceptions into status codes ----

struct NotStd {};

template <class E>
std::function<void()> raise(E e) {
    return [e] { throw e; };
}

// A writer's failure as the writer raises it: two rows lost through `cause`.
template <class E>
BatchWriteException writerFailure(E cause) {
    BatchWriteFailure failure;
    failure.message = cause.what();
    failure.rows = 2;
    failure.cause = std::make_exception_ptr(cause);
    return BatchWriteException(failure);
}

TEST(CApiStatusTest, EveryExceptionClassHasItsCodeAndText) {
    const DateTimeParseException dateError("bad date", "0999-01-01", 0);
    struct Case {
        std::function<void()> raise;
        int64_t code;
        std::string text;
    };
    const Case cases[] = {
        {raise(OrvexConnectionException("down")), -1, "down"},
        {raise(ExecutionException("exec")), -2, "exec"},
        {raise(StatementExecutionException("stmt")), -2, "stmt"},
        {raise(BatchExecutionException("batch")), -2, "batch"},
        {raise(std::out_of_range("range")), -3, "range"},
        {raise(std::invalid_argument("arg")), -3, "arg"},
        {raise(OrvexException("plain")), -99, "plain"},
        {raise(UnSupportedDataTypeException("unsupported")), -99, "unsupported"},
        {raise(SchemaNotFoundException("schema")), -99, "schema"},
        {raise(dateError), -99, dateError.what()},
        {raise(RedirectException("moved", std::vector<Endpoint>{})), -99, "moved"},
        {raise(std::length_error("length")), -99, "length"},
        {raise(std::logic_error("logic")), -99, "logic"},
        {raise(std::runtime_error("runtime")), -99, "runtime"},
        {raise(std::bad_alloc()), -99, "std::bad_alloc"},
        {raise(NotStd{}), -99, "non-standard exception"},
        // A writer's failure takes its cause's code and keeps its own text.
        {raise(writerFailure(OrvexConnectionException("down"))), -1,
         "BatchWriter: 2 rows were not stored: down"},
        {raise(writerFailure(ExecutionException("exec"))), -2,
         "BatchWriter: 2 rows were not stored: exec"},
        {raise(writerFailure(OrvexException("plain"))), -99,
         "BatchWriter: 2 rows were not stored: plain"},
    };
    for (const Case& c : cases) {
        const int64_t code = orvex::capi::guarded([&]() -> int64_t {
            c.raise();
            return 0;
        });
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(std::string(ts_get_last_error()), c.text);
    }
}

}  // namespace
