#ifndef ORVEX_RPC_REPLY_IN_FLIGHT_H
#define ORVEX_RPC_REPLY_IN_FLIGHT_H

#include <memory>

#include "model/Mutex.h"

class SessionConnection;

namespace orvex {

// A reply that its caller sent the request for ahead of reading it (a data set fetching its
// next batch while the current one is read).
class AwaitedReply {
public:
    virtual ~AwaitedReply() = default;
    // Reads the reply off the stream and keeps it, or the failure to read it, for its caller.
    // Called once, with the turn of the stream's ReplyInFlight held. Raises nothing.
    virtual void receive() noexcept = 0;
};

// The turns of one connection's stream, and the one reply that may be in flight on it. Every
// exchange on the stream (a call of the connection, a data set's fetch or close) runs within
// a turn, and a turn begins by reading the reply in flight and handing it to the one awaiting
// it: so replies never cross, and a call only ever reads its own. Shared by the connection
// that made the stream and the data sets reading through it; lives as long as any of them.
//
// Lock order (model/LockRank.h): a connection's call lock, then the turn
// (SessionConnection::callMutex_ is ACQUIRED_BEFORE it). AwaitedReply::receive runs inside
// the turn and takes no lock but the log sink's.
class ReplyInFlight {
public:
    // Holds the stream for its scope, after settling the reply in flight. Made over a null
    // pointer it holds nothing: a stream that only its one reader uses needs no turns.
    class SCOPED_CAPABILITY Turn {
    public:
        explicit Turn(ReplyInFlight& stream) ACQUIRE(stream.mutex_) : Turn(&stream) {}
        explicit Turn(ReplyInFlight* stream) ACQUIRE(stream->mutex_);
        ~Turn() RELEASE();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        ReplyInFlight* const stream_;
    };

    // REQUIRES: a turn is held and nothing is awaited (the turn settled it). `reply` is read
    // by whichever turn comes next.
    void await(std::shared_ptr<AwaitedReply> reply) REQUIRES(mutex_) {
        awaited_ = std::move(reply);
    }

    // True while a reply is owed to a caller that has not read it: the stream then holds, or
    // will hold, bytes no other call may take for its own, and its peer is answering.
    bool awaiting() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return awaited_ != nullptr;
    }

private:
    void settle() REQUIRES(mutex_) {
        if (awaited_ != nullptr) {
            std::shared_ptr<AwaitedReply> reply = std::move(awaited_);
            awaited_.reset();
            reply->receive();
        }
    }

    friend class ::SessionConnection;  // names mutex_ in its lock order

    mutable Mutex mutex_{LockRank::StreamTurn, "ReplyInFlight::mutex_ (the stream's turn)"};
    std::shared_ptr<AwaitedReply> awaited_ GUARDED_BY(mutex_);
};

// The lock's own steps: the analysis takes the constructor's ACQUIRE as given.
inline ReplyInFlight::Turn::Turn(ReplyInFlight* stream) NO_THREAD_SAFETY_ANALYSIS
    : stream_(stream) {
    if (stream_ != nullptr) {
        stream_->mutex_.lock();
        stream_->settle();
    }
}

inline ReplyInFlight::Turn::~Turn() NO_THREAD_SAFETY_ANALYSIS {
    if (stream_ != nullptr) {
        stream_->mutex_.unlock();
    }
}

}  // namespace orvex

#endif  // ORVEX_RPC_REPLY_IN_FLIGHT_H
