/*
 * Serves each client connection to one test cluster node as a Thrift RPC handler backed by a
 * shared ClusterState. Each RPC first goes through enter(), which logs the request, applies any
 * scripted action found for this node and operation, and checks the session. The call then either
 * returns the scripted answer or does its work against state_->store. Queries register a result
 * set in the shared state and return its first batch, and fetch() hands out later batches. Writes
 * run through writeWithEntry, which counts them as in flight and turns store exceptions into
 * statuses, while the factory makes one handler per connection and deletes it when the connection
 * ends.
 */
#include "support/ClusterHandler.h"

#include <sys/socket.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include <thrift/transport/TSocket.h>

#include "support/ClusterStatements.h"
#include "support/WireDecoding.h"

namespace orvex {
namespace cluster {

namespace {

// The message field is set only when the text is non-empty, so an empty message leaves it unset
// rather than present and empty.
TSStatus statusOf(int code, const std::string& message = "") {
    TSStatus s;
    s.__set_code(code);
    if (!message.empty()) s.__set_message(message);
    return s;
}

// What a call that failed while being served answers: a store's refusal with its own code,
// anything else (a request that does not decode) as an internal error. Nothing a client
// sends makes a handler throw, which the client would read as a broken exchange.
TSStatus failureStatus(const std::exception& err) {
    // For example, a USE of a missing database throws StoreError(kDatabaseNotExist) and the client
    // sees that code and text, while a runtime_error from mismatched list lengths reaches the
    // client as kInternalError.
    if (auto* refusal = dynamic_cast<const StoreError*>(&err)) {
        return statusOf(refusal->code, refusal->what());
    }
    return statusOf(kInternalError, err.what());
}

// Wraps any request type in std::any so the shared request log can hold it; enter only does this
// when options.logRequestBodies is set.
template <class Req>
std::any copyOf(const Req& req) {
    return std::any(req);
}

// Keeps the order of the type codes, so the names line up with the columns they describe.
std::vector<std::string> typeNames(const std::vector<int>& types) {
    std::vector<std::string> out;
    for (int t : types) out.push_back(typeName(t));
    return out;
}

TimeRange rangeOf(int64_t start, int64_t end) {
    TimeRange r;
    r.start = start;
    r.end = end;
    return r;
}

// Names a scripted redirect node in the reply's status once the call has been served, when
// that status passed.
class RedirectOnSuccess {
public:
    // Holds references, not copies, so the status and the optional node must outlive the guard;
    // every user passes its own response status and the Entry local to the same call.
    RedirectOnSuccess(TSStatus& status, const std::optional<TEndPoint>& node)
        : status_(status), node_(node) {}
    ~RedirectOnSuccess() {
        // Runs when the handler leaves scope, after whichever return it took, so the redirect is
        // added only if the final status is kSuccess; scripted answers and failures get no
        // redirect.
        if (node_ && status_.code == kSuccess) status_.__set_redirectNode(*node_);
    }

private:
    TSStatus& status_;
    const std::optional<TEndPoint>& node_;
};

}  // namespace

// connection_ takes the id returned by connectionOpened, so the handler counts as an open
// connection until its destructor calls connectionClosed.
ClusterHandler::ClusterHandler(std::shared_ptr<ClusterState> state, size_t node,
                               std::shared_ptr<apache::thrift::transport::TTransport> socket)
    : state_(std::move(state)),
      node_(node),
      socket_(std::move(socket)),
      connection_(state_->connectionOpened()) {}

ClusterHandler::~ClusterHandler() {
    // A session still logged in when the connection ends is closed with lost=true, unlike the
    // lost=false of an explicit closeSession.
    if (loggedIn_) state_->closeSession(sessionId_, /*lost=*/true);
    state_->connectionClosed();
}

template <class Req>
ClusterHandler::Entry ClusterHandler::enter(const char* op, int64_t sessionId, const Req& req,
                                            bool needsSession) {
    // The call is recorded before any scripted action or session check, so refused, dropped and
    // held calls all appear in the log.
    RequestRecord rec;
    rec.op = op;
    rec.node = node_;
    rec.connection = connection_;
    rec.sessionId = sessionId;
    if (state_->options.logRequestBodies) rec.request = copyOf(req);
    state_->record(std::move(rec));

    Entry entry;
    // At most one scripted action applies per call. Some kinds return a final answer at once, and
    // the rest change how the call is served and fall through to the session check.
    if (auto action = state_->take(node_, op)) {
        switch (action->kind) {
            case Scripted::Kind::Status:
            case Scripted::Kind::RefuseLogin:
                // Status and RefuseLogin skip the session check entirely; the database travels
                // with the answer so a scripted statement reply can also name a database.
                entry.answer = action->status;
                entry.database = action->database;
                return entry;
            case Scripted::Kind::Exception:
                // Throwing out of the handler makes the server fail the exchange, unlike every
                // other path here, which replies with a status.
                throw std::runtime_error(action->message);
            case Scripted::Kind::Drop:
                // The placeholder answer only makes the caller return early without doing the
                // work.
                dropConnection();
                entry.answer = statusOf(kSuccess);  // never reaches the client
                return entry;
            case Scripted::Kind::Delay:
                // After the delay the call is served normally, including the session check below.
                state_->sleepFor(node_, action->delayMs);
                break;
            case Scripted::Kind::Hold:
                // Blocks on the scripted latch until it is released; false means the node stopped
                // while waiting.
                if (!state_->holdAt(node_, action->latch)) {
                    // The node stopped while the call waited: it was never applied, and the
                    // client must not read an answer saying otherwise.
                    dropConnection();
                    entry.answer = statusOf(kSuccess);  // never reaches the client
                    return entry;
                }
                break;
            case Scripted::Kind::OldProtocol:
                // Only openSession reads oldProtocol in this file; it then reports protocolVersion
                // instead of V3.
                entry.oldProtocol = true;
                entry.protocolVersion = action->protocolVersion;
                break;
            case Scripted::Kind::Truncate:
                // The broken frame is written to the socket directly and the call is still served,
                // so the normal reply follows it on the same connection.
                sendTruncatedReply(op);
                break;
            case Scripted::Kind::Rows:
                // Statement and query calls answer with these rows instead of running anything;
                // with rowsWithStatus the scripted status replaces success (see
                // answerScriptedRows).
                entry.rows = action->rows;
                if (action->rowsWithStatus) entry.rowsStatus = action->status;
                break;
            case Scripted::Kind::ServeRedirected:
                // The call is served normally, and RedirectOnSuccess then names this node in a
                // successful status.
                entry.redirectNode = action->status.redirectNode;
                break;
            case Scripted::Kind::RefuseOne:
                // Only the batch writes read this: storeEach answers the item at this position
                // with the refusal and does not store it.
                entry.refusedAt = action->position;
                entry.refusal = action->status;
                break;
        }
    }
    // A session id other than the one this connection logged in with is refused like no login at
    // all. For example, a call with session 7 on a connection holding session 5 gets kNotLoggedIn.
    if (needsSession && (!loggedIn_ || sessionId != sessionId_)) {
        entry.answer = statusOf(kNotLoggedIn, "Session id " + std::to_string(sessionId) +
                                                  " is not logged in on this connection");
    }
    return entry;
}

void ClusterHandler::dropConnection() {
    // Shutting the socket down makes the reply fail to go out, so the server ends the
    // connection and the client reads end of file instead of an answer.
    if (auto sock = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(socket_)) {
        ::shutdown(sock->getSocketFD(), SHUT_RDWR);
    } else if (socket_) {
        socket_->close();
    }
}

void ClusterHandler::sendTruncatedReply(const char* op) {
    // Reply header, the result struct's field 0 (a struct), then an unknown string field
    // that announces 100 bytes of which the frame holds 5.
    std::string body;
    // Appends single bytes; be32 below writes big-endian 32-bit values through it.
    auto u8 = [&](int v) { body.push_back(static_cast<char>(v)); };
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) u8((v >> shift) & 0xff);
    };
    // The strict binary header: version 1 in the high bytes and message type 2, REPLY, in the low
    // byte. The method name and sequence id follow.
    be32(0x80010002u);  // strict binary protocol, message type REPLY
    be32(static_cast<uint32_t>(std::strlen(op)));
    body += op;
    be32(0);  // sequence id
    // A field header is a type byte followed by a 16-bit big-endian field id; field 0 of a result
    // struct carries the success value.
    u8(12);   // STRUCT, field 0
    u8(0);
    u8(0);
    // Field 99 is unknown to the reader, which must skip it by reading all 100 bytes its length
    // announces.
    u8(11);  // STRING, field 99
    u8(0);
    u8(99);
    be32(100);
    body += "trunc";
    std::string frame;
    // With op "openSession" (11 bytes) the body is 4+4+11+4 header bytes, 3 for the struct field,
    // 3 for the string field, 4 for its length and 5 for "trunc": 38 bytes. The 4-byte prefix
    // written next holds 38.
    const uint32_t size = static_cast<uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
    frame += body;
    // Written straight to the transport, outside the server's normal reply path.
    socket_->write(reinterpret_cast<const uint8_t*>(frame.data()),
                   static_cast<uint32_t>(frame.size()));
    socket_->flush();
}

