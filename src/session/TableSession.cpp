/*
 * Offers the table-model subset of a Session by forwarding each call to a Session it shares
 * ownership of. insert always goes through insertRelationalTablet, so its rows are routed by
 * device as a table-model write. Open, close, statements, TLS and time-outs act on the shared
 * session, so they also affect any other holder of it.
 */
#include "TableSession.h"

#include <memory>
#include <string>
#include <utility>

#include "Session.h"

TableSession::TableSession(std::shared_ptr<Session> session) : session_(std::move(session)) {}

TableSession::~TableSession() = default;

void TableSession::open(bool enableRPCCompression) { session_->open(enableRPCCompression); }

void TableSession::close() { session_->close(); }

// Exceptions from the session pass through with their own types.
void TableSession::insert(Tablet& tablet, bool sorted) {
    session_->insertRelationalTablet(tablet, sorted);
}

void TableSession::executeNonQueryStatement(const std::string& sql) {
    session_->executeNonQueryStatement(sql);
}

std::unique_ptr<SessionDataSet> TableSession::executeQueryStatement(const std::string& sql) {
    return session_->executeQueryStatement(sql);
}

std::unique_ptr<SessionDataSet> TableSession::executeQueryStatement(const std::string& sql,
                                                                    int64_t timeoutInMs) {
    return session_->executeQueryStatement(sql, timeoutInMs);
}

void TableSession::setSslConfig(const SslConfig& sslConfig) { session_->setSslConfig(sslConfig); }

void TableSession::setRequestTimeoutMs(int32_t ms) { session_->setRequestTimeoutMs(ms); }

void TableSession::setOperationTimeoutMs(int64_t ms) { session_->setOperationTimeoutMs(ms); }

int64_t TableSession::getOperationTimeoutMs() const { return session_->getOperationTimeoutMs(); }

std::string TableSession::getDatabase() { return session_->getDatabase(); }
