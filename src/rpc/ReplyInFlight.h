#ifndef ORVEX_RPC_REPLY_IN_FLIGHT_H
#define ORVEX_RPC_REPLY_IN_FLIGHT_H

#include <memory>
#include <mutex>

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
// Lock order: a connection's call lock, then the turn. AwaitedReply::receive runs inside the
// turn and takes no lock of its own.
class ReplyInFlight {
public:
    using Turn = std::unique_lock<std::mutex>;

    // Waits for the stream, then settles the reply in flight.
    Turn takeTurn() {
        Turn turn(mutex_);
        settle();
        return turn;
    }

    // REQUIRES: a turn is held and nothing is awaited (takeTurn settled it). `reply` is read
    // by whichever turn comes next.
    void await(std::shared_ptr<AwaitedReply> reply) { awaited_ = std::move(reply); }

    // True while a reply is owed to a caller that has not read it: the stream then holds, or
    // will hold, bytes no other call may take for its own, and its peer is answering.
    // REQUIRES: no turn is held by the caller (this takes the lock).
    bool awaiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return awaited_ != nullptr;
    }

private:
    void settle() {
        if (awaited_ != nullptr) {
            std::shared_ptr<AwaitedReply> reply = std::move(awaited_);
            awaited_.reset();
            reply->receive();
        }
    }

    mutable std::mutex mutex_;
    std::shared_ptr<AwaitedReply> awaited_;  // guarded by mutex_
};

}  // namespace orvex

#endif  // ORVEX_RPC_REPLY_IN_FLIGHT_H