// Session and server information.

void ClusterHandler::openSession(TSOpenSessionResp& r, const TSOpenSessionReq& req) {
    // Set before enter so that even a scripted refusal reports V3; OldProtocol overrides it only
    // on a successful login at the end.
    r.__set_serverProtocolVersion(TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3);
    Entry e = enter("openSession", 0, req, /*needsSession=*/false);
    if (e.answer) {
        r.status = *e.answer;
        return;
    }
    const auto& users = state_->options.users;
    // With no users configured, any username and password log in; otherwise the pair must match
    // exactly.
    if (!users.empty()) {
        auto it = users.find(req.username);
        if (it == users.end() || it->second != req.password) {
            r.status = statusOf(kWrongLogin, "Authentication failed.");
            return;
        }
    }
    // Reads a key from the login configuration, giving the fallback when the key is absent.
    auto config = [&](const char* key, const std::string& fallback) {
        auto it = req.configuration.find(key);
        return it == req.configuration.end() ? fallback : it->second;
    };
    // A login into a database the node does not have is refused as USE of it would be.
    const std::string database = config("db", "");
    if (!database.empty() && !state_->store.hasDatabase(database)) {
        r.status = statusOf(kDatabaseNotExist, "Database " + database + " does not exist");
        return;
    }
    // Logging in again on the same connection closes the earlier session as lost first, so a
    // connection never holds more than one session.
    if (loggedIn_) state_->closeSession(sessionId_, /*lost=*/true);
    sessionId_ = state_->openSession(node_, connection_);
    loggedIn_ = true;
    database_ = database;
    // Only the exact value "table" makes SELECT read tables and sets tableModel on query answers;
    // anything else behaves as tree.
    dialect_ = config("sql_dialect", "tree");
    timeZone_ = req.zoneId;
    r.status = statusOf(kSuccess);
    r.__set_sessionId(sessionId_);
    if (e.oldProtocol) {
        r.__set_serverProtocolVersion(static_cast<TSProtocolVersion::type>(e.protocolVersion));
    }
}

