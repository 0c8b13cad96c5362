#ifndef ORVEX_QUERY_SESSION_DATA_SET_FACTORY_H
#define ORVEX_QUERY_SESSION_DATA_SET_FACTORY_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SessionDataSet.h"
#include "client_types.h"
#include "query/OrvexRpcDataSet.h"
#include "rpc/ReplyBlocks.h"
#include "rpc/ReplyInFlight.h"

namespace orvex {

// Everything a data set is built from: the fields of a query's first reply and what the
// connection that ran it adds. Internal to the library.
struct DataSetSource {
    std::string sql;  // sent with every fetch
    std::vector<std::string> columnNames;
    std::vector<std::string> columnTypes;
    std::map<std::string, int32_t> columnNameIndex;
    int64_t queryId = 0;
    int64_t statementId = 0;
    std::shared_ptr<IClientRPCServiceClient> client;  // none: nothing is fetched or closed
    int64_t sessionId = 0;
    // The first batch, left in the frame that carried it: the set holds the frame while it
    // reads cells in it.
    ReplyBlocks firstBatch;
    bool ignoreTimeStamp = false;
    int64_t timeout = 0;
    bool moreData = false;
    int32_t fetchSize = 0;
    std::string zoneId;
    int32_t timeFactor = 1000;
    // Completed in place by the set (see OrvexRpcDataSet's constructor).
    std::vector<int32_t> columnIndex2TsBlockColumnIndexList;
    // How long closing the query may take (ms), whatever the time-outs say; the operation
    // time-out still bounds it when it ends first. 0: only the time-outs bound it.
    int64_t closeLimitMs = 0;
    // Caps the further batches fetched; none: no cap.
    std::shared_ptr<FetchBudget> fetchBudget;
    // The turns of the stream `client` talks over, shared with its connection. When given,
    // the set asks for its next batch as soon as one arrives with more to come, and reads
    // the reply when it needs it; without it, every fetch is sent when the batch before is
    // used up (the stub may then be shared only with callers that know nothing of turns).
    std::shared_ptr<ReplyInFlight> replyInFlight;
};

// A source holding what `reply` says of the result (its column description, query id, time
// column and whether more data follows, moved out of it) and `firstBatch`; the caller adds
// what its connection knows.
DataSetSource sourceOfReply(TSExecuteStatementResp& reply, ReplyBlocks firstBatch);

// createSessionDataSet (SessionDataSet.h) for a source the library made.
std::unique_ptr<SessionDataSet> makeSessionDataSet(DataSetSource& source);

}  // namespace orvex

#endif  // ORVEX_QUERY_SESSION_DATA_SET_FACTORY_H
