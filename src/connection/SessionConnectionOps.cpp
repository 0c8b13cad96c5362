// The connection's operations that go through the retry engine: writes, deletions, schema,
// template, time-zone and test calls. Each attempt puts the current session id into its
// request (a reconnect may have changed it) and calls the stub of the same name.

#include "connection/SessionConnectionRetry.h"

using Client = IClientRPCServiceClient;

// Writes: every attempt sends a fresh copy of the caller's request.

TSStatus SessionConnection::insertRecordInternal(TSInsertRecordReq request) {
    request.__set_sessionId(sessionId_);
    TSStatus status;
    exchange([&](Client& client) { client.insertRecord(status, request); });
    return status;
}

TSStatus SessionConnection::insertStringRecordInternal(TSInsertStringRecordReq request) {
    request.__set_sessionId(sessionId_);
    TSStatus status;
    exchange([&](Client& client) { client.insertStringRecord(status, request); });
    return status;
}

TSStatus SessionConnection::insertRecordsInternal(TSInsertRecordsReq request) {
    request.__set_sessionId(sessionId_);
    TSStatus status;
    exchange([&](Client& client) { client.insertRecords(status, request); });
    return status;
}

TSStatus SessionConnection::insertStringRecordsInternal(TSInsertStringRecordsReq request) {
    request.__set_sessionId(sessionId_);
    TSStatus status;
    exchange([&](Client& client) { client.insertStringRecords(status, request); });
    return status;
}

TSStatus SessionConnection::insertRecordsOfOneDeviceInternal(
    TSInsertRecordsOfOneDeviceReq request) {
    request.__set_sessionId(sessionId_);
    TSStatus status;
    exchange([&](Client& client) { client.insertRecordsOfOneDevice(status, request); });
    return status;
}

TSStatus SessionConnection::insertStringRecordsOfOneDeviceInternal(
    TSInsertStringRecordsOfOneDeviceReq request) {
    request.__set_sessionId(sessionId_);
    TSStatus status;
    exchange([&](Client& client) { client.insertStringRecordsOfOneDevice(status, request); });
    return status;
}

TSStatus SessionConnection::insertTabletInternal(TSInsertTabletReq request) {
    request.__set_sessionId(sessionId_);
    TSStatus status;
    exchange([&](Client& client) { client.insertTablet(status, request); });
    return status;
}

TSStatus SessionConnection::insertTabletsInternal(TSInsertTabletsReq request) {
    request.__set_sessionId(sessionId_);
    TSStatus status;
    exchange([&](Client& client) { client.insertTablets(status, request); });
    return status;
}

TSStatus SessionConnection::deleteDataInternal(TSDeleteDataReq request) {
    request.__set_sessionId(sessionId_);
    TSStatus status;
    exchange([&](Client& client) { client.deleteData(status, request); });
    return status;
}

void SessionConnection::insertRecord(const TSInsertRecordReq& request) {
    Lock lock(callMutex_);
    const TSInsertRecordReq copy = request;
    callWithRetryAndVerifyWithRedirection<TSStatus>([&] { return insertRecordInternal(copy); });
}

void SessionConnection::insertStringRecord(const TSInsertStringRecordReq& request) {
    Lock lock(callMutex_);
    const TSInsertStringRecordReq copy = request;
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&] { return insertStringRecordInternal(copy); });
}

void SessionConnection::insertRecords(const TSInsertRecordsReq& request) {
    Lock lock(callMutex_);
    const TSInsertRecordsReq copy = request;
    callWithRetryAndVerifyWithRedirection<TSStatus>([&] { return insertRecordsInternal(copy); });
}

void SessionConnection::insertStringRecords(const TSInsertStringRecordsReq& request) {
    Lock lock(callMutex_);
    const TSInsertStringRecordsReq copy = request;
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&] { return insertStringRecordsInternal(copy); });
}

void SessionConnection::insertRecordsOfOneDevice(TSInsertRecordsOfOneDeviceReq request) {
    Lock lock(callMutex_);
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&] { return insertRecordsOfOneDeviceInternal(request); });
}

void SessionConnection::insertStringRecordsOfOneDevice(
    TSInsertStringRecordsOfOneDeviceReq request) {
    Lock lock(callMutex_);
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&] { return insertStringRecordsOfOneDeviceInternal(request); });
}

void SessionConnection::insertTablet(TSInsertTabletReq request) {
    Lock lock(callMutex_);
    callWithRetryAndVerifyWithRedirection<TSStatus>([&] { return insertTabletInternal(request); });
}