void ClusterHandler::closeSession(TSStatus& r, const TSCloseSessionReq& req) {
    Entry e = enter("closeSession", req.sessionId, req);
    if (e.answer) {
        r = *e.answer;
        return;
    }
    // sessionId_ is the id the session check in enter already matched to req.sessionId. Clearing
    // loggedIn_ keeps the destructor from closing it a second time.
    state_->closeSession(sessionId_, /*lost=*/false);
    loggedIn_ = false;
    r = statusOf(kSuccess);
}

int64_t ClusterHandler::requestStatementId(const int64_t sessionId) {
    // The session id itself is logged as the request body.
    Entry e = enter("requestStatementId", sessionId, sessionId);
    if (e.answer) {
        // With no status to reply in, a missing session becomes a failed exchange on the client,
        // and any other scripted answer yields statement id 0.
        if (e.answer->code == kNotLoggedIn) throw std::runtime_error(e.answer->message);
        return 0;
    }
    return state_->newStatementId();
}

void ClusterHandler::getTimeZone(TSGetTimeZoneResp& r, const int64_t sessionId) {
    Entry e = enter("getTimeZone", sessionId, sessionId);
    if (e.answer) {
        r.status = *e.answer;
        return;
    }
    r.status = statusOf(kSuccess);
    r.timeZone = timeZone_;
}

void ClusterHandler::setTimeZone(TSStatus& r, const TSSetTimeZoneReq& req) {
    Entry e = enter("setTimeZone", req.sessionId, req);
    if (e.answer) {
        r = *e.answer;
        return;
    }
    timeZone_ = req.timeZone;
    r = statusOf(kSuccess);
}

void ClusterHandler::getProperties(ServerProperties& r) {
    // The Entry is ignored, so a scripted status cannot change this answer. Exception, Delay, Hold
    // and Drop still take effect inside enter.
    enter("getProperties", 0, std::string(), /*needsSession=*/false);
    r.version = "1.0.0-test";
    r.timestampPrecision = "ms";
}

void ClusterHandler::testConnectionEmptyRPC(TSStatus& r) {
    Entry e = enter("testConnectionEmptyRPC", 0, std::string(), /*needsSession=*/false);
    r = e.answer ? *e.answer : statusOf(kSuccess);
}

// Statements and queries.

void ClusterHandler::answerQuery(TSExecuteStatementResp& r, std::shared_ptr<const ResultSet> rs,
                                 int fetchSize) {
    // The full result set stays registered under queryId, and the first batch is taken at once.
    // The execute reply therefore carries the first rows, and moreData tells the client whether
    // fetch calls must follow.
    int64_t queryId = state_->registerQuery(sessionId_, rs);
    auto batch = state_->nextBatch(queryId, sessionId_, fetchSize, /*fetch=*/false);
    r.status = statusOf(kSuccess);
    r.__set_queryId(queryId);
    r.__set_columns(rs->columns);
    r.__set_dataTypeList(typeNames(rs->types));
    r.__set_ignoreTimeStamp(rs->ignoreTimeStamp);
    // Encodes only rows [begin, end) of the batch, in the layout options.blocks selects.
    r.__set_queryResult(encodeBatch(*rs, batch->begin, batch->end, state_->options.blocks));
    r.__set_moreData(batch->more);
    r.__set_tableModel(dialect_ == "table");
}

void ClusterHandler::answerScriptedRows(TSExecuteStatementResp& r, const Entry& e, int fetchSize) {
    // A query is still registered and its first batch built, so queryId and columns are filled in.
    answerQuery(r, e.rows, fetchSize);
    if (e.rowsStatus) {
        // Closing it straight away means the client gets columns and a scripted status but cannot
        // fetch further rows.
        state_->closeQuery(r.queryId, sessionId_);
        r.status = *e.rowsStatus;
    }
}

std::string ClusterHandler::qualifiedTable(const std::string& table) const {
    // With database_ "db1", "t1" becomes "db1.t1", "db2.t1" stays as is, and with no current
    // database "t1" stays "t1".
    if (database_.empty() || table.find('.') != std::string::npos) return table;
    return database_ + "." + table;
}

