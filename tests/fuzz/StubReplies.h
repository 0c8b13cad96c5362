/*
 * Gives the reply fuzzer one receive function per operation, each reading a single reply off a
 * client stub's input into a fresh result and then dropping it. receiveInto turns each generated
 * recv_ method that fills a result reference into the table's one function-pointer shape.
 * requestStatementId's recv_ method takes no result argument, so its entry is a capture-less
 * lambda instead. kStubReplyCount lets a picker reduce a byte to a table index.
 */
#ifndef ORVEX_FUZZ_STUB_REPLIES_H
#define ORVEX_FUZZ_STUB_REPLIES_H

#include <cstddef>

#include "IClientRPCService.h"

namespace orvex {
namespace fuzz {

// The operations whose replies the reply fuzzer feeds to the client stub: every result type
// the service has, under the operations a session uses. The first input byte picks one (by
// index modulo the count), so the seed writer and the target must share this table.
struct StubReply {
    const char* operation;
    // A plain function pointer, so only template instantiations and capture-less lambdas fit;
    // nothing here catches, so any exception from the stub reaches the caller.
    void (*receive)(IClientRPCServiceClient& client);
};

// Receive is a non-type template argument, so each instantiation is a separate stateless function
// that converts to the table's pointer type.
template <typename Result, void (IClientRPCServiceClient::*Receive)(Result&)>
void receiveInto(IClientRPCServiceClient& client) {
    // Result must be default-constructible; the value the stub fills is discarded on return, so
    // only the decoding itself is exercised.
    Result result;
    (client.*Receive)(result);
}

using Client = IClientRPCServiceClient;

// Being inline, this is one table shared by every translation unit that includes the header.
// Reordering or inserting entries changes which operation an existing seed's first byte selects.
inline const StubReply kStubReplies[] = {
    {"openSession", receiveInto<TSOpenSessionResp, &Client::recv_openSession>},
    {"closeSession", receiveInto<TSStatus, &Client::recv_closeSession>},
    {"executeQueryStatementV2",
     receiveInto<TSExecuteStatementResp, &Client::recv_executeQueryStatementV2>},
    {"executeUpdateStatementV2",
     receiveInto<TSExecuteStatementResp, &Client::recv_executeUpdateStatementV2>},
    {"executeStatementV2", receiveInto<TSExecuteStatementResp, &Client::recv_executeStatementV2>},
    {"executeRawDataQueryV2",
     receiveInto<TSExecuteStatementResp, &Client::recv_executeRawDataQueryV2>},
    {"executeLastDataQueryV2",
     receiveInto<TSExecuteStatementResp, &Client::recv_executeLastDataQueryV2>},
    {"executeAggregationQueryV2",
     receiveInto<TSExecuteStatementResp, &Client::recv_executeAggregationQueryV2>},
    {"fetchResultsV2", receiveInto<TSFetchResultsResp, &Client::recv_fetchResultsV2>},
    {"fetchResults", receiveInto<TSFetchResultsResp, &Client::recv_fetchResults>},
    {"closeOperation", receiveInto<TSStatus, &Client::recv_closeOperation>},
    {"cancelOperation", receiveInto<TSStatus, &Client::recv_cancelOperation>},
    {"getTimeZone", receiveInto<TSGetTimeZoneResp, &Client::recv_getTimeZone>},
    {"setTimeZone", receiveInto<TSStatus, &Client::recv_setTimeZone>},
    {"getProperties", receiveInto<ServerProperties, &Client::recv_getProperties>},
    {"requestStatementId", [](Client& c) { c.recv_requestStatementId(); }},
    {"insertTablet", receiveInto<TSStatus, &Client::recv_insertTablet>},
    {"insertTablets", receiveInto<TSStatus, &Client::recv_insertTablets>},
    {"insertRecords", receiveInto<TSStatus, &Client::recv_insertRecords>},
    {"insertStringRecords", receiveInto<TSStatus, &Client::recv_insertStringRecords>},
    {"createTimeseries", receiveInto<TSStatus, &Client::recv_createTimeseries>},
    {"deleteData", receiveInto<TSStatus, &Client::recv_deleteData>},
    {"createSchemaTemplate", receiveInto<TSStatus, &Client::recv_createSchemaTemplate>},
    {"querySchemaTemplate", receiveInto<TSQueryTemplateResp, &Client::recv_querySchemaTemplate>},
    {"fetchMetadata", receiveInto<TSFetchMetadataResp, &Client::recv_fetchMetadata>},
    {"prepareStatement", receiveInto<TSPrepareResp, &Client::recv_prepareStatement>},
    {"executePreparedStatement",
     receiveInto<TSExecuteStatementResp, &Client::recv_executePreparedStatement>},
    {"fetchAllConnectionsInfo",
     receiveInto<TSConnectionInfoResp, &Client::recv_fetchAllConnectionsInfo>},
    {"getBackupConfiguration",
     receiveInto<TSBackupConfigurationResp, &Client::recv_getBackupConfiguration>},
    {"showConfiguration", receiveInto<TShowConfigurationResp, &Client::recv_showConfiguration>},
    {"showConfigurationTemplate",
     receiveInto<TShowConfigurationTemplateResp, &Client::recv_showConfigurationTemplate>},
    {"pipeTransfer", receiveInto<TPipeTransferResp, &Client::recv_pipeTransfer>},
    {"pipeSubscribe", receiveInto<TPipeSubscribeResp, &Client::recv_pipeSubscribe>},
    {"testConnectionEmptyRPC", receiveInto<TSStatus, &Client::recv_testConnectionEmptyRPC>},
};

// Derived from the array, so it tracks added entries; with the 34 entries here, a first byte of 40
// gives 40 % 34 = 6, which is executeLastDataQueryV2.
constexpr size_t kStubReplyCount = sizeof(kStubReplies) / sizeof(kStubReplies[0]);

}  // namespace fuzz
}  // namespace orvex

#endif  // ORVEX_FUZZ_STUB_REPLIES_H
