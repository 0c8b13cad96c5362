#ifndef ORVEX_RPC_EXCHANGE_DEADLINE_H
#define ORVEX_RPC_EXCHANGE_DEADLINE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/transport/TTransportException.h>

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
// Two kinds of deadline:
//  - held (hold/release): one deadline over every exchange until release(); a login holds
//    one from its start.
//  - per exchange: with a positive time-out (setExchangeTimeout's shared value, read at each
//    send), an exchange is armed when its request is sent and ends when its reply has been
//    read (replyRead). Nothing is sent once an armed deadline has passed.
// A cut socket stays cut: its connection is broken, as after any transport failure.
//
// Thread-safety: like its transport, one thread at a time (the connection's call lock or
// the data set reading over the transport). The time-out value is shared and atomic.
// REQUIRES: disarm() (close() of the transport does it) before the socket's descriptor is
// closed; the destructor disarms too. After disarm() returns the watchdog never touches
// the descriptor again.
class ExchangeDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit ExchangeDeadline(std::shared_ptr<apache::thrift::transport::TSocket> socket);
    ~ExchangeDeadline();
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    // The per-exchange time-out in milliseconds, 0 for none; shared with its owner, who may
    // change it at any time: the next exchange uses the new value.
    void setExchangeTimeout(std::shared_ptr<const std::atomic<int32_t>> timeoutMs);

    // One deadline, `limitMs` after `start`, over everything until release().
    // REQUIRES: the socket is open.
    void hold(Clock::time_point start, int64_t limitMs);
    void release();

    // Hooks of the framed transport.
    // Before a request is sent. Throws timedOut() when an armed deadline has passed, else
    // arms one for this exchange when a time-out is set and nothing is armed.
    void beforeSend();
    // A whole reply was read: ends the exchange's deadline (not a held one).
    void replyRead();
    // The transport closes.
    void disarm();

    // Whether an armed deadline has passed: a failure seen now is its doing.
    bool passed() const;
    // The failure to raise in place of the one the cut socket caused ("timed out").
    apache::thrift::transport::TTransportException timedOut() const;

private:
    void arm(Clock::time_point when, int64_t limitMs);

    std::shared_ptr<apache::thrift::transport::TSocket> socket_;
    std::shared_ptr<const std::atomic<int32_t>> timeoutMs_;
    uint64_t ticket_ = 0;  // the watchdog's entry; 0 when nothing is armed
    Clock::time_point deadline_{};
    int64_t limitMs_ = 0;  // for the message
    bool held_ = false;
};

}  // namespace orvex

#endif  // ORVEX_RPC_EXCHANGE_DEADLINE_H