void ClusterHandler::runStatement(const char* op, TSExecuteStatementResp& r,
                                  const TSExecuteStatementReq& req) {
    // All six execute variants share this body and differ only in the op name logged and matched
    // against scripts.
    Entry e = enter(op, req.sessionId, req);
    // Declared before the first return, so every exit of this function passes through its
    // destructor.
    RedirectOnSuccess redirect(r.status, e.redirectNode);
    if (e.answer) {
        r.status = *e.answer;
        if (!e.database.empty()) r.__set_database(e.database);
        return;
    }
    // Scripted rows skip parsing; fetchSize is 0 when the request leaves it unset.
    if (e.rows) return answerScriptedRows(r, e, req.__isset.fetchSize ? req.fetchSize : 0);
    try {
        // A statement that fails to parse throws here and is answered through failureStatus below.
        Statement s = parseStatement(req.statement);
        // Query kinds return through this lambda, and answerQuery sets success itself, so only
        // create, drop and USE reach the success status at the end.
        auto answer = [&](ResultSet rs) {
            answerQuery(r, std::make_shared<const ResultSet>(std::move(rs)),
                        req.__isset.fetchSize ? req.fetchSize : 0);
        };
        switch (s.kind) {
            case Statement::Kind::ShowAvailableUrls: {
                ResultSet rs;
                rs.ignoreTimeStamp = true;
                rs.addColumn("RpcAddress", kText);
                rs.addColumn("RpcPort", kInt32);
                // One row per running node endpoint, with time 0 and ignoreTimeStamp set, so
                // clients can read the addresses of the nodes that are currently up.
                for (const auto& ep : state_->runningEndpoints()) {
                    rs.times.push_back(0);
                    rs.rows.push_back(
                        {Value::bytes(kText, ep.ip), Value::integer(kInt32, ep.port)});
                }
                return answer(std::move(rs));
            }
            case Statement::Kind::ShowDatabases:
                return answer(state_->store.showDatabases());
            case Statement::Kind::ShowTimeseries:
                return answer(state_->store.showTimeseries(s.name));
            case Statement::Kind::ShowTemplateNodes:
                return answer(state_->store.showTemplateNodes(s.name));
            case Statement::Kind::Select:
                // The session's dialect picks a table read of the qualified name or a device read
                // of the name as given.
                return answer(dialect_ == "table"
                                  ? state_->store.selectTable(qualifiedTable(s.name), s.range)
                                  : state_->store.selectDevice(s.name, s.range));
            case Statement::Kind::CreateDatabase:
                state_->store.createDatabase(s.name);
                break;
            case Statement::Kind::DropDatabase:
                state_->store.dropDatabases({s.name});
                break;
            case Statement::Kind::Use:
                // Refused with the same code and text as a login into a missing database, so USE
                // and login agree.
                if (!state_->store.hasDatabase(s.name)) {
                    throw StoreError(kDatabaseNotExist, "Database " + s.name + " does not exist");
                }
                // On success both the connection's current database and the reply's database field
                // change.
                database_ = s.name;
                r.__set_database(s.name);
                break;
        }
        r.status = statusOf(kSuccess);
    } catch (const std::exception& err) {
        r.status = failureStatus(err);
    }
}

void ClusterHandler::executeQueryStatementV2(TSExecuteStatementResp& r,
                                             const TSExecuteStatementReq& req) {
    runStatement("executeQueryStatementV2", r, req);
}
void ClusterHandler::executeUpdateStatementV2(TSExecuteStatementResp& r,
                                              const TSExecuteStatementReq& req) {
    runStatement("executeUpdateStatementV2", r, req);
}
void ClusterHandler::executeStatementV2(TSExecuteStatementResp& r,
                                        const TSExecuteStatementReq& req) {
    runStatement("executeStatementV2", r, req);
}
void ClusterHandler::executeStatement(TSExecuteStatementResp& r, const TSExecuteStatementReq& req) {
    runStatement("executeStatement", r, req);
}
void ClusterHandler::executeQueryStatement(TSExecuteStatementResp& r,
                                           const TSExecuteStatementReq& req) {
    runStatement("executeQueryStatement", r, req);
}
void ClusterHandler::executeUpdateStatement(TSExecuteStatementResp& r,
                                            const TSExecuteStatementReq& req) {
    runStatement("executeUpdateStatement", r, req);
}

template <class Req, class Produce>
void ClusterHandler::serveQuery(const char* op, TSExecuteStatementResp& r, const Req& req,
                                Produce&& produce) {
    // Same pattern as runStatement for the structured query calls, with produce() building the
    // result set from the store. Here a scripted answer never carries a database.
    Entry e = enter(op, req.sessionId, req);
    RedirectOnSuccess redirect(r.status, e.redirectNode);
    if (e.answer) {
        r.status = *e.answer;
        return;
    }
    const int fetchSize = req.__isset.fetchSize ? req.fetchSize : 0;
    if (e.rows) return answerScriptedRows(r, e, fetchSize);
    try {
        answerQuery(r, std::make_shared<const ResultSet>(produce()), fetchSize);
    } catch (const std::exception& err) {
        r.status = failureStatus(err);
    }
}

void ClusterHandler::rawDataQuery(const char* op, TSExecuteStatementResp& r,
                                  const TSRawDataQueryReq& req) {
    // The range is passed as given by the request's start and end times.
    serveQuery(op, r, req, [&] {
        return state_->store.rawData(req.paths, rangeOf(req.startTime, req.endTime));
    });
}

void ClusterHandler::executeRawDataQueryV2(TSExecuteStatementResp& r,
                                           const TSRawDataQueryReq& req) {
    rawDataQuery("executeRawDataQueryV2", r, req);
}
void ClusterHandler::executeRawDataQuery(TSExecuteStatementResp& r, const TSRawDataQueryReq& req) {
    rawDataQuery("executeRawDataQuery", r, req);
}

void ClusterHandler::lastDataQuery(const char* op, TSExecuteStatementResp& r,
                                   const TSLastDataQueryReq& req) {
    serveQuery(op, r, req, [&] { return state_->store.lastData(req.paths, req.time); });
}

void ClusterHandler::executeLastDataQuery(TSExecuteStatementResp& r,
                                          const TSLastDataQueryReq& req) {
    lastDataQuery("executeLastDataQuery", r, req);
}
void ClusterHandler::executeLastDataQueryV2(TSExecuteStatementResp& r,
                                            const TSLastDataQueryReq& req) {
    lastDataQuery("executeLastDataQueryV2", r, req);
}

