#ifndef ORVEX_SESSION_SESSION_IMPL_H
#define ORVEX_SESSION_SESSION_IMPL_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DataTypes.h"
#include "DeviceID.h"
#include "Session.h"
#include "Tablet.h"
#include "client_types.h"
#include "common_types.h"
#include "connection/ConnectionOwner.h"
#include "connection/INodesSupplier.h"
#include "session/RoutingTable.h"
#include "session/SessionSettings.h"

class RedirectException;
class SessionConnection;

// Dialect version a connection announces at login ("version").
namespace Version {
enum Version : int32_t { V_0_12 = 0, V_0_13 = 1, V_1_0 = 2 };
}

// The state of a Session and the steps that route its requests.
//
// Locking: the routing state (registry, default connection and endpoint, leader caches,
// database, whether the session is open) lives in `routes`, which owns its lock; Impl
// itself has no lock. The lock order is in model/ThreadAnnotations.h.
class Session::Impl : public ConnectionOwner {
public:
    using TEndPointHash = RoutingTable::TEndPointHash;
    using TEndPointEqual = RoutingTable::TEndPointEqual;
    using DeviceIdHash = RoutingTable::DeviceIdHash;
    using DeviceIdEqual = RoutingTable::DeviceIdEqual;

    // Orders row positions by ascending signed timestamp.
    class TsCompare {
    public:
        explicit TsCompare(const std::vector<int64_t>& timestamps) : timestamps_(timestamps) {}
        bool operator()(int32_t a, int32_t b) const { return timestamps_[a] < timestamps_[b]; }

    private:
        const std::vector<int64_t>& timestamps_;
    };

    using ConnectionPtr = RoutingTable::ConnectionPtr;
    using Registry = RoutingTable::Registry;
    using TableLeaderCache = RoutingTable::TableLeaderCache;
    // Groups of a multi-device write, keyed by the identity of the connection.
    template <class Request>
    using GroupMap = std::unordered_map<ConnectionPtr, Request>;
    template <class Request>
    using SendFunction = std::function<void(const ConnectionPtr&, const Request&)>;

    explicit Impl(orvex::SessionSettings settings);
    ~Impl() override;

    // ConnectionOwner: called by connections with their call lock held.
    LoginSettings loginSettings() const override;
    void onReconnected(const std::shared_ptr<SessionConnection>& connection) override;
    void setDatabase(const std::string& name) override;
    std::string getDatabase() const;

    // Written by the session's own thread only while no insert task runs; connections read
    // the login settings during their logins. settings.database is the initial database
    // only: the current one is routes.database(). host and rpcPort name the node of the
    // default connection once an opening has chosen one.
    orvex::SessionSettings settings;
    TSProtocolVersion::type protocolVersion = TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3;
    Version::Version version = Version::V_1_0;
    // The live request time-out, shared with every connection (settings.requestTimeoutMs
    // holds the value the session was built with).
    std::shared_ptr<std::atomic<int32_t>> requestTimeoutMs;
    // The live operation time-out, shared the same way.
    std::shared_ptr<std::atomic<int64_t>> operationTimeoutMs;

    std::shared_ptr<INodesSupplier> nodesSupplier;
    RoutingTable routes;

    // Lifecycle (Session.cpp).
    void initZoneId();
    void initNodesSupplier(const std::vector<std::string>& urls);
    void initDefaultSessionConnection();
    void open();
    void close();
    static std::string getVersionString(Version::Version version);

    // Routing (Routing.cpp): the session's connection figures put to `routes`.
    ConnectionPtr getDefaultSessionConnection();
    ConnectionPtr getSessionConnection(const std::string& deviceId);
    ConnectionPtr getSessionConnection(const std::shared_ptr<storage::IDeviceID>& deviceId);
    void handleRedirection(const std::string& deviceId, TEndPoint endPoint);
    void handleRedirection(const std::shared_ptr<storage::IDeviceID>& deviceId, TEndPoint endPoint);
    // Forgets a connection that failed: its registry entry (with redirection on) and every
    // cache entry naming its endpoint. The connection itself is not closed.
    void removeBrokenSessionConnection(const ConnectionPtr& connection);

    // Query routing: a node in round-robin order, connected on first use.
    ConnectionPtr getQuerySessionConnection();
    void handleQueryRedirection(TEndPoint endPoint);
    // Applies a redirect recommendation that came with a successful write: failures to
    // reach the node are logged, since the write itself was done. An endpoint that names no
    // node (empty address, port 0) is no recommendation.
    void followRedirect(const std::string& deviceId, const TEndPoint& endPoint);
    void followRedirect(const std::shared_ptr<storage::IDeviceID>& deviceId,
                        const TEndPoint& endPoint);

    // Record values (RecordValues.cpp).
    static void putValuesIntoBuffer(const std::vector<TSDataType::TSDataType>& types,
                                    const std::vector<char*>& values, std::string& buffer);
    static void appendValues(std::string& buffer, const char* value, int length);
    static int8_t getDataTypeNumber(TSDataType::TSDataType type);
    // Raises OrvexException unless there are as many types as values and every type that
    // carries a value has a non-null pointer.
    static void checkRecordValues(const std::vector<TSDataType::TSDataType>& types,
                                  const std::vector<char*>& values);

