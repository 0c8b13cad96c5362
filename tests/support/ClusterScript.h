#ifndef ORVEX_TEST_CLUSTER_SCRIPT_H
#define ORVEX_TEST_CLUSTER_SCRIPT_H

// Scripted behaviour of a test node: queued per node and per operation name (the message
// name, such as "insertTablet", or "*" for any operation that has no queue of its own) and
// consumed one per call, in order.

#include <cstddef>
#include <memory>
#include <string>

#include "common_types.h"
#include "support/ClusterStore.h"

namespace orvex {
namespace cluster {

struct Scripted {
    enum class Kind {
        Status,       // answer with `status` (in the reply's status field) and do nothing else
        Exception,    // answer with an application exception carrying `message`
        Drop,         // close the connection without a reply
        Delay,        // wait `delayMs` (at most 10 s, cut short when the node stops), then serve
        RefuseLogin,  // openSession only: status `status` (default 801 "Authentication failed.")
        OldProtocol,  // openSession only: log in, but report `protocolVersion` (V1 by default)
        Truncate,     // first send a reply frame cut inside its result struct, then serve
        Rows,         // queries only: answer with `rows` instead of running the query
        ServeRedirected,  // serve the call, then name `status.redirectNode` in a passing reply
        Hold,  // wait at latch `latch` until released (at most 10 s), then serve; a node that
               // stops meanwhile cuts the connection without serving (TestCluster::hold)
        RefuseOne,  // grouped writes (several tablets or records): store every entry but
                    // the one at `position`, and answer 302 with one sub-status per entry,
                    // `status` for that one
    };

    Kind kind = Kind::Status;
    TSStatus status;
    std::string message;
    int delayMs = 0;
    int protocolVersion = 0;  // OldProtocol: the version the login reports
    std::string database;     // Status: a statement's reply also names this database
    size_t latch = 0;         // Hold: the latch the call waits at
    size_t position = 0;      // RefuseOne: the refused entry's place in the request
    std::shared_ptr<const ResultSet> rows;
    bool rowsWithStatus = false;  // Rows: the reply carries `status` instead of success

    static Scripted withStatus(const TSStatus& s) {
        Scripted a;
        a.status = s;
        return a;
    }
    static Scripted withStatus(int code, const std::string& message = "", bool needRetry = false) {
        TSStatus s;
        s.__set_code(code);
        if (!message.empty()) s.__set_message(message);
        if (needRetry) s.__set_needRetry(true);
        return withStatus(s);
    }
    // A statement's reply with `code` that names `database` as the current one.
    static Scripted statusNamingDatabase(int code, const std::string& database) {
        Scripted a = withStatus(code, "failed after switching");
        a.database = database;
        return a;
    }
    // Success that recommends another node for the request's device.
    static Scripted redirect(const TEndPoint& node, int code = 200) {
        TSStatus s;
        s.__set_code(code);
        s.__set_redirectNode(node);
        return withStatus(s);
    }
    // A grouped write partly refused: the tablet or record at `position` is not stored and
    // its sub-status is `code` (and `message`, when not empty).
    static Scripted refuseOne(size_t position, int code, const std::string& message = "") {
        Scripted a = withStatus(code, message);
        a.kind = Kind::RefuseOne;
        a.position = position;
        return a;
    }
    static Scripted exception(const std::string& message) {
        Scripted a;
        a.kind = Kind::Exception;
        a.message = message;
        return a;
    }
    static Scripted drop() {
        Scripted a;
        a.kind = Kind::Drop;
        return a;
    }
    static Scripted delay(int ms) {
        Scripted a;
        a.kind = Kind::Delay;
        a.delayMs = ms;
        return a;
    }
    static Scripted hold(size_t latch) {
        Scripted a;
        a.kind = Kind::Hold;
        a.latch = latch;
        return a;
    }
    static Scripted refuseLogin(const std::string& message = "Authentication failed.") {
        Scripted a = withStatus(801, message);
        a.kind = Kind::RefuseLogin;
        return a;
    }
    // A query answer of the caller's making (for example "SHOW AVAILABLE URLS" naming
    // wildcard addresses, or lacking a column); it is fetched and closed like any other.
    static Scripted answerRows(ResultSet rs) {
        Scripted a;
        a.kind = Kind::Rows;
        a.rows = std::make_shared<const ResultSet>(std::move(rs));
        return a;
    }
    // The same, sharing rows made once (a benchmark's prepared result, answered many times).
    static Scripted answerRows(std::shared_ptr<const ResultSet> rs) {
        Scripted a;
        a.kind = Kind::Rows;
        a.rows = std::move(rs);
        return a;
    }
    // A query answer carrying rows under a status of the caller's choosing (a status asking
    // for a retry with rows all the same); the server keeps no query open for it.
    static Scripted answerRows(ResultSet rs, const TSStatus& status) {
        Scripted a = answerRows(std::move(rs));
        a.status = status;
        a.rowsWithStatus = true;
        return a;
    }
    // Serves the call as usual (a query is opened and answered) and adds `node` as the
    // redirect node of the reply's status when that status passed.
    static Scripted serveRedirected(const TEndPoint& node) {
        Scripted a;
        a.kind = Kind::ServeRedirected;
        a.status.__set_redirectNode(node);
        return a;
    }
    static Scripted oldProtocol() {
        Scripted a;
        a.kind = Kind::OldProtocol;
        return a;
    }
    // Logs in, reporting the given TSProtocolVersion value.
    static Scripted serverProtocol(int version) {
        Scripted a = oldProtocol();
        a.protocolVersion = version;
        return a;
    }
    // The client reads a whole frame that ends inside the result struct (a string field
    // announcing more bytes than the frame has left); the real reply follows it and the
    // connection stays open.
    static Scripted truncatedReply() {
        Scripted a;
        a.kind = Kind::Truncate;
        return a;
    }
};

}  // namespace cluster
}  // namespace orvex

#endif
