#ifndef ORVEX_BATCH_SESSION_PAIR_H
#define ORVEX_BATCH_SESSION_PAIR_H

#include <condition_variable>
#include <memory>
#include <utility>

#include "model/Mutex.h"
#include "model/ThreadAnnotations.h"
#include "rpc/CallDeadline.h"

class Session;

namespace orvex {
namespace batch {

// A Session writer's two sessions: the caller's, and one of the writer's own over the same
// settings as they stand (writer::openAlike: no node discovery of its own), opened the first
// time a call finds the caller's busy. A node answers the requests of one connection in
// turn, so a second call on the caller's session would only wait for the first one's answer;
// on a connection of its own it is on the wire beside it. A call takes the caller's session
// when it is free, else the writer's own, which takes the caller's time-outs in force for
// each call; when that cannot be opened, it waits for the caller's. Thread-safe.
class SessionPair {
public:
    // The caller's session, which must outlive the pair.
    explicit SessionPair(Session& session) : session_(session) {}
    SessionPair(const SessionPair&) = delete;
    SessionPair& operator=(const SessionPair&) = delete;

    // A session held for one call, given back as it goes. It keeps the writer's own session
    // alive for as long as the call runs, even once release() has handed it over.
    class Lease {
    public:
        // Neither copied nor moved: take() hands it out as it is made.
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        Session& operator*() const { return *session_; }

    private:
        friend class SessionPair;
        Lease(SessionPair& pair, Session& session, std::shared_ptr<Session> own)
            : pair_(&pair), session_(&session), own_(std::move(own)) {}

        SessionPair* const pair_;
        Session* const session_;
        std::shared_ptr<Session> own_;  // null: the caller's session
    };

    // A free session, the caller's first. Raises when none is free by `deadline`: the
    // failure of the writer's own session to open, or OrvexException when there was none.
    Lease take(const CallDeadline& deadline) EXCLUDES(mu_);

    // Hands over the writer's own session, as the writer closes, for the caller to close
    // off its path: it closes as the last holder lets go, a call still running with it
    // included. No other one is opened after this.
    std::shared_ptr<Session> release() EXCLUDES(mu_);

private:
    void giveBack(bool own) EXCLUDES(mu_);

    Session& session_;
    Mutex mu_{LockRank::BatchSessions, "SessionPair::mu_"};
    std::condition_variable freed_;  // a session was given back
    bool callerBusy_ GUARDED_BY(mu_) = false;
    bool ownBusy_ GUARDED_BY(mu_) = false;  // taken by a call, or being opened for one
    bool released_ GUARDED_BY(mu_) = false;
    std::shared_ptr<Session> own_ GUARDED_BY(mu_);
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_SESSION_PAIR_H
