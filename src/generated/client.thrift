// Requests, replies and the service interface of the client RPC service.
//
// Layout rules kept throughout this file:
//  - every field is `required` or `optional`, except ServerProperties.maxConcurrentClientNum,
//    which keeps default requiredness (always written, tolerated when absent on read);
//  - a struct is declared before any struct that holds it;
//  - field names never travel on the binary protocol, but callers use them as members and
//    printTo shows them: odd spellings (client_protocol, columnCategoryies) are deliberate.

include "common.thrift"

enum TSProtocolVersion {
  ORVEX_SERVICE_PROTOCOL_V1 = 0,
  ORVEX_SERVICE_PROTOCOL_V2 = 1,
  ORVEX_SERVICE_PROTOCOL_V3 = 2,
}

enum TSConnectionType {
  THRIFT_BASED = 0,
  MQTT_BASED = 1,
  INTERNAL = 2,
  REST_BASED = 3,
}

// ---------------------------------------------------------------------------------------------
// Statement execution and results

struct TSQueryDataSet {
  1: required binary time
  2: required list<binary> valueList
  3: required list<binary> bitmapList
}

struct TSQueryNonAlignDataSet {
  1: required list<binary> timeList
  2: required list<binary> valueList
}

struct TSTracingInfo {
  1: required list<string> activityList
  2: required list<i64> elapsedTimeList
  3: optional i32 seriesPathNum
  4: optional i32 seqFileNum
  5: optional i32 unSeqFileNum
  6: optional i32 sequenceChunkNum
  7: optional i64 sequenceChunkPointNum
  8: optional i32 unsequenceChunkNum
  9: optional i64 unsequenceChunkPointNum
  10: optional i32 totalPageNum
  11: optional i32 overlappedPageNum
}

struct TSExecuteStatementResp {
  1: required common.TSStatus status
  2: optional i64 queryId
  3: optional list<string> columns
  4: optional string operationType
  5: optional bool ignoreTimeStamp
  6: optional list<string> dataTypeList
  7: optional TSQueryDataSet queryDataSet
  8: optional TSQueryNonAlignDataSet nonAlignQueryDataSet
  9: optional map<string, i32> columnNameIndexMap
  10: optional list<string> sgColumns
  11: optional list<byte> aliasColumns
  12: optional TSTracingInfo tracingInfo
  13: optional list<binary> queryResult
  14: optional bool moreData
  15: optional string database
  16: optional bool tableModel
  17: optional list<i32> columnIndex2TsBlockColumnIndexList
}

// ---------------------------------------------------------------------------------------------
// Session messages

struct TSOpenSessionResp {
  1: required common.TSStatus status
  2: required TSProtocolVersion serverProtocolVersion
  3: optional i64 sessionId
  4: optional map<string, string> configuration
}

struct TSOpenSessionReq {
  1: required TSProtocolVersion client_protocol = TSProtocolVersion.ORVEX_SERVICE_PROTOCOL_V3
  2: required string zoneId
  3: required string username
  4: optional string password
  5: optional map<string, string> configuration
}

struct TSCloseSessionReq {
  1: required i64 sessionId
}

struct TSExecuteStatementReq {
  1: required i64 sessionId
  2: required string statement
  3: required i64 statementId
  4: optional i32 fetchSize
  5: optional i64 timeout
  6: optional bool enableRedirectQuery
  7: optional bool jdbcQuery
}

struct TSExecuteBatchStatementReq {
  1: required i64 sessionId
  2: required list<string> statements
}

struct TSGetOperationStatusReq {
  1: required i64 sessionId
  2: required i64 queryId
}

struct TSCancelOperationReq {
  1: required i64 sessionId
  2: required i64 queryId
}

struct TSCloseOperationReq {
  1: required i64 sessionId
  2: optional i64 queryId
  3: optional i64 statementId
  4: optional string preparedStatementName
}

struct TSFetchResultsReq {
  1: required i64 sessionId
  2: required string statement
  3: required i32 fetchSize
  4: required i64 queryId
  5: required bool isAlign
  6: optional i64 timeout
  7: optional i64 statementId
}