void ClusterHandler::fetch(const char* op, TSFetchResultsResp& r, const TSFetchResultsReq& req) {
    // Set before enter, so isAlign is true in every reply, refusals included.
    r.isAlign = true;
    Entry e = enter(op, req.sessionId, req);
    if (e.answer) {
        r.status = *e.answer;
        return;
    }
    try {
        // fetch=true asks nextBatch for the rows after those already handed out; a null batch is
        // reported as kQueryNotFound.
        auto batch = state_->nextBatch(req.queryId, sessionId_, req.fetchSize, /*fetch=*/true);
        if (!batch) {
            r.status =
                statusOf(kQueryNotFound, "Query " + std::to_string(req.queryId) + " is not open");
            return;
        }
        r.status = statusOf(kSuccess);
        // An empty batch is still a success, with hasResultSet false and no queryResult set.
        r.hasResultSet = batch->end > batch->begin;
        if (r.hasResultSet) {
            r.__set_queryResult(
                encodeBatch(*batch->rs, batch->begin, batch->end, state_->options.blocks));
        }
        r.__set_moreData(batch->more);
    } catch (const std::exception& err) {
        r.status = failureStatus(err);
    }
}

void ClusterHandler::fetchResultsV2(TSFetchResultsResp& r, const TSFetchResultsReq& req) {
    fetch("fetchResultsV2", r, req);
}
void ClusterHandler::fetchResults(TSFetchResultsResp& r, const TSFetchResultsReq& req) {
    fetch("fetchResults", r, req);
}

void ClusterHandler::closeOperation(TSStatus& r, const TSCloseOperationReq& req) {
    Entry e = enter("closeOperation", req.sessionId, req);
    if (e.answer) {
        r = *e.answer;
        return;
    }
    // A query is closed only when queryId is present; without one the call still succeeds.
    if (req.__isset.queryId) state_->closeQuery(req.queryId, sessionId_);
    r = statusOf(kSuccess);
}

void ClusterHandler::cancelOperation(TSStatus& r, const TSCancelOperationReq& req) {
    Entry e = enter("cancelOperation", req.sessionId, req);
    if (e.answer) {
        r = *e.answer;
        return;
    }
    // Unlike closeOperation, this closes req.queryId unconditionally.
    state_->closeQuery(req.queryId, sessionId_);
    r = statusOf(kSuccess);
}

// Schema.

template <class Req, class Write>
void ClusterHandler::write(const char* op, TSStatus& r, const Req& req, Write&& body) {
    // Overload for requests that carry their own sessionId.
    write(op, r, req.sessionId, req, std::forward<Write>(body));
}

template <class Req, class Write>
void ClusterHandler::write(const char* op, TSStatus& r, int64_t sessionId, const Req& logged,
                           Write&& body) {
    // Adapts a body that takes no arguments; only the batch writes need the Entry, for RefuseOne.
    writeWithEntry(op, r, sessionId, logged, [&](const Entry&) { body(); });
}

template <class Req, class Write>
void ClusterHandler::writeWithEntry(const char* op, TSStatus& r, const Req& req, Write&& body) {
    writeWithEntry(op, r, req.sessionId, req, std::forward<Write>(body));
}

template <class Req, class Write>
void ClusterHandler::writeWithEntry(const char* op, TSStatus& r, int64_t sessionId,
                                    const Req& logged, Write&& body) {
    // Counts the call as an in-flight write from before enter until return. This covers delays,
    // holds, scripted answers and exceptions alike, since the destructor always calls writeEnded.
    struct InFlight {
        explicit InFlight(ClusterState& state) : state_(state) { state_.writeStarted(); }
        ~InFlight() { state_.writeEnded(); }
        ClusterState& state_;
    } inFlight(*state_);
    Entry e = enter(op, sessionId, logged);
    RedirectOnSuccess redirect(r, e.redirectNode);
    if (e.answer) {
        r = *e.answer;
        return;
    }
    // Success is set before the body runs so the body can replace it with a redirect or multiple
    // status. If the body throws, the failure status overwrites whatever it set.
    r = statusOf(kSuccess);
    try {
        body(e);
    } catch (const std::exception& err) {
        r = failureStatus(err);
    }
}

void ClusterHandler::setStorageGroup(TSStatus& r, const int64_t sessionId,
                                     const std::string& name) {
    // The bare name is logged as the request body.
    write("setStorageGroup", r, sessionId, name, [&] { state_->store.createDatabase(name); });
}

void ClusterHandler::deleteStorageGroups(TSStatus& r, const int64_t sessionId,
                                         const std::vector<std::string>& names) {
    write("deleteStorageGroups", r, sessionId, names, [&] { state_->store.dropDatabases(names); });
}

void ClusterHandler::deleteTimeseries(TSStatus& r, const int64_t sessionId,
                                      const std::vector<std::string>& paths) {
    write("deleteTimeseries", r, sessionId, paths, [&] { state_->store.deleteTimeseries(paths); });
}

void ClusterHandler::createTimeseries(TSStatus& r, const TSCreateTimeseriesReq& req) {
    write("createTimeseries", r, req, [&] {
        SeriesInfo info;
        info.type = req.dataType;
        info.encoding = req.encoding;
        info.compressor = req.compressor;
        info.alias = req.measurementAlias;
        info.tags = req.tags;
        info.attributes = req.attributes;
        state_->store.createTimeseries(req.path, info);
    });
}

void ClusterHandler::createAlignedTimeseries(TSStatus& r, const TSCreateAlignedTimeseriesReq& req) {
    write("createAlignedTimeseries", r, req, [&] {
        // Missing types default to kText and missing encodings and compressors to 0. For example,
        // prefix "root.sg.d1" with measurements s1 and s2 and one type creates s1 with that type
        // and s2 as text; series already created stay if a later one throws.
        for (size_t k = 0; k < req.measurements.size(); ++k) {
            SeriesInfo info;
            info.type = k < req.dataTypes.size() ? req.dataTypes[k] : kText;
            info.encoding = k < req.encodings.size() ? req.encodings[k] : 0;
            info.compressor = k < req.compressors.size() ? req.compressors[k] : 0;
            state_->store.createTimeseries(req.prefixPath + "." + req.measurements[k], info);
        }
    });
}

