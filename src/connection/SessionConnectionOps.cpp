// The connection's operations that go through the retry engine: writes, deletions, schema,
// template, time-zone and test calls. Each attempt puts the current session id into its
// request (a reconnect may have changed it) and calls the stub of the same name.

#include <utility>

#include "connection/SessionConnectionRetry.h"
#include "rpc/ResettingFramedTransport.h"

using Client = IClientRPCServiceClient;

namespace {

// What writing `request` puts into `framed`'s write buffer, at most, in either protocol: the
// message's header and the request's own fields, each list's header and each number at 5 or
// 8 bytes, and each string as the transport takes it.
uint64_t bufferedBytesOf(const TSInsertTabletsReq& request,
                         const orvex::ResettingFramedTransport& framed) {
    // The count starts at 256 bytes for the message header and the request's fixed fields, then
    // adds kHeader for each inner list and kNumber for each number.
    constexpr uint64_t kHeader = 8;
    constexpr uint64_t kNumber = 5;
    uint64_t bytes = 256;
    // String costs come from the transport itself, so this count follows whatever per-string
    // overhead its protocol adds to the length.
    for (const std::string& path : request.prefixPaths) bytes += framed.bufferedBytes(path.size());
    for (const auto& names : request.measurementsList) {
        bytes += kHeader;
        for (const std::string& name : names) bytes += framed.bufferedBytes(name.size());
    }
    // For example, two tablets of three types each add 2 * (8 + 5 * 3) = 46 bytes.
    for (const auto& types : request.typesList) bytes += kHeader + kNumber * types.size();
    for (const std::string& values : request.valuesList) {
        bytes += framed.bufferedBytes(values.size());
    }
    for (const std::string& times : request.timestampsList) {
        bytes += framed.bufferedBytes(times.size());
    }
    // Each size is one number, so four tablets add 4 * 5 = 20 bytes to the running sum.
    return bytes + kNumber * request.sizeList.size();
}

}  // namespace

// Runs one exchange and does no retrying of its own. The stub fills `status`, and an exception
// from the exchange leaves this method without a return, so the surrounding loop handles it.
TSStatus SessionConnection::statusOfCall(
    const std::function<void(IClientRPCServiceClient& client, TSStatus& status)>& call) {
    TSStatus status;
    // If the call never writes to `status`, the default-constructed TSStatus is what is returned.
    exchange([&](Client& client) { call(client, status); });
    return status;
}

// Serves the storage-group, schema, template and test calls. The lambda needs callMutex_, so the
// caller must already hold a CallLock. A failing final status raises through the verifying loop.
void SessionConnection::statusCall(
    const std::function<void(IClientRPCServiceClient& client, TSStatus& status)>& call) {
    callWithRetryAndReconnectVerified<TSStatus>(
        [&]() REQUIRES(callMutex_) { return statusOfCall(call); });
}

// Writes: the request is built or copied once per call and every attempt sends that same
// object, with the session id of the attempt set in place (a reconnect may change it). The
// encoded values, the bulk of a write, are never copied per attempt.

TSStatus SessionConnection::insertRecordInternal(TSInsertRecordReq& request) {
    // This runs inside each attempt rather than once before the loop, because the loop may
    // reconnect between attempts and open a new session. The request is changed in place, so no
    // per-attempt copy is made.
    request.__set_sessionId(getSessionId());
    return statusOfCall(
        [&](Client& client, TSStatus& status) { client.insertRecord(status, request); });
}

TSStatus SessionConnection::insertStringRecordInternal(TSInsertStringRecordReq& request) {
    request.__set_sessionId(getSessionId());
    return statusOfCall(
        [&](Client& client, TSStatus& status) { client.insertStringRecord(status, request); });
}

TSStatus SessionConnection::insertRecordsInternal(TSInsertRecordsReq& request) {
    request.__set_sessionId(getSessionId());
    return statusOfCall(
        [&](Client& client, TSStatus& status) { client.insertRecords(status, request); });
}

TSStatus SessionConnection::insertStringRecordsInternal(TSInsertStringRecordsReq& request) {
    request.__set_sessionId(getSessionId());
    return statusOfCall(
        [&](Client& client, TSStatus& status) { client.insertStringRecords(status, request); });
}

TSStatus SessionConnection::insertRecordsOfOneDeviceInternal(
    TSInsertRecordsOfOneDeviceReq& request) {
    request.__set_sessionId(getSessionId());
    return statusOfCall([&](Client& client, TSStatus& status) {
        client.insertRecordsOfOneDevice(status, request);
    });
}

TSStatus SessionConnection::insertStringRecordsOfOneDeviceInternal(
    TSInsertStringRecordsOfOneDeviceReq& request) {
    request.__set_sessionId(getSessionId());
    return statusOfCall([&](Client& client, TSStatus& status) {
        client.insertStringRecordsOfOneDevice(status, request);
    });
}

TSStatus SessionConnection::insertTabletInternal(TSInsertTabletReq& request) {
    request.__set_sessionId(getSessionId());
    return statusOfCall(
        [&](Client& client, TSStatus& status) { client.insertTablet(status, request); });
}

