#ifndef ORVEX_SESSION_H
#define ORVEX_SESSION_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DataTypes.h"
#include "Exceptions.h"  // the exceptions the calls raise, for the callers that catch them
#include "OrvexExport.h"
#include "SessionDataSet.h"
#include "SessionDefaults.h"
#include "SslConfig.h"
#include "Tablet.h"
#include "Template.h"

class AbstractSessionBuilder;
namespace orvex {
struct SessionSettings;
}

// A client session with a cluster: it logs in to one node (the default connection) and,
// with redirection on, keeps further connections to the nodes that lead the devices it
// writes.
//
// Thread-safety: a session serves one caller thread at a time. Writes of several devices
// may send their groups from worker threads of their own; they have ended when the call
// returns or raises.
class ORVEX_EXPORT Session {
public:
    class ORVEX_NO_EXPORT Impl;

    // `rpcPort` is read as a base-10 integer (leading blanks and a sign accepted, reading
    // stops at the first non-digit); std::invalid_argument (no digits) or std::out_of_range
    // (outside the int32 range) otherwise, naming rpcPort and the text.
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
    // A closed session from the builder's settings, TLS from its getSslConfig. Invalid TLS
    // settings raise std::invalid_argument here; a null builder too.
    explicit Session(AbstractSessionBuilder* builder);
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
    // does nothing. Failures of single connections are logged and skipped. Bounded whatever
    // the request and operation time-outs say: each connection's closeSession exchange and
    // transport close take at most one connect time-out (the default's when it is 0); with
    // node discovery on, a refresh in progress is awaited (at most 5 s) and the discovery
    // session's close takes at most 1 s. The destructor closes the same way.
    void close();

    // Take effect for connections made later; nothing is sent.
    void setDatabase(const std::string& database);
    void changeDatabase(const std::string& database);
    std::string getDatabase() const;
    void setSqlDialect(const std::string& dialect);
    // Only while closed: OrvexException on an open session, std::invalid_argument for
    // settings that cannot work.
    void setSslConfig(const SslConfig& sslConfig);
    // Bounds every exchange after the login (query, fetch, statement, schema call, write,
    // close) to `ms` milliseconds from its send to the end of its reply; 0, the default,
    // waits as long as the server takes. A call whose reply did not come in time raises
    // OrvexConnectionException containing "timed out" and its connection logs in again
    // before the next call; a write's own retries go on, so a write that timed out may
    // be applied twice (at least once). Applies at once, also to open connections and
    // their data sets; safe from any thread. Negative: std::invalid_argument.
    void setRequestTimeoutMs(int32_t ms);
    // One deadline over each whole call, `ms` milliseconds from its entry to its return: the
    // check and login again before it sends, redirects, a write's waits, re-logins and
    // attempts, and each exchange (which, with a request time-out too, ends at the earlier
    // of the two). A data set's fetch (in hasNext/next) is one call; waiting for a pool
    // session keeps the pool's own time-out. 0, the default, sets no such bound. A call
    // that runs out of time raises OrvexConnectionException containing "timed out" and the
    // node's host:port; its connection counts as broken and the next call logs in again
    // first. A write that timed out may still have been stored (at least once): its
    // request may have reached the node before the time ran out. Applies to calls that
    // start afterwards, on open connections too; safe from any thread. Negative:
    // std::invalid_argument.
    void setOperationTimeoutMs(int64_t ms);
    // The operation time-out in force (0: none).
    int64_t getOperationTimeoutMs() const;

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

    // Queries. A query statement goes to a node in round-robin order when the session has
    // connections registered by endpoint, else to the default connection; a redirect of it
    // is followed once. The statement text reaches the server unchanged. A timeout of -1
    // leaves the server's own. The returned set closes its server-side query when it is
    // destroyed. It shares the session's connection: use it from the one thread that uses
    // the session, and expect its fetches to fail once that connection has logged in again
    // (after a failed call); it must not outlive the session.
    std::unique_ptr<SessionDataSet> executeQueryStatement(const std::string& sql);
    std::unique_ptr<SessionDataSet> executeQueryStatement(const std::string& sql,
                                                          int64_t timeoutInMs);
    std::unique_ptr<SessionDataSet> executeQueryStatementMayRedirect(const std::string& sql,
                                                                     int64_t timeoutInMs);
    // Raw-data and last-data queries run on the default connection; a redirect
    // recommendation in their reply is raised as RedirectException, not followed.
    std::unique_ptr<SessionDataSet> executeRawDataQuery(const std::vector<std::string>& paths,
                                                        int64_t startTime, int64_t endTime);
    std::unique_ptr<SessionDataSet> executeLastDataQuery(const std::vector<std::string>& paths);
    std::unique_ptr<SessionDataSet> executeLastDataQuery(const std::vector<std::string>& paths,
                                                         int64_t lastTime);
    // Sent once. OrvexConnectionException passes unchanged; every other failure becomes
    // OrvexException with its message. A database named by the reply becomes the session's.
    void executeNonQueryStatement(const std::string& sql);

