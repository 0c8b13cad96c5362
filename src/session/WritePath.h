#ifndef ORVEX_SESSION_WRITE_PATH_H
#define ORVEX_SESSION_WRITE_PATH_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DataTypes.h"
#include "Tablet.h"
#include "client_types.h"
#include "rpc/CallDeadline.h"
#include "session/EncodedTablet.h"
#include "session/GroupOutcomes.h"
#include "session/RoutingTable.h"
#include "session/SessionRouter.h"

class RedirectException;

// The write path of a session: record, tablet and table inserts, encoded into requests,
// grouped by the connection of each device's leader and sent over the one write-recovery
// step. The session owns it.
//
// Thread safety: its members are fixed at construction (the router, the routing table and
// whether redirection is on), so the insert tasks of a grouped write run its members
// concurrently; the routing state they change is the routing table's, under its lock.
class WritePath {
public:
    using ConnectionPtr = RoutingTable::ConnectionPtr;
    using TableLeaderCache = RoutingTable::TableLeaderCache;

    // Orders row positions by ascending signed timestamp.
    class TsCompare {
    public:
        explicit TsCompare(const std::vector<int64_t>& timestamps) : timestamps_(timestamps) {}
        bool operator()(int32_t a, int32_t b) const { return timestamps_[a] < timestamps_[b]; }

    private:
        const std::vector<int64_t>& timestamps_;
    };

    // Groups of a multi-device write, keyed by the identity of the connection.
    template <class Request>
    using GroupMap = std::unordered_map<ConnectionPtr, Request>;
    // Sends a request on a connection within the deadline of the session call (the write),
    // handed to the connection's call. The request belongs to the write, which keeps it
    // until every send of it has ended: a send may pass it to the connection in place (the
    // connection leaves it whole for a resend), so a request is never copied to be sent.
    template <class Request>
    using SendFunction =
        std::function<void(const ConnectionPtr&, Request&, const orvex::CallDeadline&)>;
    using Send = std::function<void(const ConnectionPtr&, const orvex::CallDeadline&)>;

    // `redirection`: the session's enableRedirection, fixed for its life.
    WritePath(SessionRouter& router, RoutingTable& routes, bool redirection,
              std::shared_ptr<const std::atomic<int64_t>> operationTimeoutMs)
        : router_(router),
          routes_(routes),
          redirection_(redirection),
          operationTimeoutMs_(std::move(operationTimeoutMs)) {}
    WritePath(const WritePath&) = delete;
    WritePath& operator=(const WritePath&) = delete;

    // Record values (WriteRecordValues.cpp). `deviceId` and `measurements` name the record
    // in refusals.
    static void putValuesIntoBuffer(const std::string& deviceId,
                                    const std::vector<std::string>& measurements,
                                    const std::vector<TSDataType::TSDataType>& types,
                                    const std::vector<char*>& values, std::string& buffer);
    static void appendValues(std::string& buffer, const char* value, int length);
    static int8_t getDataTypeNumber(TSDataType::TSDataType type);
    // Raises OrvexException unless there are as many types as values and every type that
    // carries a value has a non-null pointer.
    static void checkRecordValues(const std::string& deviceId,
                                  const std::vector<std::string>& measurements,
                                  const std::vector<TSDataType::TSDataType>& types,
                                  const std::vector<char*>& values);

