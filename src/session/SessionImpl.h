#ifndef ORVEX_SESSION_SESSION_IMPL_H
#define ORVEX_SESSION_SESSION_IMPL_H

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "DataTypes.h"
#include "DeviceID.h"
#include "Session.h"
#include "SessionDefaults.h"
#include "SslConfig.h"
#include "Tablet.h"
#include "client_types.h"
#include "common_types.h"
#include "connection/ConnectionOwner.h"
#include "connection/INodesSupplier.h"

class SessionConnection;

// Dialect version a connection announces at login ("version").
namespace Version {
enum Version : int32_t { V_0_12 = 0, V_0_13 = 1, V_1_0 = 2 };
}

// The state of a Session and the steps that route its requests.
//
// Locking: `sessionMutex` guards isClosed, defaultSessionConnection, defaultEndPoint,
// endPointToSessionConnection, deviceIdToEndpoint and tableModelDeviceIdToEndpoint. Lock
// order: a connection's call lock, then sessionMutex, then the node supplier's own lock.
// No request runs on an existing connection while sessionMutex is held; the only network
// I/O under it is the login of a connection that routing or a redirect creates, so that two
// tasks redirected to one node make one connection. A connection whose last reference is
// dropped closes itself (network I/O), so references taken out of the guarded members are
// moved to locals and released after unlocking.
class Session::Impl : public ConnectionOwner {
public:
    // FNV-1a over the ip bytes, XOR FNV-1a over the four port bytes least significant first.
    struct TEndPointHash {
        size_t operator()(const TEndPoint& endPoint) const { return hash(endPoint); }
        static uint64_t hash(const TEndPoint& endPoint);
    };
    struct TEndPointEqual {
        bool operator()(const TEndPoint& a, const TEndPoint& b) const {
            return a.port == b.port && a.ip == b.ip;
        }
    };
    // Device keys compare by content, so a key built afresh for a lookup finds the entry a
    // redirect stored under another object of the same content.
    struct DeviceIdHash {
        size_t operator()(const std::shared_ptr<storage::IDeviceID>& id) const;
    };
    struct DeviceIdEqual {
        bool operator()(const std::shared_ptr<storage::IDeviceID>& a,
                        const std::shared_ptr<storage::IDeviceID>& b) const;
    };
    // Orders row positions by ascending signed timestamp.
    class TsCompare {
    public:
        explicit TsCompare(const std::vector<int64_t>& timestamps) : timestamps_(timestamps) {}
        bool operator()(int32_t a, int32_t b) const { return timestamps_[a] < timestamps_[b]; }

    private:
        const std::vector<int64_t>& timestamps_;
    };

    using ConnectionPtr = std::shared_ptr<SessionConnection>;
    using Registry = std::unordered_map<TEndPoint, ConnectionPtr, TEndPointHash, TEndPointEqual>;
    using TableLeaderCache = std::unordered_map<std::shared_ptr<storage::IDeviceID>, TEndPoint,
                                                DeviceIdHash, DeviceIdEqual>;
    // Groups of a multi-device write, keyed by the identity of the connection.
    template <class Request>
    using GroupMap = std::unordered_map<ConnectionPtr, Request>;
    template <class Request>
    using SendFunction = std::function<void(const ConnectionPtr&, const Request&)>;

    Impl();
    ~Impl() override;

    // ConnectionOwner: called by connections with their call lock held.
    LoginSettings loginSettings() const override;
    void onReconnected(const std::shared_ptr<SessionConnection>& connection) override;
    void setDatabase(const std::string& name) override;
    std::string getDatabase() const;

    // Settings. Written by the session's own thread only while no insert task runs;
    // connections read the login settings during their logins.
    std::string host;
    int32_t rpcPort = orvex::kDefaultPort;
    SslConfig sslConfig;
    std::vector<std::string> nodeUrls;
    std::string username = orvex::kDefaultUser;
    std::string password = orvex::kDefaultPassword;
    TSProtocolVersion::type protocolVersion = TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3;
    bool isClosed = true;  // GUARDED_BY(sessionMutex)
    std::string zoneId;
    int32_t fetchSize = orvex::kDefaultFetchSize;
    int32_t connectTimeoutMs = orvex::kDefaultConnectTimeoutMs;
    Version::Version version = Version::V_1_0;
    std::string sqlDialect = "tree";
    std::string database;  // GUARDED_BY(sessionMutex): connections write it
    bool enableAutoFetch = true;
    bool enableRedirection = true;