    // Tablets (TabletSort.cpp, TabletInserts.cpp, RelationalTabletInserts.cpp).
    static void sortTablet(Tablet& tablet);
    static void sortIndexByTimestamp(int32_t* index, const std::vector<int64_t>& timestamps,
                                     int32_t length);
    static bool checkSorted(const Tablet& tablet);
    static bool checkSorted(const std::vector<int64_t>& timestamps);
    static bool buildInsertTabletReq(TSInsertTabletReq& request, Tablet& tablet, bool sorted);
    // Fills the request from a tablet whose rows are in the order to send: the kept columns,
    // encoded once, the bytes moved into the request. False when no column is left.
    static bool fillInsertTabletReq(TSInsertTabletReq& request, const Tablet& tablet);
    // The tablet of a multi-tablet write's entry; OrvexException when it is null.
    static Tablet& tabletOf(const std::pair<const std::string, Tablet*>& entry);
    // The tablet's column names and type codes, in schema order, in place of what the two
    // vectors held.
    static void schemaColumns(const Tablet& tablet, std::vector<std::string>& measurements,
                              std::vector<int32_t>& types);
    // The tablet's row count as a request carries it; OrvexException beyond 32 bits.
    static int32_t rowCount(const Tablet& tablet);
    // Sends `request` in place; it is left with the session id of the last attempt.
    void insertTablet(TSInsertTabletReq&& request);
    void insertTablets(std::unordered_map<std::string, Tablet*>& tablets, bool sorted);
    void insertTabletsWithLeaderCache(std::unordered_map<std::string, Tablet*>& tablets,
                                      bool sorted, bool isAligned);
    void insertRelationalTablet(const Tablet& tablet, bool sorted);
    // REQUIRES: exactly one group.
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

    // The write-recovery policy (WriteRecovery.cpp), the one place where every write shape
    // (records, records of one device, tablet, tablets, relational tablet) handles what its
    // reply or its connection does. A shape says only what it sends and which devices a
    // reply's recommendations name:
    //  - a redirect recommendation means the server stored the write: leaders are learnt
    //    and nothing is sent again. Nothing that runs then (reading device keys, connecting
    //    to the node, an unusable target) fails the write; such trouble is a WARN line.
    //  - a connection failure, left after the connection's own retries and reconnects,
    //    forgets the broken route and sends the write once more on the default connection
    //    when there is a route to forget (see Fallback); that second send is not repeated.
    //  - any other failure is raised as the library reports it (rpc/ThriftFailure), after
    //    one DEBUG line.
    struct WritePlan {
        enum class Fallback {
            CachedDevice,  // one device: resend when its leader-cache entry was dropped
            OtherNode,     // a group: resend when another connection is registered
            None,          // the default connection already: nothing to fall back to
        };
        // Sends the write on a connection, through the connection's write loop.
        std::function<void(const ConnectionPtr&)> send;
        // Learns leaders from the recommendation of a write the server stored.
        std::function<void(const RedirectException&)> learn;
        Fallback fallback = Fallback::OtherNode;
        std::string deviceId;  // the device of Fallback::CachedDevice
    };
    // Sends one write as the policy says, on `connection` first.
    void sendWithRecovery(const ConnectionPtr& connection, const WritePlan& plan);
    // A write of a session without redirection: on the default connection, recommendations
    // not followed.
    void sendWithoutRedirection(const std::function<void(const ConnectionPtr&)>& send);
    // How the outcomes of several groups sent at once become one.
    enum class GroupFailures {
        ConnectionFirst,  // a connection failure wins; the others join in one
                          // StatementExecutionException, in start order
        FirstInOrder,     // the first failure in start order
    };
    // Runs every group's task at once (each sends one group with sendWithRecovery) and
    // joins their outcomes. Every task has ended when this returns or raises.
    static void sendGroups(const std::vector<std::function<void()>>& tasks, GroupFailures join);
    // Learns the leader of device i of a multi-device write from sub-status i of its reply
    // (and from a device map, when the reply came with one).
    void learnDeviceLeaders(const std::vector<std::string>& devices,
                            const RedirectException& redirect);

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
    // Sends one request for one device: Fallback::CachedDevice.
    template <class Request>
    void sendForDevice(const std::string& deviceId, const Request& request,
                       const SendFunction<Request>& send);
    template <class Request>
    WritePlan groupPlan(const Request& request, const SendFunction<Request>& send);
    // Sends one group of a table-model write (sorted in a copy when it is not sorted) and
    // learns row i's leader from sub-status i of the reply.
    void sendRelationalGroup(const ConnectionPtr& connection, const Tablet& tablet, bool sorted);
    void learnRowLeaders(const Tablet& rows, const RedirectException& redirect);

    void followRedirect(const std::string& name, const TEndPoint& endPoint,
                        const std::function<void()>& handle);
    // Makes a connection for `routes`, with the session's settings.
    ConnectionPtr connect(const TEndPoint& node, const RoutingTable::ConnectOptions& options);
};

// The one friend of Session: gives the library's own code (builders, pool, tests) its Impl
// and its constructor from settings.
class SessionAccess {
public:
    static Session::Impl& of(Session& session) { return *session.impl_; }
    // A closed session over `settings`, as the builder constructor makes one.
    static std::shared_ptr<Session> create(orvex::SessionSettings settings) {
        return std::shared_ptr<Session>(new Session(std::move(settings)));
    }
};

#endif  // ORVEX_SESSION_SESSION_IMPL_H
