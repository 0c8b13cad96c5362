#ifndef ORVEX_SESSION_H
#define ORVEX_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DataTypes.h"
#include "OrvexExport.h"
#include "SessionDefaults.h"
#include "SslConfig.h"
#include "Tablet.h"

// A client session with a cluster: it logs in to one node (the default connection) and,
// with redirection on, keeps further connections to the nodes that lead the devices it
// writes.
//
// Thread-safety: a session serves one caller thread at a time. Writes of several devices
// may send their groups from worker threads of their own; they have ended when the call
// returns or raises.
class ORVEX_EXPORT Session {
public:
    class Impl;

    // `rpcPort` is read as a base-10 integer (leading blanks and a sign accepted, reading
    // stops at the first non-digit); std::invalid_argument or std::out_of_range otherwise.
    Session(const std::string& host, const std::string& rpcPort, const std::string& username,
            const std::string& password, const std::string& zoneId, int fetchSize);
    Session(const std::string& host, int rpcPort, const std::string& username,
            const std::string& password, const std::string& zoneId, int fetchSize);
    Session(const std::string& host, int rpcPort, const std::string& username,
            const std::string& password);
    Session(const std::string& host, int rpcPort);
    // Each URL is "host:port" (an IPv6 host in brackets); unusable and repeated ones are
    // skipped when the session opens.
    Session(const std::vector<std::string>& nodeUrls, const std::string& username,
            const std::string& password);
    // Closes the session; never raises.
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opening an open session does nothing; the arguments have no effect. Every failure is
    // raised as OrvexException with its text.
    void open();
    void open(bool enableRPCCompression);
    void open(bool enableRPCCompression, int connectionTimeoutInMs);
    // Closes every connection once and releases the node source; closing a closed session
    // does nothing. Failures of single connections are logged and skipped.
    void close();

    // Take effect for connections made later; nothing is sent.
    void setDatabase(const std::string& database);
    void changeDatabase(const std::string& database);
    std::string getDatabase() const;
    void setSqlDialect(const std::string& dialect);
    // Only while closed: OrvexException on an open session, std::invalid_argument for
    // settings that cannot work.
    void setSslConfig(const SslConfig& sslConfig);

    // The server's zone id of the default connection; the session's own is not changed.
    std::string getTimeZone();
    void setTimeZone(const std::string& zoneId);

    // Records. Typed values point at one value each, in the host's representation: bool,
    // int32_t, int64_t (INT64 and TIMESTAMP), float, double, OrvexDate, or a NUL-terminated
    // text for TEXT, BLOB, STRING and OBJECT. Every record needs as many types as values,
    // and a non-null pointer for every type that carries a value (OrvexException).
    void insertRecord(const std::string& deviceId, int64_t time,
                      const std::vector<std::string>& measurements,
                      const std::vector<std::string>& values);
    void insertRecord(const std::string& deviceId, int64_t time,
                      const std::vector<std::string>& measurements,
                      const std::vector<TSDataType::TSDataType>& types,
                      const std::vector<char*>& values);
    void insertAlignedRecord(const std::string& deviceId, int64_t time,
                             const std::vector<std::string>& measurements,
                             const std::vector<std::string>& values);
    void insertAlignedRecord(const std::string& deviceId, int64_t time,
                             const std::vector<std::string>& measurements,
                             const std::vector<TSDataType::TSDataType>& types,
                             const std::vector<char*>& values);

    // Lists of unequal length raise std::exception "deviceIds, times, measurementsList and
    // valuesList's size should be equal"; the typed forms also need one type list per
    // value list (OrvexException).
    void insertRecords(const std::vector<std::string>& deviceIds, const std::vector<int64_t>& times,
                       const std::vector<std::vector<std::string>>& measurementsList,
                       const std::vector<std::vector<std::string>>& valuesList);
    void insertRecords(const std::vector<std::string>& deviceIds, const std::vector<int64_t>& times,
                       const std::vector<std::vector<std::string>>& measurementsList,
                       const std::vector<std::vector<TSDataType::TSDataType>>& typesList,
                       const std::vector<std::vector<char*>>& valuesList);
    void insertAlignedRecords(const std::vector<std::string>& deviceIds,
                              const std::vector<int64_t>& times,
                              const std::vector<std::vector<std::string>>& measurementsList,
                              const std::vector<std::vector<std::string>>& valuesList);
    void insertAlignedRecords(const std::vector<std::string>& deviceIds,
                              const std::vector<int64_t>& times,
                              const std::vector<std::vector<std::string>>& measurementsList,
                              const std::vector<std::vector<TSDataType::TSDataType>>& typesList,
                              const std::vector<std::vector<char*>>& valuesList);

    // Records of one device. The four lists must be of equal length (OrvexException); they
    // are left in time order. With `sorted` true the caller guarantees ascending times.
    void insertRecordsOfOneDevice(const std::string& deviceId, std::vector<int64_t>& times,
                                  std::vector<std::vector<std::string>>& measurementsList,
                                  std::vector<std::vector<TSDataType::TSDataType>>& typesList,
                                  std::vector<std::vector<char*>>& valuesList);
    void insertRecordsOfOneDevice(const std::string& deviceId, std::vector<int64_t>& times,
                                  std::vector<std::vector<std::string>>& measurementsList,
                                  std::vector<std::vector<TSDataType::TSDataType>>& typesList,
                                  std::vector<std::vector<char*>>& valuesList, bool sorted);
    void insertAlignedRecordsOfOneDevice(
        const std::string& deviceId, std::vector<int64_t>& times,
        std::vector<std::vector<std::string>>& measurementsList,
        std::vector<std::vector<TSDataType::TSDataType>>& typesList,
        std::vector<std::vector<char*>>& valuesList);
    void insertAlignedRecordsOfOneDevice(
        const std::string& deviceId, std::vector<int64_t>& times,
        std::vector<std::vector<std::string>>& measurementsList,
        std::vector<std::vector<TSDataType::TSDataType>>& typesList,
        std::vector<std::vector<char*>>& valuesList, bool sorted);

    // Tree-model tablets. An unsorted tablet is sorted in place unless `sorted` is true.
    // The one-argument insertTablet and insertTablets, both insertAlignedTablet forms and
    // insertAlignedTablets raise every failure as a plain std::exception with its message;
    // the others raise the library's own exceptions.
    void insertTablet(Tablet& tablet);
    void insertTablet(Tablet& tablet, bool sorted);
    void insertAlignedTablet(Tablet& tablet);
    void insertAlignedTablet(Tablet& tablet, bool sorted);
    // Keys pick connections (with redirection on); the tablets name their own devices. A
    // multi-tablet write sorts every unsorted tablet whatever `sorted` says.
    void insertTablets(std::unordered_map<std::string, Tablet*>& tablets);
    void insertTablets(std::unordered_map<std::string, Tablet*>& tablets, bool sorted);
    void insertAlignedTablets(std::unordered_map<std::string, Tablet*>& tablets,
                              bool sorted = false);

    // Table-model tablet; the caller's tablet is not changed.
    void insertRelationalTablet(Tablet& tablet);
    void insertRelationalTablet(Tablet& tablet, bool sorted);

private:
    friend class SessionAccess;

    std::unique_ptr<Impl> impl_;
};

#endif  // ORVEX_SESSION_H