void ClusterHandler::createMultiTimeseries(TSStatus& r, const TSCreateMultiTimeseriesReq& req) {
    write("createMultiTimeseries", r, req, [&] {
        // Unlike the aligned call, these three lists must match paths exactly, and this is checked
        // before anything is created. Alias, tag and attribute lists may be shorter.
        if (req.dataTypes.size() != req.paths.size() || req.encodings.size() != req.paths.size() ||
            req.compressors.size() != req.paths.size()) {
            throw StoreError(kSyntaxError,
                             "paths, types, encodings and compressors differ in length");
        }
        for (size_t k = 0; k < req.paths.size(); ++k) {
            SeriesInfo info;
            info.type = req.dataTypes[k];
            info.encoding = req.encodings[k];
            info.compressor = req.compressors[k];
            if (k < req.measurementAliasList.size()) info.alias = req.measurementAliasList[k];
            if (k < req.tagsList.size()) info.tags = req.tagsList[k];
            if (k < req.attributesList.size()) info.attributes = req.attributesList[k];
            state_->store.createTimeseries(req.paths[k], info);
        }
    });
}

void ClusterHandler::deleteData(TSStatus& r, const TSDeleteDataReq& req) {
    write("deleteData", r, req,
          [&] { state_->store.deleteData(req.paths, req.startTime, req.endTime); });
}

// Writes.

TSStatus ClusterHandler::redirectFor(const std::string& deviceKey) const {
    // Names the leader's endpoint only when the device key has a leader on another node. A key
    // with no leader, or led by this node, gives plain success.
    TSStatus s = statusOf(kSuccess);
    auto leader = state_->leader(deviceKey);
    if (leader && *leader != node_) s.__set_redirectNode(state_->endpoint(*leader));
    return s;
}

// For example, keys d1 (led here) and d2 (led by node 2) give kMultipleStatus with subStatus
// [success, success with redirect to node 2]. An empty key list, or no redirects at all, gives
// plain success.
TSStatus ClusterHandler::multiDeviceStatus(const std::vector<std::string>& deviceKeys) const {
    std::vector<TSStatus> subs;
    bool any = false;
    for (const auto& key : deviceKeys) {
        subs.push_back(redirectFor(key));
        any |= subs.back().__isset.redirectNode;
    }
    if (!any) return statusOf(kSuccess);
    TSStatus s = statusOf(kMultipleStatus);
    s.__set_subStatus(subs);
    return s;
}

void ClusterHandler::storeTablet(const TSInsertTabletReq& req, TSStatus& r) {
    // Thrown as a runtime_error, so the client sees kInternalError, not a store refusal.
    if (req.types.size() != req.measurements.size()) {
        throw std::runtime_error("tablet of " + req.prefixPath + " has " +
                                 std::to_string(req.measurements.size()) + " columns and " +
                                 std::to_string(req.types.size()) + " types");
    }
    // Both decoders read req.size rows from the tablet's buffers.
    std::vector<int64_t> times = decodeTabletTimes(req.timestamps, req.size);
    auto columns = decodeTabletValues(req.values, req.types, req.size);
    std::vector<Value> row(columns.size());
    // Inside rowAt, r is the row index, not the status. It fills the shared row buffer and returns
    // a copy of it.
    auto rowAt = [&](size_t r) {
        for (size_t c = 0; c < columns.size(); ++c) row[c] = columns[c][r];
        return row;
    };
    if (req.__isset.writeToTable && req.writeToTable) {
        const std::string table = qualifiedTable(req.prefixPath);
        std::vector<TSStatus> subs;
        bool redirected = false;
        for (size_t k = 0; k < times.size(); ++k) {
            // Called for its side effect of filling row; the returned copy is not used.
            rowAt(k);
            std::string device = req.prefixPath;
            for (size_t c = 0; c < columns.size(); ++c) {
                // Category-0 columns form the device key, each appended after a dot with null as
                // empty. For example, prefix "t" with values "bj" and null gives "t.bj."; the key
                // uses prefixPath, not the qualified table.
                if (c < req.columnCategories.size() && req.columnCategories[c] == 0) {
                    device += "." + (row[c].isNull ? std::string() : row[c].s);
                }
            }
            subs.push_back(redirectFor(device));
            redirected |= subs.back().__isset.redirectNode;
            state_->store.writeTableRow(table, req.measurements, req.columnCategories, times[k],
                                        row);
        }
        // Sub-statuses are attached only when some row redirects, and the code stays success
        // instead of kMultipleStatus as in multiDeviceStatus.
        if (redirected) r.__set_subStatus(subs);
        return;
    }
    // Tree tablets are written in one call, and the whole tablet is redirected by its prefix path.
    state_->store.writeRows(req.prefixPath, req.measurements, times, columns);
    r = redirectFor(req.prefixPath);
}

template <class StoreOne>
std::optional<TSStatus> ClusterHandler::storeEach(const Entry& e, size_t n, StoreOne&& storeOne) {
    // Each item is stored on its own: the scripted position gets the refusal and is skipped, an
    // item that throws gets its failure status, and the rest still run. A refusedAt of n or more
    // never matches.
    std::vector<TSStatus> subs(n, statusOf(kSuccess));
    bool refused = false;
    for (size_t k = 0; k < n; ++k) {
        if (e.refusedAt && *e.refusedAt == k) {
            subs[k] = e.refusal;
            refused = true;
            continue;
        }
        try {
            storeOne(k);
        } catch (const std::exception& err) {
            subs[k] = failureStatus(err);
            refused = true;
        }
    }
    // nullopt means every item was stored, so the caller answers with redirects instead. For
    // example, n=3 with refusedAt 1 gives kMultipleStatus with [success, refusal, success].
    if (!refused) return std::nullopt;
    TSStatus answer = statusOf(kMultipleStatus);
    answer.__set_subStatus(subs);
    return answer;
}

