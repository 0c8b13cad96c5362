#include "session/WriterAccess.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Session.h"
#include "SessionPool.h"
#include "TableSession.h"
#include "connection/LoginFailures.h"
#include "session/SessionImpl.h"
#include "session/SessionPoolImpl.h"

// The one friend of TableSession: its session, for the writer's table path.
class TableSessionAccess {
public:
    static Session& sessionOf(TableSession& table) { return *table.session_; }
};

namespace orvex {
namespace writer {

std::vector<EncodedGroupOutcome> insertEncoded(Session& session,
                                               std::vector<EncodedTablet>& tablets,
                                               const CallDeadline& deadline) {
    return SessionAccess::of(session).writes().insertEncodedReportingGroups(tablets, deadline);
}

std::vector<RowGroupOutcome> insertTable(TableSession& session, const Tablet& tablet,
                                         const CallDeadline& deadline) {
    Session& inner = TableSessionAccess::sessionOf(session);
    return SessionAccess::of(inner).writes().insertRelationalTabletReportingGroups(tablet,
                                                                                   deadline);
}

namespace {

// The settings of a session like `impl`'s as it stands: the time-outs in force in place of
// those it was built with, and the nodes it knows now, the one its default connection uses
// first. No node discovery: its refresh thread would end on bounds of its own, which a
// closeWithin() does not cut, so that it could outlive the deadline the session closes by.
SessionSettings alikeSettings(Session::Impl& impl) {
    SessionSettings settings = impl.settings();
    settings.requestTimeoutMs = impl.requestTimeoutMs();
    settings.operationTimeoutMs = impl.operationTimeoutMs();
    settings.enableAutoFetch = false;
    std::vector<TEndPoint> nodes;
    if (const std::shared_ptr<INodesSupplier> supplier = impl.nodesSupplier()) {
        nodes = supplier->getEndPointList();
    }
    if (!nodes.empty()) {
        // An opening drops the repeated entry.
        std::vector<std::string> urls;
        urls.reserve(nodes.size() + 1);
        if (!settings.host.empty()) {
            urls.push_back(settings.host + ":" + std::to_string(settings.rpcPort));
        }
        for (const TEndPoint& node : nodes) {
            urls.push_back(nodeText(node));
        }
        settings.nodeUrls = std::move(urls);
    }
    // Else the configured nodes: a closed session knows no others.
    return settings;
}

}  // namespace

std::shared_ptr<Session> openAlike(Session& session, const CallDeadline& deadline) {
    std::shared_ptr<Session> alike =
        SessionAccess::create(alikeSettings(SessionAccess::of(session)));
    Session::Impl& impl = SessionAccess::of(*alike);
    // Bounded as the caller's own open() would be now, and by the writer's deadline.
    impl.open(impl.callDeadline().earlier(deadline));
    return alike;
}

void takeTimeouts(Session& alike, Session& session) {
    const Session::Impl& from = SessionAccess::of(session);
    Session::Impl& to = SessionAccess::of(alike);
    to.setRequestTimeoutMs(from.requestTimeoutMs());
    to.setOperationTimeoutMs(from.operationTimeoutMs());
}

void closeWithin(Session& session, const CallDeadline& deadline) {
    SessionAccess::of(session).close(deadline);
}

PooledSession takeSession(SessionPool& pool, const CallDeadline& deadline) {
    if (!deadline.bounded()) return pool.getSession();
    // The wait for a session ends with the deadline as well; a wait of 0 would mean the
    // pool's own.
    const int64_t waitMs = std::max<int64_t>(1, deadline.remainingMs(0));
    return SessionPoolAccess::takeWithin(pool, waitMs, deadline);
}

size_t poolSize(const SessionPool& pool) {
    return static_cast<size_t>(SessionPoolAccess::maxSize(pool));
}

}  // namespace writer
}  // namespace orvex
