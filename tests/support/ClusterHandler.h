#ifndef ORVEX_TEST_CLUSTER_HANDLER_H
#define ORVEX_TEST_CLUSTER_HANDLER_H

// The service implementation behind one TCP connection of a test node. It keeps that
// connection's login and answers every call in one place per operation: log the request,
// apply the node's script, check the session id, then serve it from the shared store.
// Operations a client library has no use for answer with the empty defaults.

#include <memory>
#include <optional>
#include <string>

#include <thrift/TProcessor.h>

#include "IClientRPCService.h"
#include "support/ClusterState.h"

namespace orvex {
namespace cluster {

class ClusterHandler : public IClientRPCServiceNull {
public:
    ClusterHandler(std::shared_ptr<ClusterState> state, size_t node,
                   std::shared_ptr<apache::thrift::transport::TTransport> socket);
    ~ClusterHandler() override;

    void openSession(TSOpenSessionResp& r, const TSOpenSessionReq& req) override;
    void closeSession(TSStatus& r, const TSCloseSessionReq& req) override;
    int64_t requestStatementId(const int64_t sessionId) override;
    void getTimeZone(TSGetTimeZoneResp& r, const int64_t sessionId) override;
    void setTimeZone(TSStatus& r, const TSSetTimeZoneReq& req) override;
    void getProperties(ServerProperties& r) override;
    void testConnectionEmptyRPC(TSStatus& r) override;

    void executeQueryStatementV2(TSExecuteStatementResp& r,
                                 const TSExecuteStatementReq& req) override;
    void executeUpdateStatementV2(TSExecuteStatementResp& r,
                                  const TSExecuteStatementReq& req) override;
    void executeStatementV2(TSExecuteStatementResp& r, const TSExecuteStatementReq& req) override;
    void executeStatement(TSExecuteStatementResp& r, const TSExecuteStatementReq& req) override;
    void executeQueryStatement(TSExecuteStatementResp& r,
                               const TSExecuteStatementReq& req) override;
    void executeUpdateStatement(TSExecuteStatementResp& r,
                                const TSExecuteStatementReq& req) override;
    void executeRawDataQueryV2(TSExecuteStatementResp& r, const TSRawDataQueryReq& req) override;
    void executeRawDataQuery(TSExecuteStatementResp& r, const TSRawDataQueryReq& req) override;
    void executeLastDataQueryV2(TSExecuteStatementResp& r, const TSLastDataQueryReq& req) override;
    void executeLastDataQuery(TSExecuteStatementResp& r, const TSLastDataQueryReq& req) override;
    void fetchResultsV2(TSFetchResultsResp& r, const TSFetchResultsReq& req) override;
    void fetchResults(TSFetchResultsResp& r, const TSFetchResultsReq& req) override;
    void closeOperation(TSStatus& r, const TSCloseOperationReq& req) override;
    void cancelOperation(TSStatus& r, const TSCancelOperationReq& req) override;

    void setStorageGroup(TSStatus& r, const int64_t sessionId,
                         const std::string& storageGroup) override;
    void deleteStorageGroups(TSStatus& r, const int64_t sessionId,
                             const std::vector<std::string>& storageGroup) override;
    void createTimeseries(TSStatus& r, const TSCreateTimeseriesReq& req) override;
    void createAlignedTimeseries(TSStatus& r, const TSCreateAlignedTimeseriesReq& req) override;
    void createMultiTimeseries(TSStatus& r, const TSCreateMultiTimeseriesReq& req) override;
    void deleteTimeseries(TSStatus& r, const int64_t sessionId,
                          const std::vector<std::string>& path) override;
    void deleteData(TSStatus& r, const TSDeleteDataReq& req) override;

    void insertRecord(TSStatus& r, const TSInsertRecordReq& req) override;
    void insertStringRecord(TSStatus& r, const TSInsertStringRecordReq& req) override;
    void insertTablet(TSStatus& r, const TSInsertTabletReq& req) override;
    void insertTablets(TSStatus& r, const TSInsertTabletsReq& req) override;
    void insertRecords(TSStatus& r, const TSInsertRecordsReq& req) override;
    void insertRecordsOfOneDevice(TSStatus& r, const TSInsertRecordsOfOneDeviceReq& req) override;
    void insertStringRecordsOfOneDevice(TSStatus& r,
                                        const TSInsertStringRecordsOfOneDeviceReq& req) override;
    void insertStringRecords(TSStatus& r, const TSInsertStringRecordsReq& req) override;
    void testInsertTablet(TSStatus& r, const TSInsertTabletReq& req) override;
    void testInsertTablets(TSStatus& r, const TSInsertTabletsReq& req) override;
    void testInsertRecord(TSStatus& r, const TSInsertRecordReq& req) override;
    void testInsertStringRecord(TSStatus& r, const TSInsertStringRecordReq& req) override;
    void testInsertRecords(TSStatus& r, const TSInsertRecordsReq& req) override;
    void testInsertRecordsOfOneDevice(TSStatus& r,
                                      const TSInsertRecordsOfOneDeviceReq& req) override;
    void testInsertStringRecords(TSStatus& r, const TSInsertStringRecordsReq& req) override;

