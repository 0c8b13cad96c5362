#include "session/WriterAccess.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Session.h"
#include "SessionPool.h"
#include "TableSession.h"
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

std::shared_ptr<Session> openAlike(Session& session, const CallDeadline& deadline) {
    std::shared_ptr<Session> alike = SessionAccess::create(SessionAccess::of(session).settings());
    SessionAccess::of(*alike).open(deadline);
    return alike;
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
