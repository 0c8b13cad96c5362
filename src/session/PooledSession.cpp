#include <memory>
#include <utility>

#include "Session.h"
#include "SessionPool.h"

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
    if (session_ && pool_) pool_->putBack(std::move(session_), broken_);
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
}