    void createSchemaTemplate(TSStatus& r, const TSCreateSchemaTemplateReq& req) override;
    void appendSchemaTemplate(TSStatus& r, const TSAppendSchemaTemplateReq& req) override;
    void pruneSchemaTemplate(TSStatus& r, const TSPruneSchemaTemplateReq& req) override;
    void querySchemaTemplate(TSQueryTemplateResp& r, const TSQueryTemplateReq& req) override;
    void setSchemaTemplate(TSStatus& r, const TSSetSchemaTemplateReq& req) override;
    void unsetSchemaTemplate(TSStatus& r, const TSUnsetSchemaTemplateReq& req) override;
    void dropSchemaTemplate(TSStatus& r, const TSDropSchemaTemplateReq& req) override;

private:
    struct Entry {
        std::optional<TSStatus> answer;  // a scripted or refusing status: reply with it
        bool oldProtocol = false;
        int protocolVersion = 0;                // reported with oldProtocol
        std::string database;                   // named with a scripted statement status
        std::shared_ptr<const ResultSet> rows;  // a scripted query answer
        std::optional<TSStatus> rowsStatus;     // ... under this status instead of success
        std::optional<TEndPoint> redirectNode;  // added to a passing reply
        std::optional<size_t> refusedAt;        // RefuseOne: the entry not stored ...
        TSStatus refusal;                       // ... and its sub-status
    };
    template <class Req>
    Entry enter(const char* op, int64_t sessionId, const Req& req, bool needsSession = true);
    void dropConnection();
    void sendTruncatedReply(const char* op);

    void runStatement(const char* op, TSExecuteStatementResp& r, const TSExecuteStatementReq& req);
    void answerQuery(TSExecuteStatementResp& r, std::shared_ptr<const ResultSet> rs, int fetchSize);
    // answerQuery with a scripted answer's rows, under its status when it names one.
    void answerScriptedRows(TSExecuteStatementResp& r, const Entry& e, int fetchSize);
    void fetch(const char* op, TSFetchResultsResp& r, const TSFetchResultsReq& req);
    // Logs and scripts a query call, then answers it with the rows `produce` returns (a
    // StoreError it raises becomes the status).
    template <class Req, class Produce>
    void serveQuery(const char* op, TSExecuteStatementResp& r, const Req& req, Produce&& produce);
    void rawDataQuery(const char* op, TSExecuteStatementResp& r, const TSRawDataQueryReq& req);
    void lastDataQuery(const char* op, TSExecuteStatementResp& r, const TSLastDataQueryReq& req);
    std::string qualifiedTable(const std::string& table) const;
    TSStatus redirectFor(
        const std::string& deviceKey) const;  // 200, with a node when led elsewhere
    TSStatus multiDeviceStatus(const std::vector<std::string>& deviceKeys) const;
    void storeTablet(const TSInsertTabletReq& req, TSStatus& r);
    // Stores the `n` entries of a grouped write one by one, each whole or not at all: an
    // entry the store refuses, or the script's RefuseOne names, is left out and the others
    // are stored. Empty when every entry was stored; otherwise the reply a node gives, 302
    // with one sub-status per entry (200 for a stored one, the refusal for the others).
    template <class StoreOne>
    std::optional<TSStatus> storeEach(const Entry& e, size_t n, StoreOne&& storeOne);
    // Logs and scripts the call, then runs `body` against the store: success unless it
    // raises a StoreError, whose code and text become the status.
    template <class Req, class Write>
    void write(const char* op, TSStatus& r, const Req& req, Write&& body);
    // write() whose body also sees the call's script entry.
    template <class Req, class Write>
    void writeWithEntry(const char* op, TSStatus& r, const Req& req, Write&& body);
    template <class Req, class Write>
    void write(const char* op, TSStatus& r, int64_t sessionId, const Req& logged, Write&& body);
    template <class Req, class Write>
    void writeWithEntry(const char* op, TSStatus& r, int64_t sessionId, const Req& logged,
                        Write&& body);

    std::shared_ptr<ClusterState> state_;
    size_t node_;
    std::shared_ptr<apache::thrift::transport::TTransport> socket_;
    int64_t connection_;
    int64_t sessionId_ = 0;
    bool loggedIn_ = false;
    std::string database_;
    std::string dialect_ = "tree";
    std::string timeZone_;
};

class ClusterHandlerFactory : public IClientRPCServiceIfFactory {
public:
    ClusterHandlerFactory(std::shared_ptr<ClusterState> state, size_t node)
        : state_(std::move(state)), node_(node) {}
    IClientRPCServiceIf* getHandler(const apache::thrift::TConnectionInfo& info) override;
    void releaseHandler(IClientRPCServiceIf* handler) override;

private:
    std::shared_ptr<ClusterState> state_;
    size_t node_;
};

}  // namespace cluster
}  // namespace orvex

#endif