struct TSFetchResultsResp {
  1: required common.TSStatus status
  2: required bool hasResultSet
  3: required bool isAlign
  4: optional TSQueryDataSet queryDataSet
  5: optional TSQueryNonAlignDataSet nonAlignQueryDataSet
  6: optional list<binary> queryResult
  7: optional bool moreData
}

// ---------------------------------------------------------------------------------------------
// Metadata

struct TSFetchMetadataResp {
  1: required common.TSStatus status
  2: optional string metadataInJson
  3: optional list<string> columnsList
  4: optional string dataType
}

struct TSFetchMetadataReq {
  1: required i64 sessionId
  2: required string type
  3: optional string columnPath
}

// ---------------------------------------------------------------------------------------------
// Time zone

struct TSGetTimeZoneResp {
  1: required common.TSStatus status
  2: required string timeZone
}

struct TSSetTimeZoneReq {
  1: required i64 sessionId
  2: required string timeZone
}

// ---------------------------------------------------------------------------------------------
// Inserts and deletion

struct TSInsertRecordReq {
  1: required i64 sessionId
  2: required string prefixPath
  3: required list<string> measurements
  4: required binary values
  5: required i64 timestamp
  6: optional bool isAligned
  7: optional bool isWriteToTable
  8: optional list<byte> columnCategoryies
}

struct TSInsertStringRecordReq {
  1: required i64 sessionId
  2: required string prefixPath
  3: required list<string> measurements
  4: required list<string> values
  5: required i64 timestamp
  6: optional bool isAligned
  7: optional i64 timeout
}

struct TSInsertTabletReq {
  1: required i64 sessionId
  2: required string prefixPath
  3: required list<string> measurements
  4: required binary values
  5: required binary timestamps
  6: required list<i32> types
  7: required i32 size
  8: optional bool isAligned
  9: optional bool writeToTable
  10: optional list<byte> columnCategories
  11: optional bool isCompressed
  12: optional list<byte> encodingTypes
  13: optional byte compressType
}

struct TSInsertTabletsReq {
  1: required i64 sessionId
  2: required list<string> prefixPaths
  3: required list<list<string>> measurementsList
  4: required list<binary> valuesList
  5: required list<binary> timestampsList
  6: required list<list<i32>> typesList
  7: required list<i32> sizeList
  8: optional bool isAligned
}

struct TSInsertRecordsReq {
  1: required i64 sessionId
  2: required list<string> prefixPaths
  3: required list<list<string>> measurementsList
  4: required list<binary> valuesList
  5: required list<i64> timestamps
  6: optional bool isAligned
}

struct TSInsertRecordsOfOneDeviceReq {
  1: required i64 sessionId
  2: required string prefixPath
  3: required list<list<string>> measurementsList
  4: required list<binary> valuesList
  5: required list<i64> timestamps
  6: optional bool isAligned
}

struct TSInsertStringRecordsOfOneDeviceReq {
  1: required i64 sessionId
  2: required string prefixPath
  3: required list<list<string>> measurementsList
  4: required list<list<string>> valuesList
  5: required list<i64> timestamps
  6: optional bool isAligned
}

struct TSInsertStringRecordsReq {
  1: required i64 sessionId
  2: required list<string> prefixPaths
  3: required list<list<string>> measurementsList
  4: required list<list<string>> valuesList
  5: required list<i64> timestamps
  6: optional bool isAligned
}

struct TSDeleteDataReq {
  1: required i64 sessionId
  2: required list<string> paths
  3: required i64 startTime
  4: required i64 endTime
}

// ---------------------------------------------------------------------------------------------
// Time series creation

struct TSCreateTimeseriesReq {
  1: required i64 sessionId
  2: required string path
  3: required i32 dataType
  4: required i32 encoding
  5: required i32 compressor
  6: optional map<string, string> props
  7: optional map<string, string> tags
  8: optional map<string, string> attributes
  9: optional string measurementAlias
}

struct TSCreateAlignedTimeseriesReq {
  1: required i64 sessionId
  2: required string prefixPath
  3: required list<string> measurements
  4: required list<i32> dataTypes
  5: required list<i32> encodings
  6: required list<i32> compressors
  7: optional list<string> measurementAlias
  8: optional list<map<string, string>> tagsList
  9: optional list<map<string, string>> attributesList
}