void ClusterHandler::insertTablet(TSStatus& r, const TSInsertTabletReq& req) {
    write("insertTablet", r, req, [&] {
        // With discardWrites the call still succeeds but stores nothing; otherwise storeTablet may
        // replace r with a redirect.
        if (!state_->options.discardWrites) storeTablet(req, r);
    });
}

void ClusterHandler::insertTablets(TSStatus& r, const TSInsertTabletsReq& req) {
    writeWithEntry("insertTablets", r, req, [&](const Entry& e) {
        const size_t n = req.prefixPaths.size();
        // Lengths are checked before discardWrites, so a malformed request fails even when writes
        // are discarded.
        if (req.measurementsList.size() != n || req.valuesList.size() != n ||
            req.timestampsList.size() != n || req.typesList.size() != n ||
            req.sizeList.size() != n) {
            throw std::runtime_error("insertTablets lists differ in length");
        }
        if (state_->options.discardWrites) return;
        auto refused = storeEach(e, n, [&](size_t k) {
            // Each split-out tablet leaves writeToTable unset, so storeTablet always stores it as
            // a tree tablet.
            TSInsertTabletReq one;
            one.prefixPath = req.prefixPaths[k];
            one.measurements = req.measurementsList[k];
            one.values = req.valuesList[k];
            one.timestamps = req.timestampsList[k];
            one.types = req.typesList[k];
            one.size = req.sizeList[k];
            // Per-tablet redirects are dropped; the reply's redirects come from multiDeviceStatus
            // over all prefix paths instead.
            TSStatus ignored;
            storeTablet(one, ignored);
        });
        r = refused ? *refused : multiDeviceStatus(req.prefixPaths);
    });
}

void ClusterHandler::insertRecord(TSStatus& r, const TSInsertRecordReq& req) {
    write("insertRecord", r, req, [&] {
        if (state_->options.discardWrites) return;
        // The record's values are decoded from the request's byte buffer before the row is
        // written.
        state_->store.writeRow(req.prefixPath, req.measurements, req.timestamp,
                               decodeRecordValues(req.values));
        r = redirectFor(req.prefixPath);
    });
}

void ClusterHandler::insertStringRecord(TSStatus& r, const TSInsertStringRecordReq& req) {
    write("insertStringRecord", r, req, [&] {
        if (state_->options.discardWrites) return;
        state_->store.writeTextRow(req.prefixPath, req.measurements, req.timestamp, req.values);
        r = redirectFor(req.prefixPath);
    });
}

void ClusterHandler::insertRecords(TSStatus& r, const TSInsertRecordsReq& req) {
    writeWithEntry("insertRecords", r, req, [&](const Entry& e) {
        const size_t n = req.prefixPaths.size();
        if (req.measurementsList.size() != n || req.valuesList.size() != n ||
            req.timestamps.size() != n) {
            throw std::runtime_error("insertRecords lists differ in length");
        }
        if (state_->options.discardWrites) return;
        auto refused = storeEach(e, n, [&](size_t k) {
            state_->store.writeRow(req.prefixPaths[k], req.measurementsList[k], req.timestamps[k],
                                   decodeRecordValues(req.valuesList[k]));
        });
        r = refused ? *refused : multiDeviceStatus(req.prefixPaths);
    });
}

void ClusterHandler::insertRecordsOfOneDevice(TSStatus& r,
                                              const TSInsertRecordsOfOneDeviceReq& req) {
    writeWithEntry("insertRecordsOfOneDevice", r, req, [&](const Entry& e) {
        // Row count comes from the timestamps; both per-row lists must match it.
        const size_t n = req.timestamps.size();
        if (req.measurementsList.size() != n || req.valuesList.size() != n) {
            throw std::runtime_error("insertRecordsOfOneDevice lists differ in length");
        }
        if (state_->options.discardWrites) return;
        auto refused = storeEach(e, n, [&](size_t k) {
            state_->store.writeRow(req.prefixPath, req.measurementsList[k], req.timestamps[k],
                                   decodeRecordValues(req.valuesList[k]));
        });
        // Every row shares one device, so a clean batch gets a single redirectFor status instead
        // of sub-statuses.
        r = refused ? *refused : redirectFor(req.prefixPath);
    });
}

void ClusterHandler::insertStringRecordsOfOneDevice(
    TSStatus& r, const TSInsertStringRecordsOfOneDeviceReq& req) {
    writeWithEntry("insertStringRecordsOfOneDevice", r, req, [&](const Entry& e) {
        const size_t n = req.timestamps.size();
        if (req.measurementsList.size() != n || req.valuesList.size() != n) {
            throw std::runtime_error("insertStringRecordsOfOneDevice lists differ in length");
        }
        if (state_->options.discardWrites) return;
        auto refused = storeEach(e, n, [&](size_t k) {
            state_->store.writeTextRow(req.prefixPath, req.measurementsList[k], req.timestamps[k],
                                       req.valuesList[k]);
        });
        r = refused ? *refused : redirectFor(req.prefixPath);
    });
}

