/*
 * Blocks SIGPIPE in the calling thread while a SigpipeGuard lives, and wraps a Thrift transport so
 * that each operation that may write to the peer runs inside such a guard. The constructor saves
 * the thread's mask before blocking. The destructor first drains a SIGPIPE that arrived, then
 * restores the saved mask, and that order is required.
 */
#include "rpc/SigpipeGuard.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <utility>

#include <thrift/transport/TVirtualTransport.h>

namespace orvex {

using apache::thrift::transport::TTransport;

namespace {

sigset_t sigpipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// sigpending reports signals pending for the thread or the process; a failed call counts as none
// pending.
bool sigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
    // Leaves active_ false, so the destructor neither drains nor restores.
    if (sigpipePending()) {
        return;  // not ours to consume
    }
    const sigset_t set = sigpipeOnly();
    // If blocking fails, active_ stays false and previousMask_ is never read.
    active_ = pthread_sigmask(SIG_BLOCK, &set, &previousMask_) == 0;
}

SigpipeGuard::~SigpipeGuard() {
    if (!active_) {
        return;
    }
    // Draining must happen while SIGPIPE is still blocked; restoring the mask first would deliver
    // the pending signal with its default action.
    if (sigpipePending()) {
        const sigset_t set = sigpipeOnly();
        const timespec noWait = {0, 0};
        int rc;
        do {
            // A zero timeout makes sigtimedwait return at once; EINTR retries, and any other error
            // gives up.
            rc = sigtimedwait(&set, nullptr, &noWait);
        } while (rc < 0 && errno == EINTR);
    }
    // Restores the saved mask rather than simply unblocking, so a thread that already had SIGPIPE
    // blocked keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

namespace {

class SigpipeSafeTransport
    : public apache::thrift::transport::TVirtualTransport<SigpipeSafeTransport> {
public:
    explicit SigpipeSafeTransport(std::shared_ptr<TTransport> socket)
        : socket_(std::move(socket)) {}

    ~SigpipeSafeTransport() override {
        // Releasing the socket may destroy it and shut the connection down, which can write to the
        // peer.
        SigpipeGuard guard;
        socket_.reset();
    }

    // isOpen and getOrigin only query state, so they run without a guard.
    bool isOpen() const override { return socket_->isOpen(); }
    bool peek() override {
        SigpipeGuard guard;
        return socket_->peek();
    }
    void open() override {
        SigpipeGuard guard;
        socket_->open();
    }
    void close() override {
        SigpipeGuard guard;
        socket_->close();
    }
    // Not virtual: TVirtualTransport forwards its virtual read and write to these through the
    // derived type.
    uint32_t read(uint8_t* buf, uint32_t len) {
        SigpipeGuard guard;
        return socket_->read(buf, len);
    }
    void write(const uint8_t* buf, uint32_t len) {
        SigpipeGuard guard;
        socket_->write(buf, len);
    }
    void flush() override {
        SigpipeGuard guard;
        socket_->flush();
    }
    const std::string getOrigin() const override { return socket_->getOrigin(); }

private:
    std::shared_ptr<TTransport> socket_;
};

}  // namespace

std::shared_ptr<TTransport> newSigpipeSafeTransport(std::shared_ptr<TTransport> socket) {
    return std::make_shared<SigpipeSafeTransport>(std::move(socket));
}

}  // namespace orvex