struct TSCreateMultiTimeseriesReq {
  1: required i64 sessionId
  2: required list<string> paths
  3: required list<i32> dataTypes
  4: required list<i32> encodings
  5: required list<i32> compressors
  6: optional list<map<string, string>> propsList
  7: optional list<map<string, string>> tagsList
  8: optional list<map<string, string>> attributesList
  9: optional list<string> measurementAliasList
}

// ---------------------------------------------------------------------------------------------
// Raw, last and aggregation queries

struct TSRawDataQueryReq {
  1: required i64 sessionId
  2: required list<string> paths
  3: optional i32 fetchSize
  4: required i64 startTime
  5: required i64 endTime
  6: required i64 statementId
  7: optional bool enableRedirectQuery
  8: optional bool jdbcQuery
  9: optional i64 timeout
  10: optional bool legalPathNodes
}

struct TSLastDataQueryReq {
  1: required i64 sessionId
  2: required list<string> paths
  3: optional i32 fetchSize
  4: required i64 time
  5: required i64 statementId
  6: optional bool enableRedirectQuery
  7: optional bool jdbcQuery
  8: optional i64 timeout
  9: optional bool legalPathNodes
}

struct TSFastLastDataQueryForOnePrefixPathReq {
  1: required i64 sessionId
  2: required list<string> prefixes
  3: optional i32 fetchSize
  4: required i64 statementId
  5: optional bool enableRedirectQuery
  6: optional bool jdbcQuery
  7: optional i64 timeout
}

struct TSFastLastDataQueryForOneDeviceReq {
  1: required i64 sessionId
  2: required string db
  3: required string deviceId
  4: required list<string> sensors
  5: optional i32 fetchSize
  6: required i64 statementId
  7: optional bool enableRedirectQuery
  8: optional bool jdbcQuery
  9: optional i64 timeout
  10: optional bool legalPathNodes
}

struct TSAggregationQueryReq {
  1: required i64 sessionId
  2: required i64 statementId
  3: required list<string> paths
  4: required list<common.TAggregationType> aggregations
  5: optional i64 startTime
  6: optional i64 endTime
  7: optional i64 interval
  8: optional i64 slidingStep
  9: optional i32 fetchSize
  10: optional i64 timeout
  11: optional bool legalPathNodes
}

// ---------------------------------------------------------------------------------------------
// Server properties and connections

struct ServerProperties {
  1: required string version
  2: required list<string> supportedTimeAggregationOperations
  3: required string timestampPrecision
  // Default requiredness on purpose: written like a required field, read like an optional one.
  4: i32 maxConcurrentClientNum
  5: optional i32 thriftMaxFrameSize
  6: optional bool isReadOnly
  7: optional string buildInfo
  8: optional string logo
}

struct TSConnectionInfo {
  1: required string userName
  2: required i64 logInTime
  3: required string connectionId
  4: required TSConnectionType type
}

struct TSConnectionInfoResp {
  1: required list<TSConnectionInfo> connectionInfoList
}

// ---------------------------------------------------------------------------------------------
// Schema templates

struct TSCreateSchemaTemplateReq {
  1: required i64 sessionId
  2: required string name
  3: required binary serializedTemplate
}

struct TSAppendSchemaTemplateReq {
  1: required i64 sessionId
  2: required string name
  3: required bool isAligned
  4: required list<string> measurements
  5: required list<i32> dataTypes
  6: required list<i32> encodings
  7: required list<i32> compressors
}

struct TSPruneSchemaTemplateReq {
  1: required i64 sessionId
  2: required string name
  3: required string path
}

struct TSQueryTemplateReq {
  1: required i64 sessionId
  2: required string name
  3: required i32 queryType
  4: optional string measurement
}

struct TSQueryTemplateResp {
  1: required common.TSStatus status
  2: required i32 queryType
  3: optional bool result
  4: optional i32 count
  5: optional list<string> measurements
}

struct TSSetSchemaTemplateReq {
  1: required i64 sessionId
  2: required string templateName
  3: required string prefixPath
}

