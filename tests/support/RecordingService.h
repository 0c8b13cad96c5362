/*
 * Stands in for the server side of the client RPC interface in tests. Each override does nothing
 * but pass its own name to a private record step, which appends the name to the public calls list
 * and then throws if failWith is non-empty. Tests set failWith or statementId before driving the
 * service, then read calls to see which operations ran and in what order. Recording happens before
 * the throw, so a failing operation still shows up in calls. The _return structs are never
 * touched, so a caller gets back whatever the struct held before the call.
 */
#ifndef ORVEX_TESTS_RECORDING_SERVICE_H
#define ORVEX_TESTS_RECORDING_SERVICE_H

#include <stdexcept>
#include <string>
#include <vector>

#include "IClientRPCService.h"

// Every operation here leaves its arguments unread by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace orvex {
namespace test {

// A service implementation that records the name of every operation it runs and leaves the
// results at their defaults (requestStatementId returns `statementId`). With `failWith`
// set, every operation raises std::runtime_error with that text instead.
class RecordingService : public IClientRPCServiceIf {
public:
    // Each entry comes from __func__, so it is the unqualified method name, e.g. "insertTablet".
    // Entries pile up across calls and nothing here clears them.
    std::vector<std::string> calls;
    // Empty means every operation succeeds. Any non-empty text makes each later operation throw
    // std::runtime_error carrying exactly this text, after the call has been recorded.
    std::string failWith;
    // Only requestStatementId reads this value. It is returned as is, and not at all when failWith
    // makes that call throw.
    int64_t statementId = 0;

