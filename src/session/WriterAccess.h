#ifndef ORVEX_SESSION_WRITER_ACCESS_H
#define ORVEX_SESSION_WRITER_ACCESS_H

// What the batch writer needs of the session layer, and nothing more: tablet writes that
// hand back each node's outcome under a deadline the writer gives, and a pool's sessions
// taken within one. The writer includes this header only, never the sessions' private ones.
//
// Not public API. Each call runs on the caller's thread as the session's own call would (a
// Session or TableSession serves one caller thread at a time); the groups of one write are
// sent in parallel and have all ended when the call returns or raises.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SessionPool.h"
#include "Tablet.h"
#include "rpc/CallDeadline.h"
#include "session/EncodedTablet.h"
#include "session/GroupOutcomes.h"

class Session;
class TableSession;

namespace orvex {

namespace writer {

// What insertEncoded holds for each tablet beside the tablet's own strings and lists, which it
// moves into the requests and back: an entry in each list of its request (each list reserved
// once at its size), the tablet's node while the tablets are grouped, and its position in its
// group and in the group's outcome. The request's own bytes on the wire, as the transport
// copies them, are not included.
constexpr size_t kEncodedEntryBytes = 3 * sizeof(std::string) + sizeof(std::vector<std::string>) +
                                      sizeof(std::vector<int32_t>) + sizeof(int32_t) +
                                      sizeof(std::shared_ptr<void>) + 2 * sizeof(size_t);

// Session::insertTablets of unaligned tablets the writer encoded itself, each group's
// outcome handed back instead of being joined into one exception; unlike the session's call,
// several tablets of one device may go in one write (one request entry each, as a node takes
// them). The tablets' fields travel into the requests and back: each holds what it held when
// this returns. The write runs within `deadline` and the session's operation time-out,
// whichever ends first. Raises only what fails before any group is sent (no tablet, a closed
// session). REQUIRES: each tablet is sorted by time and has at least one column.
std::vector<EncodedGroupOutcome> insertEncoded(Session& session,
                                               std::vector<EncodedTablet>& tablets,
                                               const CallDeadline& deadline);

// TableSession::insert(tablet, false), each group's outcome handed back in the same way.
// Raises only what fails before any group is sent (a closed session, a column missing from
// a group, a type that cannot be split). The caller's tablet is not changed.
std::vector<RowGroupOutcome> insertTable(TableSession& session, const Tablet& tablet,
                                         const CallDeadline& deadline);

// A session of the writer's own, over `session`'s settings as they stand: its login and TLS,
// its request and operation time-outs in force (as its setters left them), and the nodes it
// knows now (its node list, the node of its default connection first), with no node
// discovery of its own. A connection beside the caller's, so that a writer's call can be on
// the wire while the one before it waits for its answer. Opened within `deadline` and the
// operation time-out, whichever ends first; raises as Session::open. Once closeWithin() has
// returned, nothing of it runs on.
std::shared_ptr<Session> openAlike(Session& session, const CallDeadline& deadline);

// Sets the request and operation time-outs of `alike` (a session openAlike() opened) to
// those in force on `session`, for the calls made on it from now on.
void takeTimeouts(Session& alike, Session& session);

// Closes a session openAlike() opened, by `deadline` at the latest: a node that does not
// answer in time has its connections closed without the session's end being confirmed.
void closeWithin(Session& session, const CallDeadline& deadline);

// A session of `pool` for one write: taken, a new one opened, within `deadline` (unbounded:
// as SessionPool::getSession). Given back when the handle is released; mark it broken
// first when its connection failed. A failure to reach the node or to log in within the
// deadline is an OrvexConnectionException; the pool's own refusals (closed, no session
// within its wait) keep their class.
PooledSession takeSession(SessionPool& pool, const CallDeadline& deadline);

// The most sessions `pool` holds at once (its maxSize).
size_t poolSize(const SessionPool& pool);

}  // namespace writer
}  // namespace orvex

#endif  // ORVEX_SESSION_WRITER_ACCESS_H