struct TSUnsetSchemaTemplateReq {
  1: required i64 sessionId
  2: required string prefixPath
  3: required string templateName
}

struct TSDropSchemaTemplateReq {
  1: required i64 sessionId
  2: required string templateName
}

struct TCreateTimeseriesUsingSchemaTemplateReq {
  1: required i64 sessionId
  2: required list<string> devicePathList
}

// ---------------------------------------------------------------------------------------------
// Prepared statements

struct TSPrepareReq {
  1: required i64 sessionId
  2: required string sql
  3: required string statementName
}

struct TSPrepareResp {
  1: required common.TSStatus status
  2: optional i32 parameterCount
}

struct TSExecutePreparedReq {
  1: required i64 sessionId
  2: required string statementName
  3: required binary parameters
  4: optional i32 fetchSize
  5: optional i64 timeout
  6: required i64 statementId
}

struct TSDeallocatePreparedReq {
  1: required i64 sessionId
  2: required string statementName
}

// ---------------------------------------------------------------------------------------------
// Sync, pipe and backup

struct TSyncIdentityInfo {
  1: required string pipeName
  2: required i64 createTime
  3: required string version
  4: required string database
}

struct TSyncTransportMetaInfo {
  1: required string fileName
  2: required i64 startIndex
}

struct TPipeTransferReq {
  1: required byte version
  2: required i16 type
  3: required binary body
}

struct TPipeTransferResp {
  1: required common.TSStatus status
  2: optional binary body
}

struct TPipeSubscribeReq {
  1: required byte version
  2: required i16 type
  3: optional binary body
}

struct TPipeSubscribeResp {
  1: required common.TSStatus status
  2: required byte version
  3: required i16 type
  4: optional list<binary> body
}

struct TSBackupConfigurationResp {
  1: required common.TSStatus status
  2: optional bool enableOperationSync
  3: optional string secondaryAddress
  4: optional i32 secondaryPort
}

// ---------------------------------------------------------------------------------------------
// The service. Operation order is the interface's virtual order; argument ids are wire ids.
// handshake, pipeTransfer and pipeSubscribe declare their single argument without an id on
// purpose: the compiler then numbers it -1, which is what peers put on the wire.