    std::shared_ptr<INodesSupplier> nodesSupplier;
    ConnectionPtr defaultSessionConnection;                         // GUARDED_BY(sessionMutex)
    TEndPoint defaultEndPoint;                                      // GUARDED_BY(sessionMutex)
    Registry endPointToSessionConnection;                           // GUARDED_BY(sessionMutex)
    std::unordered_map<std::string, TEndPoint> deviceIdToEndpoint;  // GUARDED_BY(sessionMutex)
    TableLeaderCache tableModelDeviceIdToEndpoint;                  // GUARDED_BY(sessionMutex)
    mutable std::mutex sessionMutex;

    // Lifecycle (Session.cpp).
    void initZoneId();
    void initNodesSupplier(const std::vector<std::string>& urls);
    void initDefaultSessionConnection();
    void open();
    void close();
    static std::string getVersionString(Version::Version version);

    // Routing (Routing.cpp). REQUIRES: sessionMutex not held by the caller.
    ConnectionPtr getDefaultSessionConnection();
    ConnectionPtr getSessionConnection(const std::string& deviceId);
    ConnectionPtr getSessionConnection(const std::shared_ptr<storage::IDeviceID>& deviceId);
    void handleRedirection(const std::string& deviceId, TEndPoint endPoint);
    void handleRedirection(const std::shared_ptr<storage::IDeviceID>& deviceId, TEndPoint endPoint);
    // Forgets a connection that failed: its registry entry (with redirection on) and every
    // cache entry naming its endpoint. The connection itself is not closed.
    void removeBrokenSessionConnection(const ConnectionPtr& connection);
    size_t registeredConnectionCount() const;
    // Query routing: a node in round-robin order, connected on first use.
    ConnectionPtr getQuerySessionConnection();
    void handleQueryRedirection(TEndPoint endPoint);
    // Whether a node a server named may be connected to: a host, a port 1..65535, and not a
    // wildcard address.
    static bool isUsableRedirectTarget(const TEndPoint& endPoint);
    // Applies a redirect recommendation that came with a successful write: failures to
    // reach the node are logged, since the write itself was done.
    void followRedirect(const std::string& deviceId, const TEndPoint& endPoint);
    void followRedirect(const std::shared_ptr<storage::IDeviceID>& deviceId,
                        const TEndPoint& endPoint);
    // Removes the device's cache entry (redirection on); true when there was one.
    bool dropCachedDevice(const std::string& deviceId);
    bool hasCachedRoute(const std::string& deviceId) const;

    // Record values (RecordValues.cpp).
    static void putValuesIntoBuffer(const std::vector<TSDataType::TSDataType>& types,
                                    const std::vector<char*>& values, std::string& buffer);
    static void appendValues(std::string& buffer, const char* value, int length);
    static int8_t getDataTypeNumber(TSDataType::TSDataType type);
    // Raises OrvexException unless there are as many types as values and every type that
    // carries a value has a non-null pointer.
    static void checkRecordValues(const std::vector<TSDataType::TSDataType>& types,
                                  const std::vector<char*>& values);

    // Tablets (TabletSort.cpp, TabletInserts.cpp).
    static void sortTablet(Tablet& tablet);
    static void sortIndexByTimestamp(int32_t* index, const std::vector<int64_t>& timestamps,
                                     int32_t length);
    static bool checkSorted(const Tablet& tablet);
    static bool checkSorted(const std::vector<int64_t>& timestamps);
    static bool buildInsertTabletReq(TSInsertTabletReq& request, Tablet& tablet, bool sorted);
    // Sends `request` in place; it is left with the session id of the last attempt.
    void insertTablet(TSInsertTabletReq&& request);
    void insertTablets(std::unordered_map<std::string, Tablet*>& tablets, bool sorted);
    void insertTabletsWithLeaderCache(std::unordered_map<std::string, Tablet*>& tablets,
                                      bool sorted, bool isAligned);
    void insertRelationalTablet(const Tablet& tablet, bool sorted);
    void insertRelationalTabletOnce(const GroupMap<Tablet>& groups, bool sorted);
    void insertRelationalTabletByGroup(const GroupMap<Tablet>& groups, bool sorted);