// Works like the other writes, plus a write-buffer reservation made before the stub serialises the
// request.
TSStatus SessionConnection::insertTabletsInternal(TSInsertTabletsReq& request) {
    request.__set_sessionId(getSessionId());
    // A request of many small tablets is copied whole into the write buffer: sized once.
    if (auto* framed = dynamic_cast<orvex::ResettingFramedTransport*>(transport_.get())) {
        framed->reserveWrite(bufferedBytesOf(request, *framed));
    }
    return statusOfCall(
        [&](Client& client, TSStatus& status) { client.insertTablets(status, request); });
}

TSStatus SessionConnection::deleteDataInternal(TSDeleteDataReq& request) {
    request.__set_sessionId(getSessionId());
    return statusOfCall(
        [&](Client& client, TSStatus& status) { client.deleteData(status, request); });
}

// The lock is taken with OnLostLogin::RunLoop and bounded by `call`. Because the caller's request
// is const, one copy receives the session ids of the attempts.
void SessionConnection::insertRecord(const TSInsertRecordReq& request,
                                     const orvex::CallDeadline& call) {
    CallLock lock(*this, OnLostLogin::RunLoop, call);
    // One copy per call, made under the lock before the retry loop; all attempts then share it.
    TSInsertRecordReq copy = request;
    // A redirect recommendation in the status is followed only when no retry was needed; otherwise
    // the status is just verified.
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&]() REQUIRES(callMutex_) { return insertRecordInternal(copy); });
}

void SessionConnection::insertStringRecord(const TSInsertStringRecordReq& request,
                                           const orvex::CallDeadline& call) {
    CallLock lock(*this, OnLostLogin::RunLoop, call);
    TSInsertStringRecordReq copy = request;
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&]() REQUIRES(callMutex_) { return insertStringRecordInternal(copy); });
}

void SessionConnection::insertRecords(const TSInsertRecordsReq& request,
                                      const orvex::CallDeadline& call) {
    CallLock lock(*this, OnLostLogin::RunLoop, call);
    TSInsertRecordsReq copy = request;
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&]() REQUIRES(callMutex_) { return insertRecordsInternal(copy); });
}

void SessionConnection::insertStringRecords(const TSInsertStringRecordsReq& request,
                                            const orvex::CallDeadline& call) {
    CallLock lock(*this, OnLostLogin::RunLoop, call);
    TSInsertStringRecordsReq copy = request;
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&]() REQUIRES(callMutex_) { return insertStringRecordsInternal(copy); });
}

// Taken by value, so the parameter itself is the per-call object the attempts modify, and the
// caller chooses whether to copy or move into it.
void SessionConnection::insertRecordsOfOneDevice(TSInsertRecordsOfOneDeviceReq request,
                                                 const orvex::CallDeadline& call) {
    CallLock lock(*this, OnLostLogin::RunLoop, call);
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&]() REQUIRES(callMutex_) { return insertRecordsOfOneDeviceInternal(request); });
}

void SessionConnection::insertStringRecordsOfOneDevice(TSInsertStringRecordsOfOneDeviceReq request,
                                                       const orvex::CallDeadline& call) {
    CallLock lock(*this, OnLostLogin::RunLoop, call);
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&]() REQUIRES(callMutex_) { return insertStringRecordsOfOneDeviceInternal(request); });
}

// Copies once and hands over to the rvalue overload, so the locking and retry path lives only
// there.
void SessionConnection::insertTablet(const TSInsertTabletReq& request,
                                     const orvex::CallDeadline& call) {
    TSInsertTabletReq copy = request;
    insertTablet(std::move(copy), call);
}

void SessionConnection::insertTablet(TSInsertTabletReq&& request, const orvex::CallDeadline& call) {
    CallLock lock(*this, OnLostLogin::RunLoop, call);
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&]() REQUIRES(callMutex_) { return insertTabletInternal(request); });
}

void SessionConnection::insertTablets(const TSInsertTabletsReq& request,
                                      const orvex::CallDeadline& call) {
    TSInsertTabletsReq copy = request;
    insertTablets(std::move(copy), call);
}

// Every attempt of one call sends this same request; only its session id changes between attempts.
void SessionConnection::insertTablets(TSInsertTabletsReq&& request,
                                      const orvex::CallDeadline& call) {
    CallLock lock(*this, OnLostLogin::RunLoop, call);
    callWithRetryAndVerifyWithRedirection<TSStatus>(
        [&]() REQUIRES(callMutex_) { return insertTabletsInternal(request); });
}

// Deletions use the retry loop without redirection, and the lock is given no call deadline
// argument.
void SessionConnection::deleteData(const TSDeleteDataReq& request) {
    CallLock lock(*this, OnLostLogin::RunLoop);
    TSDeleteDataReq copy = request;
    callWithRetryAndVerify<TSStatus>([&]()
                                         REQUIRES(callMutex_) { return deleteDataInternal(copy); });
}

