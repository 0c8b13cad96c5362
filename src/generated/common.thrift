// Records shared by the client service and the cluster's nodes: status and end point, node,
// region, pipe, connection-test, configuration and quota records, and their enumerations.
// A struct is declared before any struct that holds it.

enum FunctionType {
  NONE = 0,
  SCALAR = 1,
  AGGREGATE = 2,
  TABLE = 3
}

enum Model {
  TREE = 0,
  TABLE = 1
}

enum TConsensusGroupType {
  ConfigRegion = 0,
  DataRegion = 1,
  SchemaRegion = 2
}

enum TRegionMaintainTaskStatus {
  TASK_NOT_EXIST = 0,
  PROCESSING = 1,
  SUCCESS = 2,
  FAIL = 3
}

enum TRegionMigrateFailedType {
  AddPeerFailed = 0,
  RemovePeerFailed = 1,
  RemoveConsensusGroupFailed = 2,
  DeleteRegionFailed = 3,
  CreateRegionFailed = 4,
  Disconnect = 5
}

enum TServiceType {
  ConfigNodeInternalService = 0,
  DataNodeInternalService = 1,
  DataNodeMPPService = 2,
  DataNodeExternalService = 3
}

enum ThrottleType {
  REQUEST_NUMBER = 0,
  REQUEST_SIZE = 1,
  WRITE_NUMBER = 2,
  WRITE_SIZE = 3,
  READ_NUMBER = 4,
  READ_SIZE = 5
}

enum TrainingState {
  PENDING = 0,
  RUNNING = 1,
  FINISHED = 2,
  FAILED = 3,
  DROPPING = 4
}

enum TAggregationType {
  COUNT = 0,
  AVG = 1,
  SUM = 2,
  FIRST_VALUE = 3,
  LAST_VALUE = 4,
  MAX_TIME = 5,
  MIN_TIME = 6,
  MAX_VALUE = 7,
  MIN_VALUE = 8,
  EXTREME = 9,
  COUNT_IF = 10,
  TIME_DURATION = 11,
  MODE = 12,
  COUNT_TIME = 13,
  STDDEV = 14,
  STDDEV_POP = 15,
  STDDEV_SAMP = 16,
  VARIANCE = 17,
  VAR_POP = 18,
  VAR_SAMP = 19,
  MAX_BY = 20,
  MIN_BY = 21,
  UDAF = 22,
  FIRST = 23,
  LAST = 24,
  FIRST_BY = 25,
  LAST_BY = 26,
  MIN = 27,
  MAX = 28,
  COUNT_ALL = 29,
  APPROX_COUNT_DISTINCT = 30,
  APPROX_MOST_FREQUENT = 31,
  APPROX_PERCENTILE = 32,
  CORR = 33,
  COVAR_POP = 34,
  COVAR_SAMP = 35,
  REGR_SLOPE = 36,
  REGR_INTERCEPT = 37,
  SKEWNESS = 38,
  KURTOSIS = 39,
  PERCENTILE = 40,
  RATE = 41,
  INCREASE = 42,
  IRATE = 43,
  DELTA = 44
}

// Status and end point.

struct TEndPoint {
  1: required string ip
  2: required i32 port
}

struct TSStatus {
  1: required i32 code
  2: optional string message
  3: optional list<TSStatus> subStatus
  4: optional TEndPoint redirectNode
  5: optional bool needRetry
  6: optional binary responseData
}

// Node locations and configurations.

struct TDataNodeLocation {
  1: required i32 dataNodeId
  2: required TEndPoint clientRpcEndPoint
  3: required TEndPoint internalEndPoint
  4: required TEndPoint mPPDataExchangeEndPoint
  5: required TEndPoint dataRegionConsensusEndPoint
  6: required TEndPoint schemaRegionConsensusEndPoint
}

struct TConfigNodeLocation {
  1: required i32 configNodeId
  2: required TEndPoint internalEndPoint
  3: required TEndPoint consensusEndPoint
}

struct TAINodeLocation {
  1: required i32 aiNodeId
  2: required TEndPoint internalEndPoint
}

struct TNodeLocations {
  1: optional list<TConfigNodeLocation> configNodeLocations
  2: optional list<TDataNodeLocation> dataNodeLocations
}