void ClusterHandler::insertStringRecords(TSStatus& r, const TSInsertStringRecordsReq& req) {
    writeWithEntry("insertStringRecords", r, req, [&](const Entry& e) {
        const size_t n = req.prefixPaths.size();
        if (req.measurementsList.size() != n || req.valuesList.size() != n ||
            req.timestamps.size() != n) {
            throw std::runtime_error("insertStringRecords lists differ in length");
        }
        if (state_->options.discardWrites) return;
        auto refused = storeEach(e, n, [&](size_t k) {
            state_->store.writeTextRow(req.prefixPaths[k], req.measurementsList[k],
                                       req.timestamps[k], req.valuesList[k]);
        });
        r = refused ? *refused : multiDeviceStatus(req.prefixPaths);
    });
}

// Test inserts reach the server and are checked for a session, but store nothing.
void ClusterHandler::testInsertTablet(TSStatus& r, const TSInsertTabletReq& req) {
    // The empty body still runs through logging, scripting, the session check and the in-flight
    // count.
    write("testInsertTablet", r, req, [] {});
}
void ClusterHandler::testInsertTablets(TSStatus& r, const TSInsertTabletsReq& req) {
    write("testInsertTablets", r, req, [] {});
}
void ClusterHandler::testInsertRecord(TSStatus& r, const TSInsertRecordReq& req) {
    write("testInsertRecord", r, req, [] {});
}
void ClusterHandler::testInsertStringRecord(TSStatus& r, const TSInsertStringRecordReq& req) {
    write("testInsertStringRecord", r, req, [] {});
}
void ClusterHandler::testInsertRecords(TSStatus& r, const TSInsertRecordsReq& req) {
    write("testInsertRecords", r, req, [] {});
}
void ClusterHandler::testInsertRecordsOfOneDevice(TSStatus& r,
                                                  const TSInsertRecordsOfOneDeviceReq& req) {
    write("testInsertRecordsOfOneDevice", r, req, [] {});
}
void ClusterHandler::testInsertStringRecords(TSStatus& r, const TSInsertStringRecordsReq& req) {
    write("testInsertStringRecords", r, req, [] {});
}

// Templates.

void ClusterHandler::createSchemaTemplate(TSStatus& r, const TSCreateSchemaTemplateReq& req) {
    write("createSchemaTemplate", r, req, [&] {
        DecodedTemplate t = decodeTemplate(req.serializedTemplate);
        // The request's name overrides whatever name the serialized template carried.
        t.name = req.name;
        state_->store.createTemplate(t);
    });
}

void ClusterHandler::appendSchemaTemplate(TSStatus& r, const TSAppendSchemaTemplateReq& req) {
    write("appendSchemaTemplate", r, req, [&] {
        state_->store.appendToTemplate(req.name, req.isAligned, req.measurements, req.dataTypes,
                                       req.encodings, req.compressors);
    });
}

void ClusterHandler::pruneSchemaTemplate(TSStatus& r, const TSPruneSchemaTemplateReq& req) {
    write("pruneSchemaTemplate", r, req, [&] { state_->store.pruneTemplate(req.name, req.path); });
}

void ClusterHandler::querySchemaTemplate(TSQueryTemplateResp& r, const TSQueryTemplateReq& req) {
    // The query type is echoed before enter, so even a refusal carries it.
    r.queryType = req.queryType;
    Entry e = enter("querySchemaTemplate", req.sessionId, req);
    if (e.answer) {
        r.status = *e.answer;
        return;
    }
    try {
        switch (req.queryType) {
            // Type 0 counts every measurement, using an empty prefix; 1 and 2 call templateHas
            // with its flag true and false; 3 lists the measurements under req.measurement.
            case 0:
                r.__set_count(
                    static_cast<int32_t>(state_->store.templateMeasurements(req.name, "").size()));
                break;
            case 1:
                r.__set_result(state_->store.templateHas(req.name, req.measurement, true));
                break;
            case 2:
                r.__set_result(state_->store.templateHas(req.name, req.measurement, false));
                break;
            case 3:
                r.__set_measurements(state_->store.templateMeasurements(req.name, req.measurement));
                break;
            default:
                // Any other query type is refused with kSyntaxError, without touching the store.
                throw StoreError(kSyntaxError,
                                 "unknown template query type " + std::to_string(req.queryType));
        }
        r.status = statusOf(kSuccess);
    } catch (const std::exception& err) {
        r.status = failureStatus(err);
    }
}

void ClusterHandler::setSchemaTemplate(TSStatus& r, const TSSetSchemaTemplateReq& req) {
    write("setSchemaTemplate", r, req,
          [&] { state_->store.setTemplate(req.templateName, req.prefixPath); });
}

void ClusterHandler::unsetSchemaTemplate(TSStatus& r, const TSUnsetSchemaTemplateReq& req) {
    write("unsetSchemaTemplate", r, req,
          [&] { state_->store.unsetTemplate(req.prefixPath, req.templateName); });
}

void ClusterHandler::dropSchemaTemplate(TSStatus& r, const TSDropSchemaTemplateReq& req) {
    write("dropSchemaTemplate", r, req, [&] { state_->store.dropTemplate(req.templateName); });
}

// Factory: one handler per accepted connection, deleted when the connection ends.

IClientRPCServiceIf* ClusterHandlerFactory::getHandler(
    const apache::thrift::TConnectionInfo& info) {
    // Each handler shares the node's state and keeps the connection's transport, which
    // dropConnection and sendTruncatedReply write to.
    return new ClusterHandler(state_, node_, info.transport);
}

// Deleting the handler runs its destructor, which closes any open session as lost and decrements
// the open connection count.
void ClusterHandlerFactory::releaseHandler(IClientRPCServiceIf* handler) { delete handler; }

}  // namespace cluster
}  // namespace orvex
