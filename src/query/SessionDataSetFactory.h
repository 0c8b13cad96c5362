#ifndef ORVEX_QUERY_SESSION_DATA_SET_FACTORY_H
#define ORVEX_QUERY_SESSION_DATA_SET_FACTORY_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SessionDataSet.h"
#include "query/OrvexRpcDataSet.h"
#include "rpc/ReplyBlocks.h"

// createSessionDataSet (SessionDataSet.h) for a response whose blocks were left in the
// frame that carried them: the set holds the frame while it reads cells in it. A `fetchBudget`
// caps the further batches it fetches. Internal to the library, not exported.
std::unique_ptr<SessionDataSet> createSessionDataSet(
    const std::string& sql, const std::vector<std::string>& columnNameList,
    const std::vector<std::string>& columnTypeList,
    const std::map<std::string, int32_t>& columnNameIndex, int64_t queryId, int64_t statementId,
    std::shared_ptr<IClientRPCServiceClient> client, int64_t sessionId,
    orvex::ReplyBlocks&& queryResult, bool ignoreTimeStamp, int64_t timeout, bool moreData,
    int32_t fetchSize, const std::string& zoneId, int32_t timeFactor,
    std::vector<int32_t>& columnIndex2TsBlockColumnIndexList,
    std::shared_ptr<orvex::FetchBudget> fetchBudget = nullptr);

#endif  // ORVEX_QUERY_SESSION_DATA_SET_FACTORY_H
