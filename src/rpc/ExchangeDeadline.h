#ifndef ORVEX_RPC_EXCHANGE_DEADLINE_H
#define ORVEX_RPC_EXCHANGE_DEADLINE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/transport/TTransportException.h>

#include "rpc/CallDeadline.h"

namespace apache {
namespace thrift {
namespace transport {
class TSocket;
}  // namespace transport
}  // namespace thrift
}  // namespace apache

namespace orvex {

// Bounds the exchanges of one client socket in time, however slowly (or not at all) the peer
// sends. A deadline is enforced by one watchdog thread of the process, which shuts the
// socket down both ways when it passes: a blocked send or receive, TLS handshake included,
// returns at once, and the framed transport above reports the failure as timedOut().
//
// What bounds an exchange, the earliest of:
//  - the call's deadline (setCallDeadline; a data set's fetch takes a fresh one from the
//    operation time-out with beginCall): the end of the whole call the exchange belongs to;
//  - a held deadline (hold/release) over every exchange until release(): a login;
//  - per exchange: with a positive request time-out (setExchangeTimeout's shared value, read
//    at each send), from the send of its request to the end of its reply (replyRead).
// Nothing is sent once an armed deadline or the call's deadline has passed. A cut socket
// stays cut: its connection is broken, as after any transport failure.
//
// Thread-safety: like its transport, one thread at a time (the connection's call lock or
// the data set reading over the transport). The time-out values are shared and atomic.
// REQUIRES: disarm() (close() of the transport does it) before the socket's descriptor is
// closed; the destructor disarms too. After disarm() returns the watchdog never touches
// the descriptor again.
class ExchangeDeadline {
public:
    using Clock = CallDeadline::Clock;

    explicit ExchangeDeadline(std::shared_ptr<apache::thrift::transport::TSocket> socket);
    ~ExchangeDeadline();
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    // The per-exchange time-out in milliseconds, 0 for none; shared with its owner, who may
    // change it at any time: the next exchange uses the new value.
    void setExchangeTimeout(std::shared_ptr<const std::atomic<int32_t>> timeoutMs);
    // The operation time-out in milliseconds (0: none) that beginCall() reads; shared live
    // like the request time-out. Without one, beginCall() keeps the call's deadline as set.
    void setOperationTimeout(std::shared_ptr<const std::atomic<int64_t>> timeoutMs);

    // The deadline of the call whose exchanges follow (unbounded: none). Applies to the
    // next arming; an exchange armed already keeps its end.
    void setCallDeadline(const CallDeadline& call) { call_ = call; }
    const CallDeadline& callDeadline() const { return call_; }
    // A call of its own starts here (a data set's fetch): its deadline is the operation
    // time-out from now, when one is set. Returns the deadline in force.
    const CallDeadline& beginCall();

    // One deadline, `login` or the call's if that ends first, over everything until
    // release(). REQUIRES: the socket is open.
    void hold(const CallDeadline& login);
    void release();

    // Hooks of the framed transport.
    // Before a request is sent. Throws timedOut() when an armed deadline or the call's has
    // passed, else arms one for this exchange when a bound applies and nothing is armed.
    void beforeSend();
    // The next exchange's reply is read later than its request is sent (a data set's fetch
    // sent ahead, read once its rows are needed): its deadline starts when the reading of the
    // reply starts, not at the send. Applies to the next send only.
    void deferNextExchange() { deferNext_ = true; }
    // Before a reply is read: arms the deadline of a deferred exchange.
    void beforeReceive();
    // A whole reply was read: ends the exchange's deadline (not a held one).
    void replyRead();
    // The transport closes.
    void disarm();

    // "host:port" of the socket's peer, for failure texts.
    std::string peerText() const;

    // Whether an armed deadline has passed: a failure seen now is its doing.
    bool passed() const;
    // The failure to raise in place of the one the cut socket caused ("timed out").
    apache::thrift::transport::TTransportException timedOut() const;

private:
    void arm(const CallDeadline& bound);
    // The bound of an exchange starting now: the request time-out's or the call's,
    // whichever ends first.
    CallDeadline exchangeBound() const;

    std::shared_ptr<apache::thrift::transport::TSocket> socket_;
    std::shared_ptr<const std::atomic<int32_t>> timeoutMs_;
    std::shared_ptr<const std::atomic<int64_t>> operationTimeoutMs_;
    CallDeadline call_;
    uint64_t ticket_ = 0;  // the watchdog's entry; 0 when nothing is armed
    CallDeadline armed_;   // what the watchdog holds, for passed() and the message
    bool held_ = false;
    bool deferNext_ = false;  // the next send's deadline waits for its reply to be read
    bool deferred_ = false;   // a request was sent whose deadline starts at its reading
};

// hold() over a scope: `bound` (or the call's deadline, if that ends first) bounds every
// exchange of the scope, a reply in flight read on the way included, and is let go at its
// end. A close made in the middle of a session's life (a query's) holds its bound this
// way, so that the session's next call is bounded by its own time-outs again. Null or an
// unbounded `bound`: nothing is held.
// REQUIRES: the socket is open, as for hold().
class HeldDeadline {
public:
    HeldDeadline(ExchangeDeadline* deadline, const CallDeadline& bound) : deadline_(deadline) {
        if (deadline_ != nullptr) deadline_->hold(bound);
    }
    ~HeldDeadline() {
        if (deadline_ != nullptr) deadline_->release();
    }
    HeldDeadline(const HeldDeadline&) = delete;
    HeldDeadline& operator=(const HeldDeadline&) = delete;

private:
    ExchangeDeadline* const deadline_;
};

}  // namespace orvex

#endif  // ORVEX_RPC_EXCHANGE_DEADLINE_H