    // Tablets (WriteTabletSort.cpp, WriteTablets.cpp, WriteTables.cpp).
    static void sortTablet(Tablet& tablet);
    static void sortIndexByTimestamp(int32_t* index, const std::vector<int64_t>& timestamps,
                                     int32_t length);
    static bool checkSorted(const Tablet& tablet);
    static bool checkSorted(const std::vector<int64_t>& timestamps);
    static bool buildInsertTabletReq(TSInsertTabletReq& request, Tablet& tablet, bool sorted);
    // What an insert sends of `tablet`: the tablet without its all-null FIELD columns, whose
    // times are encoded into `times` (written over the bytes it holds). Unless `sorted`, the
    // order of the times is tested while they are encoded, in the same pass; when they
    // decrease, `inOrder()` gives the tablet sorted (the caller's own, sorted in place, or a
    // sorted copy), which is filtered and encoded instead. Null when no column is left; the
    // tablet is then put in order all the same. *used is the tablet the result came from.
    static std::shared_ptr<const Tablet> keptInOrder(const Tablet& tablet, bool sorted,
                                                     std::string& times,
                                                     const std::function<const Tablet&()>& inOrder,
                                                     const Tablet** used = nullptr);
    // Fills the request from a tablet that keptInOrder gave, and the time bytes it encoded:
    // the cells are encoded once, over the bytes of the request's own value buffer (a request
    // reused from an earlier tablet costs no allocation and no copy). Every other field is
    // set anew.
    static void fillInsertTabletReq(TSInsertTabletReq& request, const Tablet& kept,
                                    std::string&& times);
    // The tablet of a multi-tablet write's entry; OrvexException when it is null.
    static Tablet& tabletOf(const std::pair<const std::string, Tablet*>& entry);
    // A multi-tablet write's tablets, in order, each with the device it is routed by (the
    // caller's map key, or the tablet's own device). A device may come more than once: its
    // tablets go to its node in one request, one entry each.
    using TabletList = std::vector<std::pair<const std::string*, Tablet*>>;
    // The map's entries as a list, checked for null tablets.
    static TabletList listOf(std::unordered_map<std::string, Tablet*>& tablets);
    // The tablet's column names and type codes, in schema order, in place of what the two
    // vectors held.
    static void schemaColumns(const Tablet& tablet, std::vector<std::string>& measurements,
                              std::vector<int32_t>& types);
    // The tablet's row count as a request carries it; OrvexException beyond 32 bits.
    static int32_t rowCount(const Tablet& tablet);
    // Sends `request` in place; it is left with the session id of the last attempt.
    void insertTablet(TSInsertTabletReq&& request);
    // Session::insertTablet: builds the request in tabletRequest_ and sends it.
    // REQUIRES: the session's caller thread (one at a time).
    void insertTabletReusingBuffers(Tablet& tablet, bool sorted);
    void insertTablets(std::unordered_map<std::string, Tablet*>& tablets, bool sorted);
    void insertTabletsWithLeaderCache(std::unordered_map<std::string, Tablet*>& tablets,
                                      bool sorted, bool isAligned);
    using EncodedGroupOutcome = orvex::EncodedGroupOutcome;
    using RowGroupOutcome = orvex::RowGroupOutcome;
    // The batch writer's write of unaligned tablets it encoded itself: grouped, sent,
    // recovered and learnt from as insertTablets(tablets, false) does, but each group's
    // outcome is handed back instead of being joined into one exception, so that a caller can
    // tell the tablets a node accepted from those refused or of unknown fate. Each tablet is
    // routed by its own device; a device may come more than once (one request entry each).
    // The tablets' fields are moved into the requests and back: when this returns, each holds
    // what it held, to be read again for a failure or refilled. The write ends within `call`
    // or the operation time-out, whichever ends first. Raises only what fails before any
    // group is sent (no tablet, a closed session); the tablets are then left whole too.
    // REQUIRES: each tablet is sorted by time and has at least one column.
    std::vector<EncodedGroupOutcome> insertEncodedReportingGroups(
        std::vector<orvex::EncodedTablet>& tablets, const orvex::CallDeadline& call);
    void insertRelationalTablet(const Tablet& tablet, bool sorted);
    // The batch writer's insertRelationalTablet(tablet, false), reporting each group's
    // outcome as insertTabletsReportingGroups does, within `call` too. Raises only what fails
    // before any group is sent (a closed session, a column missing from a group, a type
    // that cannot be split).
    std::vector<RowGroupOutcome> insertRelationalTabletReportingGroups(
        const Tablet& tablet, const orvex::CallDeadline& call);
    // REQUIRES: exactly one group.
    void insertRelationalTabletOnce(const GroupMap<Tablet>& groups, bool sorted,
                                    const orvex::CallDeadline& deadline);
    void insertRelationalTabletByGroup(const GroupMap<Tablet>& groups, bool sorted,
                                       const orvex::CallDeadline& deadline);