void SessionConnection::insertTablets(TSInsertTabletsReq request) {
    Lock lock(callMutex_);
    callWithRetryAndVerifyWithRedirection<TSStatus>([&] { return insertTabletsInternal(request); });
}

void SessionConnection::deleteData(const TSDeleteDataReq& request) {
    Lock lock(callMutex_);
    const TSDeleteDataReq copy = request;
    callWithRetryAndVerify<TSStatus>([&] { return deleteDataInternal(copy); });
}

void SessionConnection::deleteTimeseries(const std::vector<std::string>& paths) {
    Lock lock(callMutex_);
    callWithRetryAndVerify<TSStatus>([&] {
        TSStatus status;
        exchange([&](Client& client) { client.deleteTimeseries(status, sessionId_, paths); });
        return status;
    });
}

// Status calls: repeated only when the server asks for it.

void SessionConnection::setStorageGroup(const std::string& storageGroup) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        TSStatus status;
        exchange([&](Client& client) { client.setStorageGroup(status, sessionId_, storageGroup); });
        return status;
    });
}

void SessionConnection::deleteStorageGroups(const std::vector<std::string>& storageGroups) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        TSStatus status;
        exchange(
            [&](Client& client) { client.deleteStorageGroups(status, sessionId_, storageGroups); });
        return status;
    });
}

void SessionConnection::createTimeseries(TSCreateTimeseriesReq& request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.createTimeseries(status, request); });
        return status;
    });
}

void SessionConnection::createAlignedTimeseries(TSCreateAlignedTimeseriesReq& request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.createAlignedTimeseries(status, request); });
        return status;
    });
}

void SessionConnection::createMultiTimeseries(TSCreateMultiTimeseriesReq& request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.createMultiTimeseries(status, request); });
        return status;
    });
}

void SessionConnection::createSchemaTemplate(TSCreateSchemaTemplateReq request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.createSchemaTemplate(status, request); });
        return status;
    });
}

void SessionConnection::appendSchemaTemplate(TSAppendSchemaTemplateReq request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.appendSchemaTemplate(status, request); });
        return status;
    });
}

void SessionConnection::pruneSchemaTemplate(TSPruneSchemaTemplateReq request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.pruneSchemaTemplate(status, request); });
        return status;
    });
}

TSQueryTemplateResp SessionConnection::querySchemaTemplate(TSQueryTemplateReq request) {
    Lock lock(callMutex_);
    return callWithRetryAndReconnectVerified<TSQueryTemplateResp>([&] {
        request.__set_sessionId(sessionId_);
        TSQueryTemplateResp reply;
        exchange([&](Client& client) { client.querySchemaTemplate(reply, request); });
        return reply;
    });
}

void SessionConnection::setSchemaTemplate(TSSetSchemaTemplateReq request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.setSchemaTemplate(status, request); });
        return status;
    });
}

void SessionConnection::unsetSchemaTemplate(TSUnsetSchemaTemplateReq request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.unsetSchemaTemplate(status, request); });
        return status;
    });
}

void SessionConnection::testInsertTablet(TSInsertTabletReq& request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.testInsertTablet(status, request); });
        return status;
    });
}

void SessionConnection::testInsertStringRecord(TSInsertStringRecordReq& request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.testInsertStringRecord(status, request); });
        return status;
    });
}

void SessionConnection::testInsertRecords(TSInsertRecordsReq& request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.testInsertRecords(status, request); });
        return status;
    });
}

TSGetTimeZoneResp SessionConnection::getTimeZone() {
    Lock lock(callMutex_);
    return callWithRetryAndReconnectVerified<TSGetTimeZoneResp>([&] {
        TSGetTimeZoneResp reply;
        exchange([&](Client& client) { client.getTimeZone(reply, sessionId_); });
        // Kept as it arrives, whatever the status check below says of it.
        std::lock_guard<std::mutex> state(stateMutex_);
        zoneId_ = reply.timeZone;
        return reply;
    });
}

void SessionConnection::setTimeZone(TSSetTimeZoneReq& request) {
    Lock lock(callMutex_);
    callWithRetryAndReconnectVerified<TSStatus>([&] {
        request.__set_sessionId(sessionId_);
        TSStatus status;
        exchange([&](Client& client) { client.setTimeZone(status, request); });
        std::lock_guard<std::mutex> state(stateMutex_);
        zoneId_ = request.timeZone;
        return status;
    });
}
