#include <memory>
#include <utility>
#include <vector>

#include "Session.h"
#include "SessionPool.h"
#include "connection/SessionConnection.h"
#include "session/SessionImpl.h"
#include "session/SessionPoolImpl.h"

namespace {

// True when a call left one of the session's connections broken. A data set fetches over
// the stub of the connection that ran its query, and a fetch that fails at the transport
// closes that connection's transport; this is how such a failure is seen afterwards.
bool lostAConnection(Session& session) {
    // Copied out of the routes first: the check takes each connection's call lock, which
    // comes before the routes' lock.
    for (const auto& connection : SessionAccess::of(session).routes().connections()) {
        if (connection && connection->isBroken()) return true;
    }
    return false;
}

}  // namespace

PooledSession::PooledSession(SessionPool* pool, std::shared_ptr<Session> session)
    : pool_(pool), session_(std::move(session)) {}

PooledSession::PooledSession(PooledSession&& other) noexcept
    : pool_(other.pool_), session_(std::move(other.session_)), broken_(other.broken_) {
    other.pool_ = nullptr;
    other.broken_ = false;
}

PooledSession& PooledSession::operator=(PooledSession&& other) noexcept {
    if (this != &other) {
        reset();
        pool_ = other.pool_;
        session_ = std::move(other.session_);
        broken_ = other.broken_;
        other.pool_ = nullptr;
        other.broken_ = false;
    }
    return *this;
}

PooledSession::~PooledSession() { reset(); }

Session* PooledSession::operator->() const { return session_.get(); }

Session& PooledSession::operator*() const { return *session_; }

void PooledSession::markBroken() { broken_ = true; }

void PooledSession::reset() noexcept {
    if (session_ && pool_) pool_->impl_->putBack(std::move(session_), broken_);
    pool_ = nullptr;
    session_.reset();
    broken_ = false;
}

PooledSessionDataSet::PooledSessionDataSet(PooledSession session,
                                           std::unique_ptr<SessionDataSet> dataSet)
    : session_(std::move(session)), dataSet_(std::move(dataSet)) {}

PooledSessionDataSet::~PooledSessionDataSet() {
    // The query is closed on the server while this thread still holds the session; once
    // the session is back in the pool another thread may be using it.
    dataSet_.reset();
    // A fetch that failed at the transport counts as a connection failure of the pooled
    // session, as it would for any other operation run on it.
    Session* session = session_.operator->();
    if (session != nullptr && lostAConnection(*session)) session_.markBroken();
}