// No request object is built here: the session id is read inside each attempt and passed as its
// own argument.
void SessionConnection::deleteTimeseries(const std::vector<std::string>& paths) {
    CallLock lock(*this, OnLostLogin::RunLoop);
    // The verifying loop raises when the final status is a failure.
    callWithRetryAndVerify<TSStatus>([&]() REQUIRES(callMutex_) {
        return statusOfCall([&](Client& client, TSStatus& status) {
            client.deleteTimeseries(status, getSessionId(), paths);
        });
    });
}

// Status calls: repeated only when the server asks for it.

void SessionConnection::setStorageGroup(const std::string& storageGroup) {
    // The lock is taken with its default arguments, unlike the writes, which pass
    // OnLostLogin::RunLoop and a deadline.
    CallLock lock(*this);
    // statusCall reruns this lambda for each attempt, so getSessionId() is read fresh every time.
    statusCall([&](Client& client, TSStatus& status) {
        client.setStorageGroup(status, getSessionId(), storageGroup);
    });
}

void SessionConnection::deleteStorageGroups(const std::vector<std::string>& storageGroups) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        client.deleteStorageGroups(status, getSessionId(), storageGroups);
    });
}

// The caller's request is taken by reference and is left holding the last attempt's session id.
void SessionConnection::createTimeseries(TSCreateTimeseriesReq& request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        // Set inside the lambda, so each attempt uses the id that is current after any reconnect.
        request.__set_sessionId(getSessionId());
        client.createTimeseries(status, request);
    });
}

void SessionConnection::createAlignedTimeseries(TSCreateAlignedTimeseriesReq& request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.createAlignedTimeseries(status, request);
    });
}

void SessionConnection::createMultiTimeseries(TSCreateMultiTimeseriesReq& request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.createMultiTimeseries(status, request);
    });
}

// Taken by value, so the caller's request is left unchanged.
void SessionConnection::createSchemaTemplate(TSCreateSchemaTemplateReq request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.createSchemaTemplate(status, request);
    });
}

void SessionConnection::appendSchemaTemplate(TSAppendSchemaTemplateReq request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.appendSchemaTemplate(status, request);
    });
}

void SessionConnection::pruneSchemaTemplate(TSPruneSchemaTemplateReq request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.pruneSchemaTemplate(status, request);
    });
}

// Works like statusCall but keeps the whole reply: the loop retries on the reply's status and
// returns the reply once it is verified.
TSQueryTemplateResp SessionConnection::querySchemaTemplate(TSQueryTemplateReq request) {
    CallLock lock(*this);
    return callWithRetryAndReconnectVerified<TSQueryTemplateResp>([&]() REQUIRES(callMutex_) {
        request.__set_sessionId(getSessionId());
        TSQueryTemplateResp reply;
        exchange([&](Client& client) { client.querySchemaTemplate(reply, request); });
        return reply;
    });
}

void SessionConnection::setSchemaTemplate(TSSetSchemaTemplateReq request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.setSchemaTemplate(status, request);
    });
}

void SessionConnection::unsetSchemaTemplate(TSUnsetSchemaTemplateReq request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.unsetSchemaTemplate(status, request);
    });
}

// The test calls follow the schema calls: the same status loop, with the caller's request updated
// in place.
void SessionConnection::testInsertTablet(TSInsertTabletReq& request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.testInsertTablet(status, request);
    });
}

void SessionConnection::testInsertStringRecord(TSInsertStringRecordReq& request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.testInsertStringRecord(status, request);
    });
}

void SessionConnection::testInsertRecords(TSInsertRecordsReq& request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.testInsertRecords(status, request);
    });
}

void SessionConnection::testInsertStringRecords(TSInsertStringRecordsReq& request) {
    CallLock lock(*this);
    statusCall([&](Client& client, TSStatus& status) {
        request.__set_sessionId(getSessionId());
        client.testInsertStringRecords(status, request);
    });
}

// Every attempt's reply writes the stored zone under stateMutex_, taken while callMutex_ is held,
// so the zone from the last attempt is what remains.
TSGetTimeZoneResp SessionConnection::getTimeZone() {
    CallLock lock(*this);
    return callWithRetryAndReconnectVerified<TSGetTimeZoneResp>([&]() REQUIRES(callMutex_) {
        TSGetTimeZoneResp reply;
        exchange([&](Client& client) { client.getTimeZone(reply, getSessionId()); });
        // Kept as it arrives, whatever the status check below says of it.
        orvex::MutexLock state(stateMutex_);
        zoneId_ = reply.timeZone;
        return reply;
    });
}

// zoneId_ takes the requested zone after each exchange and before the status is verified. A
// failing final status therefore raises with the local zone already changed.
void SessionConnection::setTimeZone(TSSetTimeZoneReq& request) {
    CallLock lock(*this);
    callWithRetryAndReconnectVerified<TSStatus>([&]() REQUIRES(callMutex_) {
        request.__set_sessionId(getSessionId());
        TSStatus status;
        exchange([&](Client& client) { client.setTimeZone(status, request); });
        orvex::MutexLock state(stateMutex_);
        zoneId_ = request.timeZone;
        return status;
    });
}