    // Like every void operation below, this leaves _return as the caller passed it, so a
    // default-constructed response comes back with its defaults.
    void executeQueryStatementV2(TSExecuteStatementResp& _return,
                                 const TSExecuteStatementReq& req) override {
        record(__func__);
    }
    void executeUpdateStatementV2(TSExecuteStatementResp& _return,
                                  const TSExecuteStatementReq& req) override {
        record(__func__);
    }
    void executeStatementV2(TSExecuteStatementResp& _return,
                            const TSExecuteStatementReq& req) override {
        record(__func__);
    }
    // The V2 query operations are recorded under their V2 names, so they never share an entry with
    // the older operations of similar name further down.
    void executeRawDataQueryV2(TSExecuteStatementResp& _return,
                               const TSRawDataQueryReq& req) override {
        record(__func__);
    }
    void executeLastDataQueryV2(TSExecuteStatementResp& _return,
                                const TSLastDataQueryReq& req) override {
        record(__func__);
    }
    // Neither the prefix path nor the device in the request is looked at. Only the operation name
    // reaches calls.
    void executeFastLastDataQueryForOnePrefixPath(
        TSExecuteStatementResp& _return,
        const TSFastLastDataQueryForOnePrefixPathReq& req) override {
        record(__func__);
    }
    void executeFastLastDataQueryForOneDeviceV2(
        TSExecuteStatementResp& _return, const TSFastLastDataQueryForOneDeviceReq& req) override {
        record(__func__);
    }
    void executeAggregationQueryV2(TSExecuteStatementResp& _return,
                                   const TSAggregationQueryReq& req) override {
        record(__func__);
    }
    // Recorded as "fetchResultsV2", which is distinct from "fetchResults" below, so the two fetch
    // variants can be told apart in calls.
    void fetchResultsV2(TSFetchResultsResp& _return, const TSFetchResultsReq& req) override {
        record(__func__);
    }
    void openSession(TSOpenSessionResp& _return, const TSOpenSessionReq& req) override {
        record(__func__);
    }
    // Teardown operations also throw when failWith is set, so a failing close can be scripted the
    // same way as a failing query.
    void closeSession(::TSStatus& _return, const TSCloseSessionReq& req) override {
        record(__func__);
    }
    void executeStatement(TSExecuteStatementResp& _return,
                          const TSExecuteStatementReq& req) override {
        record(__func__);
    }
    void executeBatchStatement(::TSStatus& _return,
                               const TSExecuteBatchStatementReq& req) override {
        record(__func__);
    }
    void executeQueryStatement(TSExecuteStatementResp& _return,
                               const TSExecuteStatementReq& req) override {
        record(__func__);
    }
    void executeUpdateStatement(TSExecuteStatementResp& _return,
                                const TSExecuteStatementReq& req) override {
        record(__func__);
    }
    void fetchResults(TSFetchResultsResp& _return, const TSFetchResultsReq& req) override {
        record(__func__);
    }
    void fetchMetadata(TSFetchMetadataResp& _return, const TSFetchMetadataReq& req) override {
        record(__func__);
    }
    void cancelOperation(::TSStatus& _return, const TSCancelOperationReq& req) override {
        record(__func__);
    }
    void closeOperation(::TSStatus& _return, const TSCloseOperationReq& req) override {
        record(__func__);
    }
    // Prepared-statement operations keep no prepared state: a later executePreparedStatement is
    // recorded whether or not a prepare came first.
    void prepareStatement(TSPrepareResp& _return, const TSPrepareReq& req) override {
        record(__func__);
    }
    void executePreparedStatement(TSExecuteStatementResp& _return,
                                  const TSExecutePreparedReq& req) override {
        record(__func__);
    }
    void deallocatePreparedStatement(::TSStatus& _return,
                                     const TSDeallocatePreparedReq& req) override {
        record(__func__);
    }
    // Takes a bare sessionId rather than a request struct. Like every argument here, it is
    // ignored.
    void getTimeZone(TSGetTimeZoneResp& _return, const int64_t sessionId) override {
        record(__func__);
    }
    void setTimeZone(::TSStatus& _return, const TSSetTimeZoneReq& req) override {
        record(__func__);
    }
    // Has no request argument at all. The output struct is left untouched, as everywhere else.
    void getProperties(ServerProperties& _return) override { record(__func__); }
    void setStorageGroup(::TSStatus& _return, const int64_t sessionId,
                         const std::string& storageGroup) override {
        record(__func__);
    }
    void createTimeseries(::TSStatus& _return, const TSCreateTimeseriesReq& req) override {
        record(__func__);
    }
    void createAlignedTimeseries(::TSStatus& _return,
                                 const TSCreateAlignedTimeseriesReq& req) override {
        record(__func__);
    }
    void createMultiTimeseries(::TSStatus& _return,
                               const TSCreateMultiTimeseriesReq& req) override {
        record(__func__);
    }
    void deleteTimeseries(::TSStatus& _return, const int64_t sessionId,
                          const std::vector<std::string>& path) override {
        record(__func__);
    }
    void deleteStorageGroups(::TSStatus& _return, const int64_t sessionId,
                             const std::vector<std::string>& storageGroup) override {
        record(__func__);
    }
    // Insert operations store no rows. Only the operation name is kept, so a test can check which
    // insert path a client chose but not what it sent.
    void insertRecord(::TSStatus& _return, const TSInsertRecordReq& req) override {
        record(__func__);
    }
    void insertStringRecord(::TSStatus& _return, const TSInsertStringRecordReq& req) override {
        record(__func__);
    }
    void insertTablet(::TSStatus& _return, const TSInsertTabletReq& req) override {
        record(__func__);
    }
    void insertTablets(::TSStatus& _return, const TSInsertTabletsReq& req) override {
        record(__func__);
    }
    void insertRecords(::TSStatus& _return, const TSInsertRecordsReq& req) override {
        record(__func__);
    }
    void insertRecordsOfOneDevice(::TSStatus& _return,
                                  const TSInsertRecordsOfOneDeviceReq& req) override {
        record(__func__);
    }
    void insertStringRecordsOfOneDevice(::TSStatus& _return,
                                        const TSInsertStringRecordsOfOneDeviceReq& req) override {
        record(__func__);
    }
    void insertStringRecords(::TSStatus& _return, const TSInsertStringRecordsReq& req) override {
        record(__func__);
    }
    // The test* insert variants are recorded under their own names, separate from the matching
    // insert operations above.
    void testInsertTablet(::TSStatus& _return, const TSInsertTabletReq& req) override {
        record(__func__);
    }
    void testInsertTablets(::TSStatus& _return, const TSInsertTabletsReq& req) override {
        record(__func__);
    }
    void testInsertRecord(::TSStatus& _return, const TSInsertRecordReq& req) override {
        record(__func__);
    }
    void testInsertStringRecord(::TSStatus& _return, const TSInsertStringRecordReq& req) override {
        record(__func__);
    }
    void testInsertRecords(::TSStatus& _return, const TSInsertRecordsReq& req) override {
        record(__func__);
    }
    void testInsertRecordsOfOneDevice(::TSStatus& _return,
                                      const TSInsertRecordsOfOneDeviceReq& req) override {
        record(__func__);
    }
    void testInsertStringRecords(::TSStatus& _return,
                                 const TSInsertStringRecordsReq& req) override {
        record(__func__);
    }
    // Nothing is deleted, since nothing was stored. The call only adds "deleteData" to calls.
    void deleteData(::TSStatus& _return, const TSDeleteDataReq& req) override { record(__func__); }
    void executeRawDataQuery(TSExecuteStatementResp& _return,
                             const TSRawDataQueryReq& req) override {
        record(__func__);
    }
    void executeLastDataQuery(TSExecuteStatementResp& _return,
                              const TSLastDataQueryReq& req) override {
        record(__func__);
    }
    void executeAggregationQuery(TSExecuteStatementResp& _return,
                                 const TSAggregationQueryReq& req) override {
        record(__func__);
    }
    // The only operation with a return value. With failWith empty it returns statementId, e.g. 7
    // after a test sets statementId = 7. With failWith set, the throw inside record comes first
    // and nothing is returned.
    int64_t requestStatementId(const int64_t sessionId) override {
        record(__func__);
        return statementId;
    }
    // Schema template operations keep no templates between calls, so create, append, query and
    // drop are independent of one another.
    void createSchemaTemplate(::TSStatus& _return, const TSCreateSchemaTemplateReq& req) override {
        record(__func__);
    }
    void appendSchemaTemplate(::TSStatus& _return, const TSAppendSchemaTemplateReq& req) override {
        record(__func__);
    }
    void pruneSchemaTemplate(::TSStatus& _return, const TSPruneSchemaTemplateReq& req) override {
        record(__func__);
    }
    void querySchemaTemplate(TSQueryTemplateResp& _return, const TSQueryTemplateReq& req) override {
        record(__func__);
    }
    // Takes no request, only the output struct, which stays untouched.
    void showConfigurationTemplate(::TShowConfigurationTemplateResp& _return) override {
        record(__func__);
    }
    void showConfiguration(::TShowConfigurationResp& _return, const int32_t nodeId) override {
        record(__func__);
    }
    void setSchemaTemplate(::TSStatus& _return, const TSSetSchemaTemplateReq& req) override {
        record(__func__);
    }
    void unsetSchemaTemplate(::TSStatus& _return, const TSUnsetSchemaTemplateReq& req) override {
        record(__func__);
    }
    void dropSchemaTemplate(::TSStatus& _return, const TSDropSchemaTemplateReq& req) override {
        record(__func__);
    }
    void createTimeseriesUsingSchemaTemplate(
        ::TSStatus& _return, const TCreateTimeseriesUsingSchemaTemplateReq& req) override {
        record(__func__);
    }
    void handshake(::TSStatus& _return, const TSyncIdentityInfo& info) override {
        record(__func__);
    }
    // The buffer contents are ignored, whatever their size.
    void sendPipeData(::TSStatus& _return, const std::string& buff) override { record(__func__); }
    void sendFile(::TSStatus& _return, const TSyncTransportMetaInfo& metaInfo,
                  const std::string& buff) override {
        record(__func__);
    }
    void pipeTransfer(TPipeTransferResp& _return, const TPipeTransferReq& req) override {
        record(__func__);
    }
    void pipeSubscribe(TPipeSubscribeResp& _return, const TPipeSubscribeReq& req) override {
        record(__func__);
    }
    // These last three operations take no request. Like the rest, they record and, when failWith
    // is set, throw.
    void getBackupConfiguration(TSBackupConfigurationResp& _return) override { record(__func__); }
    void fetchAllConnectionsInfo(TSConnectionInfoResp& _return) override { record(__func__); }
    void testConnectionEmptyRPC(::TSStatus& _return) override { record(__func__); }

private:
    // Shared by every override. Appending before the check makes calls include the operation that
    // failed: with failWith = "down", one insertTablet call leaves calls == {"insertTablet"} and
    // throws runtime_error("down").
    void record(const char* operation) {
        calls.emplace_back(operation);
        // Checked on each call rather than once, so setting or clearing failWith between calls
        // switches the later operations between succeeding and failing.
        if (!failWith.empty()) {
            throw std::runtime_error(failWith);
        }
    }
};

}  // namespace test
}  // namespace orvex

#pragma GCC diagnostic pop

#endif  // ORVEX_TESTS_RECORDING_SERVICE_H