    // Databases (also called storage groups) and time series. Lists and maps go to the
    // server as given; a map or list passed as nullptr is not sent.
    void setStorageGroup(const std::string& storageGroupId);
    void createDatabase(const std::string& database);
    void deleteStorageGroup(const std::string& storageGroup);
    void deleteDatabase(const std::string& database);
    void deleteStorageGroups(const std::vector<std::string>& storageGroups);
    void deleteDatabases(const std::vector<std::string>& databases);
    // Every failure, the closed session's included, is raised as OrvexException.
    void createTimeseries(const std::string& path, TSDataType::TSDataType dataType,
                          TSEncoding::TSEncoding encoding,
                          CompressionType::CompressionType compressor);
    // An empty alias is not sent.
    void createTimeseries(const std::string& path, TSDataType::TSDataType dataType,
                          TSEncoding::TSEncoding encoding,
                          CompressionType::CompressionType compressor,
                          std::map<std::string, std::string>* props,
                          std::map<std::string, std::string>* tags,
                          std::map<std::string, std::string>* attributes,
                          const std::string& measurementAlias);
    void createMultiTimeseries(const std::vector<std::string>& paths,
                               const std::vector<TSDataType::TSDataType>& dataTypes,
                               const std::vector<TSEncoding::TSEncoding>& encodings,
                               const std::vector<CompressionType::CompressionType>& compressors,
                               std::vector<std::map<std::string, std::string>>* propsList,
                               std::vector<std::map<std::string, std::string>>* tagsList,
                               std::vector<std::map<std::string, std::string>>* attributesList,
                               std::vector<std::string>* measurementAliasList);
    void createAlignedTimeseries(const std::string& deviceId,
                                 const std::vector<std::string>& measurements,
                                 const std::vector<TSDataType::TSDataType>& dataTypes,
                                 const std::vector<TSEncoding::TSEncoding>& encodings,
                                 const std::vector<CompressionType::CompressionType>& compressors);
    void deleteTimeseries(const std::string& path);
    void deleteTimeseries(const std::vector<std::string>& paths);
    // Without a start time everything up to `endTime` is deleted.
    void deleteData(const std::string& path, int64_t endTime);
    void deleteData(const std::vector<std::string>& paths, int64_t endTime);
    void deleteData(const std::vector<std::string>& paths, int64_t startTime, int64_t endTime);

    // Schema templates.
    void createSchemaTemplate(const Template& templ);
    void setSchemaTemplate(const std::string& templateName, const std::string& prefixPath);
    // Note the argument order: the path comes first.
    void unsetSchemaTemplate(const std::string& prefixPath, const std::string& templateName);
    void addAlignedMeasurementsInTemplate(
        const std::string& templateName, const std::vector<std::string>& measurements,
        const std::vector<TSDataType::TSDataType>& dataTypes,
        const std::vector<TSEncoding::TSEncoding>& encodings,
        const std::vector<CompressionType::CompressionType>& compressors);
    void addAlignedMeasurementsInTemplate(const std::string& templateName,
                                          const std::string& measurement,
                                          TSDataType::TSDataType dataType,
                                          TSEncoding::TSEncoding encoding,
                                          CompressionType::CompressionType compressor);
    void addUnalignedMeasurementsInTemplate(
        const std::string& templateName, const std::vector<std::string>& measurements,
        const std::vector<TSDataType::TSDataType>& dataTypes,
        const std::vector<TSEncoding::TSEncoding>& encodings,
        const std::vector<CompressionType::CompressionType>& compressors);
    void addUnalignedMeasurementsInTemplate(const std::string& templateName,
                                            const std::string& measurement,
                                            TSDataType::TSDataType dataType,
                                            TSEncoding::TSEncoding encoding,
                                            CompressionType::CompressionType compressor);
    void deleteNodeInTemplate(const std::string& templateName, const std::string& path);
    int countMeasurementsInTemplate(const std::string& name);
    bool isMeasurementInTemplate(const std::string& templateName, const std::string& path);
    bool isPathExistInTemplate(const std::string& templateName, const std::string& path);
    std::vector<std::string> showMeasurementsInTemplate(const std::string& templateName);
    std::vector<std::string> showMeasurementsInTemplate(const std::string& templateName,
                                                        const std::string& pattern);

    // Existence checks. The name or path must be one statement operand: nodes joined by
    // dots, each made of letters, digits, '_' and non-ASCII characters (with '*' inside as a
    // pattern), or the wildcard "**", or back-quoted (any character but a control character,
    // a back-quote written twice). Anything else, the empty text included, raises
    // OrvexException before anything is sent.
    // Every failure is raised as OrvexException; checkTemplateExists answers false for a
    // template the server says does not exist.
    bool checkTemplateExists(const std::string& templateName);
    bool checkTimeseriesExists(const std::string& path);

    // Test inserts: the server checks the request and stores nothing.
    void testInsertRecord(const std::string& deviceId, int64_t time,
                          const std::vector<std::string>& measurements,
                          const std::vector<std::string>& values);
    // Lists of unequal length raise std::exception "deviceIds, times, measurementsList and
    // valuesList's size should be equal" before anything is sent.
    void testInsertRecords(const std::vector<std::string>& deviceIds,
                           const std::vector<int64_t>& times,
                           const std::vector<std::vector<std::string>>& measurementsList,
                           const std::vector<std::vector<std::string>>& valuesList);
    // Rows are sent as added, unsorted, with all-null columns kept.
    void testInsertTablet(const Tablet& tablet);

private:
    friend class SessionAccess;

    // Every public constructor ends here. Invalid TLS settings raise std::invalid_argument.
    ORVEX_NO_EXPORT explicit Session(orvex::SessionSettings settings);

    std::unique_ptr<Impl> impl_;
};

#endif  // ORVEX_SESSION_H