    // Records (RecordInserts.cpp).
    void insertRecord(const std::string& deviceId, int64_t time,
                      const std::vector<std::string>& measurements,
                      const std::vector<std::string>& values, bool isAligned);
    void insertRecord(const std::string& deviceId, int64_t time,
                      const std::vector<std::string>& measurements,
                      const std::vector<TSDataType::TSDataType>& types,
                      const std::vector<char*>& values, bool isAligned);
    void insertRecords(const std::vector<std::string>& deviceIds, const std::vector<int64_t>& times,
                       const std::vector<std::vector<std::string>>& measurementsList,
                       const std::vector<std::vector<std::string>>& valuesList, bool isAligned);
    void insertRecords(const std::vector<std::string>& deviceIds, const std::vector<int64_t>& times,
                       const std::vector<std::vector<std::string>>& measurementsList,
                       const std::vector<std::vector<TSDataType::TSDataType>>& typesList,
                       const std::vector<std::vector<char*>>& valuesList, bool isAligned);
    void insertRecordsOfOneDevice(const std::string& deviceId, std::vector<int64_t>& times,
                                  std::vector<std::vector<std::string>>& measurementsList,
                                  std::vector<std::vector<TSDataType::TSDataType>>& typesList,
                                  std::vector<std::vector<char*>>& valuesList, bool sorted,
                                  bool isAligned);

    // Grouped sending (GroupedSend.cpp): one group on the caller's thread, several in
    // parallel tasks. Every task has ended when these return or raise.
    template <class Request>
    void insertOnce(const GroupMap<Request>& groups, const SendFunction<Request>& send);
    template <class Request>
    void insertByGroup(const GroupMap<Request>& groups, const SendFunction<Request>& send);

    // Runs every task at once, each on a thread of its own, and returns their failures (empty
    // for success) in task order, after every task has ended.
    static std::vector<std::exception_ptr> runConcurrently(
        const std::vector<std::function<void()>>& tasks);

private:
    // Sends one request for one device and handles a redirect recommendation and a failed
    // cached connection (the resend goes once to the default connection).
    template <class Request>
    void sendForDevice(const std::string& deviceId, const Request& request,
                       const SendFunction<Request>& send);
    template <class Request>
    void sendGroup(const ConnectionPtr& connection, const Request& request,
                   const SendFunction<Request>& send);
    void sendRelationalGroup(const ConnectionPtr& connection, const Tablet& tablet, bool sorted,
                             bool allowFallback);

    // The connection of a cached key, else the default one. REQUIRES: sessionMutex held.
    template <class Cache, class Key>
    ConnectionPtr routeLocked(const Cache& cache, const Key& key) const;
    // Records `endPoint` for `key` and connects to it unless it is registered.
    template <class Cache, class Key>
    void redirect(Cache& cache, const Key& key, const std::string& name, const TEndPoint& endPoint,
                  int retryCount, int64_t connectTimeout);
    void followRedirect(const std::string& name, const TEndPoint& endPoint,
                        const std::function<void()>& handle);

    // Makes and registers a connection to `endPoint` unless one is registered.
    // REQUIRES: sessionMutex held.
    void connectAndRegisterLocked(const TEndPoint& endPoint, int retryCount,
                                  int64_t connectTimeout);
    ConnectionPtr defaultConnectionLocked() const;
    // Moves what leaves the registry into `dropped`. REQUIRES: sessionMutex held.
    void removeBrokenLocked(const TEndPoint& endPoint, std::vector<ConnectionPtr>& dropped);
};

// The one friend of Session: gives the library's own code (builders, pool, tests) its Impl.
class SessionAccess {
public:
    static Session::Impl& of(Session& session) { return *session.impl_; }
};

#endif  // ORVEX_SESSION_SESSION_IMPL_H
