#ifndef ORVEX_TABLE_SESSION_H
#define ORVEX_TABLE_SESSION_H

#include <cstdint>
#include <memory>
#include <string>

#include "Exceptions.h"  // the exceptions the calls raise, for the callers that catch them
#include "OrvexExport.h"
#include "SessionDataSet.h"
#include "SslConfig.h"
#include "Tablet.h"

class Session;

// The table-model face of a Session: each operation is one call of that session. Shares
// ownership of the session, which closes when its last owner lets it go. Thread-safety as
// Session: one caller thread at a time.
class ORVEX_EXPORT TableSession {
public:
    explicit TableSession(std::shared_ptr<Session> session);
    ~TableSession();

    TableSession(const TableSession&) = delete;
    TableSession& operator=(const TableSession&) = delete;

    // The flag has no effect.
    void open(bool enableRPCCompression = false);
    void close();

    // The caller's tablet is not changed.
    void insert(Tablet& tablet, bool sorted = false);
    void executeNonQueryStatement(const std::string& sql);
    std::unique_ptr<SessionDataSet> executeQueryStatement(const std::string& sql);
    std::unique_ptr<SessionDataSet> executeQueryStatement(const std::string& sql,
                                                          int64_t timeoutInMs);
    // Only while closed, as Session::setSslConfig.
    void setSslConfig(const SslConfig& sslConfig);
    // As Session::setRequestTimeoutMs.
    void setRequestTimeoutMs(int32_t ms);
    // As Session::setOperationTimeoutMs and Session::getOperationTimeoutMs.
    void setOperationTimeoutMs(int64_t ms);
    int64_t getOperationTimeoutMs() const;

private:
    friend class TableSessionAccess;  // the library's own code (the batch writer)

    std::string getDatabase();

    std::shared_ptr<Session> session_;
};

#endif  // ORVEX_TABLE_SESSION_H