    // Records (WriteRecords.cpp).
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
    // The plan's deadline, taken once at the write's entry (callDeadline()), bounds all of
    // it: both sends, their re-logins and waits, and the login of a recommended node; a
    // write out of time is not sent again. The groups of one write share one deadline.
    struct WritePlan {
        enum class Fallback {
            CachedDevice,  // one device: resend when its leader-cache entry was dropped
            OtherNode,     // a group: resend when another connection is registered
            None,          // the default connection already: nothing to fall back to
        };
        // Sends the write on a connection, through the connection's write loop.
        Send send;
        // Learns leaders from the recommendation of a write the server stored.
        std::function<void(const RedirectException&)> learn;
        Fallback fallback = Fallback::OtherNode;
        std::string deviceId;          // the device of Fallback::CachedDevice
        orvex::CallDeadline deadline;  // the write's
        // A failure of the first send that is neither a lost connection nor a redirect is
        // raised as a plain OrvexException with its message (the public grouped writes); the
        // resend's outcome is raised as it is either way.
        bool plainFailures = false;
    };
    // Sends one write as the policy says, on `connection` first.
    void sendWithRecovery(const ConnectionPtr& connection, const WritePlan& plan);
    // A write of a session without redirection: on the default connection, recommendations
    // not followed.
    void sendWithoutRedirection(const Send& send);
    void sendWithoutRedirection(const Send& send, const orvex::CallDeadline& deadline);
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
                            const RedirectException& redirect, const orvex::CallDeadline& deadline);

    // Grouped sending (GroupedSend.cpp): one group on the caller's thread, several in
    // parallel tasks. Every task has ended when these return or raise. A group's failure
    // that is neither a lost connection nor a redirect reaches the caller as a plain
    // OrvexException with its message (joined with the others' by insertByGroup).
    template <class Request>
    void insertOnce(GroupMap<Request>& groups, const SendFunction<Request>& send);
    template <class Request>
    void insertByGroup(GroupMap<Request>& groups, const SendFunction<Request>& send);
    // Sends every group as insertOnce / insertByGroup do (one on the caller's thread, several
    // at once) within `deadline` and returns each group's failure as it was raised (null for
    // success), in the map's order, after every task has ended. Raises only when no task
    // could be started.
    template <class Request>
    std::vector<std::exception_ptr> sendEachGroup(GroupMap<Request>& groups,
                                                  const SendFunction<Request>& send,
                                                  const orvex::CallDeadline& deadline);

    // Runs every task at once, each on a thread of its own, and returns their failures (empty
    // for success) in task order, after every task has ended.
    static std::vector<std::exception_ptr> runConcurrently(
        const std::vector<std::function<void()>>& tasks);
    // The same, a single task on the caller's thread.
    static std::vector<std::exception_ptr> runEach(const std::vector<std::function<void()>>& tasks);

