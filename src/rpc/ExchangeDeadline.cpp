#include "rpc/ExchangeDeadline.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

#include <thrift/transport/TSocket.h>

#include "model/Mutex.h"

namespace orvex {

using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

namespace {

// The one thread of the process that cuts sockets whose deadline passed. Cutting is a
// shutdown(2) of both directions: the descriptor stays open (its owner closes it), so a
// thread blocked on it returns at once and nothing else is disturbed. Cutting and removing
// hold one mutex, so once remove() returns the descriptor is never touched again and may be
// closed and reused.
class Watchdog {
public:
    // Never destroyed: a session may still end its exchanges while the process exits.
    static Watchdog& instance() {
        static Watchdog* watchdog = new Watchdog;
        return *watchdog;
    }

    uint64_t add(int fd, ExchangeDeadline::Clock::time_point when) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        const uint64_t ticket = next_++;
        entries_.emplace(ticket, Entry{fd, when});
        order_.emplace(when, ticket);
        wake_.notify_one();
        return ticket;
    }

    void remove(uint64_t ticket) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        auto entry = entries_.find(ticket);
        if (entry == entries_.end()) {
            return;  // cut already
        }
        auto range = order_.equal_range(entry->second.when);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == ticket) {
                order_.erase(it);
                break;
            }
        }
        entries_.erase(entry);
    }

private:
    struct Entry {
        int fd;
        ExchangeDeadline::Clock::time_point when;
    };

    void run() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        for (;;) {
            if (order_.empty()) {
                lock.wait(wake_);
                continue;
            }
            const auto first = order_.begin();
            // A copy: the entry may go while the mutex is let go during the wait.
            const ExchangeDeadline::Clock::time_point when = first->first;
            if (ExchangeDeadline::Clock::now() < when) {
                lock.waitUntil(wake_, when);
                continue;
            }
            auto entry = entries_.find(first->second);
            ::shutdown(entry->second.fd, SHUT_RDWR);
            entries_.erase(entry);
            order_.erase(first);
        }
    }

    // A leaf: held only for the table's own work, under whatever the exchange holds.
    Mutex mutex_{LockRank::ExchangeWatchdog, "ExchangeDeadline's watchdog"};
    std::condition_variable wake_;
    std::map<uint64_t, Entry> entries_ GUARDED_BY(mutex_);  // by ticket
    std::multimap<ExchangeDeadline::Clock::time_point, uint64_t> order_
        GUARDED_BY(mutex_);  // by deadline
    uint64_t next_ GUARDED_BY(mutex_) = 1;
    bool started_ GUARDED_BY(mutex_) = false;
};

}  // namespace

ExchangeDeadline::ExchangeDeadline(std::shared_ptr<TSocket> socket) : socket_(std::move(socket)) {}

ExchangeDeadline::~ExchangeDeadline() { disarm(); }

void ExchangeDeadline::setExchangeTimeout(std::shared_ptr<const std::atomic<int32_t>> timeoutMs) {
    timeoutMs_ = std::move(timeoutMs);
}

void ExchangeDeadline::setOperationTimeout(std::shared_ptr<const std::atomic<int64_t>> timeoutMs) {
    operationTimeoutMs_ = std::move(timeoutMs);
}

const CallDeadline& ExchangeDeadline::beginCall() {
    if (operationTimeoutMs_) {
        call_ = CallDeadline::ofOperation(operationTimeoutMs_.get());
    }
    return call_;
}

void ExchangeDeadline::arm(const CallDeadline& bound) {
    disarm();
    armed_ = bound;
    ticket_ = Watchdog::instance().add(socket_->getSocketFD(), bound.end());
}

CallDeadline ExchangeDeadline::exchangeBound() const {
    const int32_t timeoutMs = timeoutMs_ ? timeoutMs_->load(std::memory_order_relaxed) : 0;
    return CallDeadline::after(timeoutMs, CallDeadline::Kind::Request).earlier(call_);
}

void ExchangeDeadline::hold(const CallDeadline& login) {
    const CallDeadline bound = login.earlier(call_);
    if (!bound.bounded()) {
        return;
    }
    arm(bound);
    held_ = true;
}

void ExchangeDeadline::release() {
    if (held_) {
        disarm();
    }
}

void ExchangeDeadline::beforeSend() {
    const bool defer = deferNext_;
    deferNext_ = false;
    if (ticket_ != 0) {
        // A held deadline, or an exchange whose reply was never read: either way it still
        // bounds what follows.
        if (passed()) {
            throw timedOut();
        }
        return;
    }
    if (call_.passed()) {
        throw TTransportException(TTransportException::TIMED_OUT, call_.text());
    }
    if (defer) {
        deferred_ = true;
        return;
    }
    const CallDeadline bound = exchangeBound();
    if (bound.bounded()) {
        arm(bound);
    }
}

void ExchangeDeadline::beforeReceive() {
    if (!deferred_) {
        return;
    }
    deferred_ = false;
    if (ticket_ != 0) {
        return;
    }
    const CallDeadline bound = exchangeBound();
    if (bound.bounded()) {
        arm(bound);
    }
}

void ExchangeDeadline::replyRead() {
    if (!held_) {
        disarm();
    }
}

void ExchangeDeadline::disarm() {
    if (ticket_ != 0) {
        Watchdog::instance().remove(ticket_);
        ticket_ = 0;
    }
    held_ = false;
}

std::string ExchangeDeadline::peerText() const {
    return socket_->getHost() + ":" + std::to_string(socket_->getPort());
}

bool ExchangeDeadline::passed() const { return ticket_ != 0 && armed_.passed(); }

TTransportException ExchangeDeadline::timedOut() const {
    return TTransportException(TTransportException::TIMED_OUT, armed_.text());
}

}  // namespace orvex