service IClientRPCService {
  TSExecuteStatementResp executeQueryStatementV2(1: TSExecuteStatementReq req)
  TSExecuteStatementResp executeUpdateStatementV2(1: TSExecuteStatementReq req)
  TSExecuteStatementResp executeStatementV2(1: TSExecuteStatementReq req)
  TSExecuteStatementResp executeRawDataQueryV2(1: TSRawDataQueryReq req)
  TSExecuteStatementResp executeLastDataQueryV2(1: TSLastDataQueryReq req)
  TSExecuteStatementResp executeFastLastDataQueryForOnePrefixPath(1: TSFastLastDataQueryForOnePrefixPathReq req)
  TSExecuteStatementResp executeFastLastDataQueryForOneDeviceV2(1: TSFastLastDataQueryForOneDeviceReq req)
  TSExecuteStatementResp executeAggregationQueryV2(1: TSAggregationQueryReq req)
  TSFetchResultsResp fetchResultsV2(1: TSFetchResultsReq req)
  TSOpenSessionResp openSession(1: TSOpenSessionReq req)
  common.TSStatus closeSession(1: TSCloseSessionReq req)
  TSExecuteStatementResp executeStatement(1: TSExecuteStatementReq req)
  common.TSStatus executeBatchStatement(1: TSExecuteBatchStatementReq req)
  TSExecuteStatementResp executeQueryStatement(1: TSExecuteStatementReq req)
  TSExecuteStatementResp executeUpdateStatement(1: TSExecuteStatementReq req)
  TSFetchResultsResp fetchResults(1: TSFetchResultsReq req)
  TSFetchMetadataResp fetchMetadata(1: TSFetchMetadataReq req)
  common.TSStatus cancelOperation(1: TSCancelOperationReq req)
  common.TSStatus closeOperation(1: TSCloseOperationReq req)
  TSPrepareResp prepareStatement(1: TSPrepareReq req)
  TSExecuteStatementResp executePreparedStatement(1: TSExecutePreparedReq req)
  common.TSStatus deallocatePreparedStatement(1: TSDeallocatePreparedReq req)
  TSGetTimeZoneResp getTimeZone(1: i64 sessionId)
  common.TSStatus setTimeZone(1: TSSetTimeZoneReq req)
  ServerProperties getProperties()
  common.TSStatus setStorageGroup(1: i64 sessionId, 2: string storageGroup)
  common.TSStatus createTimeseries(1: TSCreateTimeseriesReq req)
  common.TSStatus createAlignedTimeseries(1: TSCreateAlignedTimeseriesReq req)
  common.TSStatus createMultiTimeseries(1: TSCreateMultiTimeseriesReq req)
  common.TSStatus deleteTimeseries(1: i64 sessionId, 2: list<string> path)
  common.TSStatus deleteStorageGroups(1: i64 sessionId, 2: list<string> storageGroup)
  common.TSStatus insertRecord(1: TSInsertRecordReq req)
  common.TSStatus insertStringRecord(1: TSInsertStringRecordReq req)
  common.TSStatus insertTablet(1: TSInsertTabletReq req)
  common.TSStatus insertTablets(1: TSInsertTabletsReq req)
  common.TSStatus insertRecords(1: TSInsertRecordsReq req)
  common.TSStatus insertRecordsOfOneDevice(1: TSInsertRecordsOfOneDeviceReq req)
  common.TSStatus insertStringRecordsOfOneDevice(1: TSInsertStringRecordsOfOneDeviceReq req)
  common.TSStatus insertStringRecords(1: TSInsertStringRecordsReq req)
  common.TSStatus testInsertTablet(1: TSInsertTabletReq req)
  common.TSStatus testInsertTablets(1: TSInsertTabletsReq req)
  common.TSStatus testInsertRecord(1: TSInsertRecordReq req)
  common.TSStatus testInsertStringRecord(1: TSInsertStringRecordReq req)
  common.TSStatus testInsertRecords(1: TSInsertRecordsReq req)
  common.TSStatus testInsertRecordsOfOneDevice(1: TSInsertRecordsOfOneDeviceReq req)
  common.TSStatus testInsertStringRecords(1: TSInsertStringRecordsReq req)
  common.TSStatus deleteData(1: TSDeleteDataReq req)
  TSExecuteStatementResp executeRawDataQuery(1: TSRawDataQueryReq req)
  TSExecuteStatementResp executeLastDataQuery(1: TSLastDataQueryReq req)
  TSExecuteStatementResp executeAggregationQuery(1: TSAggregationQueryReq req)
  i64 requestStatementId(1: i64 sessionId)
  common.TSStatus createSchemaTemplate(1: TSCreateSchemaTemplateReq req)
  common.TSStatus appendSchemaTemplate(1: TSAppendSchemaTemplateReq req)
  common.TSStatus pruneSchemaTemplate(1: TSPruneSchemaTemplateReq req)
  TSQueryTemplateResp querySchemaTemplate(1: TSQueryTemplateReq req)
  common.TShowConfigurationTemplateResp showConfigurationTemplate()
  common.TShowConfigurationResp showConfiguration(1: i32 nodeId)
  common.TSStatus setSchemaTemplate(1: TSSetSchemaTemplateReq req)
  common.TSStatus unsetSchemaTemplate(1: TSUnsetSchemaTemplateReq req)
  common.TSStatus dropSchemaTemplate(1: TSDropSchemaTemplateReq req)
  common.TSStatus createTimeseriesUsingSchemaTemplate(1: TCreateTimeseriesUsingSchemaTemplateReq req)
  common.TSStatus handshake(TSyncIdentityInfo info)
  common.TSStatus sendPipeData(1: binary buff)
  common.TSStatus sendFile(1: TSyncTransportMetaInfo metaInfo, 2: binary buff)
  TPipeTransferResp pipeTransfer(TPipeTransferReq req)
  TPipeSubscribeResp pipeSubscribe(TPipeSubscribeReq req)
  TSBackupConfigurationResp getBackupConfiguration()
  TSConnectionInfoResp fetchAllConnectionsInfo()
  common.TSStatus testConnectionEmptyRPC()
}
