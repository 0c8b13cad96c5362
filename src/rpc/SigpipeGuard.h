#ifndef ORVEX_RPC_SIGPIPE_GUARD_H
#define ORVEX_RPC_SIGPIPE_GUARD_H

#include <signal.h>

#include <memory>

#include <thrift/transport/TTransport.h>

namespace orvex {

// Keeps a SIGPIPE raised by the calling thread from reaching the process while it lives.
// Plain sockets send with MSG_NOSIGNAL, but OpenSSL writes to its socket with write(), so
// a TLS write or shutdown towards a peer that reset the connection raises SIGPIPE, whose
// default action ends the caller's process. The guard blocks SIGPIPE in the calling thread,
// and on destruction consumes a SIGPIPE that became pending meanwhile and restores the
// thread's mask. The process's signal disposition is never changed. A SIGPIPE that was
// already pending when the guard was made is left alone (the guard then does nothing).
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    bool active_ = false;
    sigset_t previousMask_;
};

// Wraps a TLS socket so that every operation that may write to the peer (open with its
// handshake, read, write, flush, close, and the socket's destruction) runs under a
// SigpipeGuard. The wrapper owns `socket`.
std::shared_ptr<apache::thrift::transport::TTransport> newSigpipeSafeTransport(
    std::shared_ptr<apache::thrift::transport::TTransport> socket);

}  // namespace orvex

#endif  // ORVEX_RPC_SIGPIPE_GUARD_H
