#ifndef ORVEX_RPC_CALL_DEADLINE_H
#define ORVEX_RPC_CALL_DEADLINE_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace orvex {

// The time a call may still take: taken once at the call's entry (from the operation
// time-out) and carried by the call, so that everything the call waits for (its exchanges,
// its logins, the waits of its retry loop) reads the same end. The one place that says how
// much time is left. A plain value; an unbounded one never passes.
class CallDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // What set a bound, for the text of its failure.
    enum class Kind {
        Operation,  // the caller's operation time-out over a whole call
        Request,    // one exchange's request time-out
        Login,      // a login's kLoginTimeouts connect time-outs, or a reconnect walk's
        Refresh,    // a node-list refresh of node discovery
        Close,      // the close of a session connection (one connect time-out)
    };

    // No bound.
    CallDeadline() = default;
    // `limitMs` from `start`; not positive: no bound.
    static CallDeadline after(int64_t limitMs, Kind kind = Kind::Operation,
                              Clock::time_point start = Clock::now()) {
        CallDeadline deadline;
        if (limitMs > 0) {
            deadline.bounded_ = true;
            deadline.limitMs_ = limitMs;
            deadline.kind_ = kind;
            // A longer limit ends at kFarMs: no real call gets near it, and the end stays a
            // time that clocks and waits can add to and wait for without overflow.
            deadline.end_ = start + std::chrono::milliseconds(std::min(limitMs, kFarMs));
        }
        return deadline;
    }

    // The deadline of a call starting now, under the live operation time-out `limitMs`
    // (null: none). Every call, a session call spanning several connections or one call on
    // one connection, takes its deadline here.
    static CallDeadline ofOperation(const std::atomic<int64_t>* limitMs) {
        return after(limitMs ? limitMs->load(std::memory_order_relaxed) : 0);
    }

    bool bounded() const { return bounded_; }
    // REQUIRES: bounded().
    Clock::time_point end() const { return end_; }
    int64_t limitMs() const { return limitMs_; }
    Kind kind() const { return kind_; }

    bool passed() const { return bounded_ && Clock::now() >= end_; }
    // Milliseconds left, rounded up (0 once passed); `unbounded` when there is no bound.
    int64_t remainingMs(int64_t unbounded) const {
        if (!bounded_) return unbounded;
        const auto left = end_ - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   left + std::chrono::milliseconds(1) - Clock::duration(1))
            .count();
    }
    // A wait of `ms` milliseconds cut to the time left.
    int64_t clip(int64_t ms) const { return std::min(ms, remainingMs(ms)); }

    // The bound that ends first of the two (either may be unbounded).
    CallDeadline earlier(const CallDeadline& other) const {
        if (!other.bounded_) return *this;
        if (!bounded_) return other;
        return other.end_ < end_ ? other : *this;
    }

    // What passed, for the text of a TIMED_OUT transport failure (the translation of
    // failures, rpc/ThriftFailure.h, puts "timed out" before it).
    std::string text() const {
        const std::string limit = std::to_string(limitMs_) + " ms";
        switch (kind_) {
            case Kind::Request:
                return "no reply within the request time-out of " + limit;
            case Kind::Login:
                return "the login did not finish within " + limit;
            case Kind::Refresh:
                return "the node-list refresh did not finish within " + limit;
            case Kind::Close:
                return "the close did not finish within " + limit;
            case Kind::Operation:
            default:
                return "the call did not finish within its operation time-out of " + limit;
        }
    }

private:
    static constexpr int64_t kFarMs = 10LL * 365 * 24 * 3600 * 1000;  // ten years

    bool bounded_ = false;
    Clock::time_point end_{};
    int64_t limitMs_ = 0;
    Kind kind_ = Kind::Operation;
};

}  // namespace orvex

#endif  // ORVEX_RPC_CALL_DEADLINE_H