struct TNodeResource {
  1: required i32 cpuCoreNum
  2: required i64 maxMemory
}

struct TDataNodeConfiguration {
  1: required TDataNodeLocation location
  2: required TNodeResource resource
}

struct TAINodeConfiguration {
  1: required TAINodeLocation location
  2: required TNodeResource resource
}

// Regions and partition slots.

struct TConsensusGroupId {
  1: required TConsensusGroupType type
  2: required i32 id
}

struct TRegionReplicaSet {
  1: required TConsensusGroupId regionId
  2: required list<TDataNodeLocation> dataNodeLocations
}

struct TSeriesPartitionSlot {
  1: required i32 slotId
}

struct TTimePartitionSlot {
  1: required i64 startTime
}

// Pipes.

struct TPipeCompletedDataRegion {
  1: required string pipeName
  2: required i64 creationTime
  3: required list<i32> completedDataRegionIds
}

struct TPipeHeartbeatResp {
  1: required list<binary> pipeMetaList
  2: optional list<bool> pipeCompletedList
  3: optional list<i64> pipeRemainingEventCountList
  4: optional list<double> pipeRemainingTimeList
  5: optional list<i32> pipeDegradedStatusList
  6: optional list<map<string, i64>> pipeRecentFailureList
  7: optional list<TPipeCompletedDataRegion> pipeCompletedDataRegionList
}

// Connection tests and external services.

struct TServiceProvider {
  1: required TEndPoint endPoint
  2: required TServiceType serviceType
  3: required i32 nodeId
}

struct TSender {
  1: optional TDataNodeLocation dataNodeLocation
  2: optional TConfigNodeLocation configNodeLocation
}

struct TTestConnectionResult {
  1: required TServiceProvider serviceProvider
  2: required TSender sender
  3: required bool success
  4: optional string reason
}

struct TTestConnectionResp {
  1: required TSStatus status
  2: required list<TTestConnectionResult> resultList
}

struct TExternalServiceEntry {
  1: required string serviceName
  2: required string className
  3: required byte state
  4: required i32 dataNodeId
  5: required byte serviceType
}

struct TExternalServiceListResp {
  1: required TSStatus status
  2: required list<TExternalServiceEntry> externalServiceInfos
}

// Configuration and maintenance.

struct TSetConfigurationReq {
  1: required map<string, string> configs
  2: required i32 nodeId
}

struct TShowConfigurationResp {
  1: required TSStatus status
  2: required string content
}

struct TShowConfigurationTemplateResp {
  1: required TSStatus status
  2: required string content
}

struct TShowAppliedConfigurationsResp {
  1: required TSStatus status
  2: optional map<string, string> data
}

struct TSetTTLReq {
  1: required list<string> pathPattern
  2: required i64 TTL
  3: required bool isDataBase
}

struct TShowTTLReq {
  1: required list<string> pathPattern
}

struct TFlushReq {
  1: optional string isSeq
  2: optional list<string> storageGroups
  3: optional list<string> regionIds
}

struct TSettleReq {
  1: required list<string> paths
}

struct TSchemaNode {
  1: required string nodeName
  2: required byte nodeType
}

struct TLoadSample {
  1: required double cpuUsageRate
  2: required double memoryUsageRate
  3: required double diskUsageRate
  4: required double freeDiskSpace
}

struct TFile {
  1: required string fileName
  2: required binary file
}

struct TFilesResp {
  1: required TSStatus status
  2: required list<TFile> files
}

// Quotas.

struct TSpaceQuota {
  1: optional i64 diskSize
  2: optional i64 deviceNum
  3: optional i64 timeserieNum
}

struct TSetSpaceQuotaReq {
  1: required list<string> database
  2: required TSpaceQuota spaceLimit
}

struct TTimedQuota {
  1: required i64 timeUnit
  2: required i64 softLimit
}

struct TThrottleQuota {
  1: optional map<ThrottleType, TTimedQuota> throttleLimit
  2: optional i64 memLimit
  3: optional i32 cpuLimit
}

struct TSetThrottleQuotaReq {
  1: required string userName
  2: required TThrottleQuota throttleQuota
}