private:
    // Encoded buffers up to this size (values and times together) stay with tabletRequest_
    // for the next tablet; larger ones are given back after their call.
    static constexpr size_t kRetainedTabletBytes = 8 * 1024 * 1024;

    // Sends one request for one device: Fallback::CachedDevice.
    template <class Request>
    void sendForDevice(const std::string& deviceId, Request& request,
                       const SendFunction<Request>& send);
    template <class Request>
    WritePlan groupPlan(Request& request, const SendFunction<Request>& send,
                        const orvex::CallDeadline& deadline, bool plainFailures);
    // One task per group, each sending its group with sendWithRecovery under `deadline`;
    // the tasks refer to the groups in the map.
    template <class Request>
    std::vector<std::function<void()>> groupTasks(GroupMap<Request>& groups,
                                                  const SendFunction<Request>& send,
                                                  const orvex::CallDeadline& deadline,
                                                  bool plainFailures);
    // Encodes a tablet of a multi-tablet write (sorted first when it is not); false when no
    // column is left to send. BatchExecutionException when its aligned flag is not the
    // write's.
    static bool encodeTablet(Tablet& tablet, bool isAligned, orvex::EncodedTablet& out);
    // Moves a tablet into the next entry of `request`, and the entry at `k` back out.
    static void appendEntry(TSInsertTabletsReq& request, orvex::EncodedTablet&& tablet);
    static void takeEntry(TSInsertTabletsReq& request, size_t k, orvex::EncodedTablet& tablet);
    // Reserves each list of `request` for `entries` entries.
    static void reserveEntries(TSInsertTabletsReq& request, size_t entries);
    // The tablets of a write grouped by the connection of each one's key (keys[k], or its
    // device when `keys` is empty), moved into one request per connection, with the positions
    // of the tablets each request holds, in its order. Every list is reserved at its size
    // (writer::kEncodedEntryBytes counts them); a tablet is moved only once every one is
    // routed.
    struct EntryGroups {
        GroupMap<TSInsertTabletsReq> requests;
        std::unordered_map<ConnectionPtr, std::vector<size_t>> members;
    };
    EntryGroups groupEntries(std::vector<orvex::EncodedTablet>& tablets,
                             const std::vector<const std::string*>& keys, bool isAligned);
    // The tablets of a write with redirection off as one request, in the list's order.
    static TSInsertTabletsReq oneTabletsRequest(const TabletList& tablets, bool isAligned);
    // Sends that request on the default connection within `deadline`, moved into the send.
    void sendTabletsWithoutRedirection(TSInsertTabletsReq& request,
                                       const orvex::CallDeadline& deadline);
    // Sends one group of a table-model write (sorted in a copy when it is not sorted) and
    // learns row i's leader from sub-status i of the reply.
    void sendRelationalGroup(const ConnectionPtr& connection, const Tablet& tablet, bool sorted,
                             const orvex::CallDeadline& deadline);
    // The groups of a table-model write: the caller's tablet whole on one connection while
    // no table-model leader is known or its rows are of one device, otherwise its rows split
    // into one tablet per connection of their devices, in row order.
    struct RowGroups {
        ConnectionPtr whole;     // set when the tablet goes as it is
        GroupMap<Tablet> split;  // otherwise
    };
    RowGroups groupRows(const Tablet& tablet);
    // One task per split group, each sending its group with sendRelationalGroup under
    // `deadline`; the tasks refer to the groups in the map.
    std::vector<std::function<void()>> relationalTasks(const GroupMap<Tablet>& groups, bool sorted,
                                                       const orvex::CallDeadline& deadline);
    void learnRowLeaders(const Tablet& rows, const RedirectException& redirect,
                         const orvex::CallDeadline& deadline);
    // The deadline of a write starting now: the one place a write takes it.
    orvex::CallDeadline callDeadline() const {
        return orvex::CallDeadline::ofOperation(operationTimeoutMs_.get());
    }

    SessionRouter& router_;
    RoutingTable& routes_;
    const bool redirection_;
    // The session's live operation time-out, read at each write's entry.
    const std::shared_ptr<const std::atomic<int64_t>> operationTimeoutMs_;
    // The last tree-model tablet request, kept for its buffers. The one member that is not
    // fixed at construction: used by the session's caller thread only (insertTablet runs no
    // tasks), and a session serves one caller thread at a time.
    TSInsertTabletReq tabletRequest_;
};

#endif  // ORVEX_SESSION_WRITE_PATH_H
