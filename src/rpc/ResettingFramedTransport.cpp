/*
 * Frames outgoing messages and reads incoming frames for Thrift, renewing the message-size budget
 * at each readEnd(). Writes collect in the inherited write buffer, with large ones kept as
 * references to the caller's bytes; flush() turns both into iovec pieces in order and sends them
 * with sendmsg on a plain socket or one by one over TLS. Reads pass through readFrame(), which
 * applies the deadline, parses the header and fills the frame from the small receive buffer or a
 * growing, shareable large buffer. pendingRequestBytes_ links the two sides: it is set by send()
 * and cleared once a reply frame arrives, and any failure in between on an oversized client
 * request is raised as OversizedRequestFailure.
 */
#include "rpc/ResettingFramedTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "rpc/ExchangeDeadline.h"
#include "rpc/OversizedRequest.h"
#include "rpc/ThriftFactory.h"

namespace orvex {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

// Size of the big-endian frame length; the write buffer always keeps this many bytes at its front
// for it, so buffered counts subtract it.
constexpr uint32_t kHeaderBytes = 4;
// First capacity of the buffer of a frame larger than the receive buffer.
constexpr uint32_t kFirstFrameCapacity = 64 * 1024;

// TSSLSocket derives from TSocket, so a TLS socket also passes the first cast; it is excluded here
// so that sendmsg on the raw descriptor never bypasses encryption.
TSocket* plainSocket(TTransport* inner) {
    auto* socket = dynamic_cast<TSocket*>(inner);
    if (socket == nullptr || dynamic_cast<TSSLSocket*>(inner) != nullptr) {
        return nullptr;
    }
    return socket;
}

TSSLSocket* tlsSocket(TTransport* inner) { return dynamic_cast<TSSLSocket*>(inner); }

// A failing fcntl counts as non-blocking, so the caller then waits with poll instead of reporting
// a send time-out.
bool isBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// Waits until a non-blocking socket takes more bytes, as long as a blocking send would have:
// the socket's send time-out, or without end when it has none.
void waitWritable(int fd) {
    // Example: an SO_SNDTIMEO of 2 s and 500000 µs gives 2500 ms; a zero time-out means none, so
    // poll waits with -1.
    timeval timeout{};
    socklen_t size = sizeof(timeout);
    int timeoutMs = -1;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) == 0 &&
        (timeout.tv_sec != 0 || timeout.tv_usec != 0)) {
        timeoutMs = static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
    }
    pollfd writable{fd, POLLOUT, 0};
    // An interrupted poll is retried with the same time-out; only a real error or an expiry leaves
    // the loop.
    for (;;) {
        const int ready = poll(&writable, 1, timeoutMs);
        if (ready > 0) {
            return;
        }
        if (ready == 0) {
            throw TTransportException(TTransportException::TIMED_OUT, "send timeout expired");
        }
        if (errno != EINTR) {
            throw TTransportException(TTransportException::UNKNOWN, "poll() before send", errno);
        }
    }
}

// Sends every byte of `pieces`, which it consumes. Partial sends resume where they stopped;
// MSG_NOSIGNAL keeps a peer that reset the connection from raising SIGPIPE.
void sendPieces(int fd, std::vector<iovec>& pieces) {
    // Checked before the loop, since sendmsg on an invalid descriptor would report an error with a
    // less useful type.
    if (fd == THRIFT_INVALID_SOCKET) {
        throw TTransportException(TTransportException::NOT_OPEN, "Called write on non-open socket");
    }
    size_t first = 0;
    while (first < pieces.size()) {
        msghdr message{};
        message.msg_iov = &pieces[first];
        // One sendmsg takes at most IOV_MAX pieces; the rest go in later rounds, since the loop
        // resumes from `first`.
        message.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                if (isBlocking(fd)) {
                    // A blocking socket says so only when its send time-out expired.
                    throw TTransportException(TTransportException::TIMED_OUT,
                                              "send timeout expired");
                }
                waitWritable(fd);
                continue;
            }
            if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
                throw TTransportException(TTransportException::NOT_OPEN, "write() send()", error);
            }
            throw TTransportException(TTransportException::UNKNOWN, "write() send()", error);
        }
        if (sent == 0) {
            throw TTransportException(TTransportException::NOT_OPEN, "socket send returned 0.");
        }
        // The sent count is walked across the pieces. Example: pieces of 4, 100 and 5000 bytes
        // with 1000 sent: the first two are consumed (left 896), and the third is advanced by 896
        // to 4104 bytes.
        size_t left = static_cast<size_t>(sent);
        while (left > 0) {
            iovec& piece = pieces[first];
            if (left >= piece.iov_len) {
                left -= piece.iov_len;
                ++first;
            } else {
                piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + left;
                piece.iov_len -= left;
                left = 0;
            }
        }
    }
}

}  // namespace

// At most one of socket_ and tls_ is set, as plainSocket rejects TLS sockets; limitFastPath runs
// before any write so that even the first large write reaches writeSlow.
ResettingFramedTransport::ResettingFramedTransport(std::shared_ptr<TTransport> inner, FrameUse use)
    : TFramedTransport(inner),
      use_(use),
      socket_(plainSocket(inner.get())),
      tls_(tlsSocket(inner.get())),
      received_(new uint8_t[RECEIVE_BYTES]) {
    limitFastPath();
}

// ---- Writing ----

void ResettingFramedTransport::writeSlow(const uint8_t* buf, uint32_t len) {
    // The whole frame body, referenced bytes included, is checked before anything is kept; on
    // overflow the message is dropped, so no later flush sends part of it.
    const uint64_t buffered = static_cast<uint64_t>(wBase_ - wBuf_.get()) - kHeaderBytes;
    if (buffered + referencedBytes_ + len > static_cast<uint64_t>(INT32_MAX)) {
        discardUnsent();
        throw TTransportException(TTransportException::BAD_ARGS,
                                  "Attempted to write over 2 GB to TFramedTransport.");
    }
    // `at` is the write position including the header, so takePieces can slot the referenced bytes
    // between the buffered bytes written before and after them.
    if (gathersWrites() && len >= MIN_REFERENCED_WRITE) {
        references_.push_back({static_cast<uint32_t>(wBase_ - wBuf_.get()), buf, len});
        referencedBytes_ += len;
        return;
    }
    if (static_cast<uint64_t>(wBase_ - wBuf_.get()) + len <= wBufSize_) {
        // Room the inline path was not shown (limitFastPath).
        std::memcpy(wBase_, buf, len);
        wBase_ += len;
        // Recomputes the inline bound from the new write position, so the next long write again
        // reaches writeSlow.
        limitFastPath();
        return;
    }
    try {
        // The base class grows the buffer; if that fails, the message is dropped so that a partial
        // frame is never flushed.
        TFramedTransport::writeSlow(buf, len);
    } catch (...) {
        discardUnsent();
        throw;
    }
    limitFastPath();
}

void ResettingFramedTransport::limitFastPath() {
    // A non-gathering transport keeps the bound the base class set, so every write that fits is
    // copied inline.
    if (!gathersWrites()) return;
    const uint64_t have = static_cast<uint64_t>(wBase_ - wBuf_.get());
    // Example: with 10 bytes buffered in a 64 KiB buffer the bound is 10 + 4095, leaving room for
    // 4095 bytes, so a 4096-byte write falls through to writeSlow.
    wBound_ = wBuf_.get() + std::min<uint64_t>(wBufSize_, have + MIN_REFERENCED_WRITE - 1);
}

void ResettingFramedTransport::reserveWrite(uint64_t bytes) {
    const uint64_t have = static_cast<uint64_t>(wBase_ - wBuf_.get());
    const uint64_t need = have + bytes;
    // A need over INT32_MAX is left for writeSlow to refuse with its own error.
    if (need <= wBufSize_ || need > static_cast<uint64_t>(INT32_MAX)) return;
    uint8_t* larger = new uint8_t[need];
    std::memcpy(larger, wBuf_.get(), have);
    wBuf_.reset(larger);
    wBufSize_ = static_cast<uint32_t>(need);
    // setWriteBuffer moves the write position to the buffer's start, so wBase_ is put back after
    // the copied bytes, header included.
    setWriteBuffer(wBuf_.get(), wBufSize_);
    wBase_ = wBuf_.get() + have;
    limitFastPath();
}

uint32_t ResettingFramedTransport::writeEnd() {
    // Buffered bytes (header included) plus referenced bytes: the full frame as it will be sent.
    return static_cast<uint32_t>(wBase_ - wBuf_.get()) + static_cast<uint32_t>(referencedBytes_);
}

void ResettingFramedTransport::flush() {
    if (!deadline_) {
        send();
        return;
    }
    try {
        deadline_->beforeSend();
    } catch (...) {
        discardUnsent();  // nothing is sent once the deadline has passed
        throw;
    }
    // The deadline is consulted only after a failure, so a failure that came before the deadline
    // keeps its own type.
    try {
        send();
    } catch (const TTransportException&) {
        if (deadline_->passed()) {
            throw deadline_->timedOut();
        }
        throw;
    }
}

void ResettingFramedTransport::send() {
    // Recorded before sending, so throwIfOversized sees the request's size both while sending and
    // while its reply is awaited; readFrame clears it once a reply frame arrives.
    const uint64_t body = static_cast<uint64_t>(wBase_ - wBuf_.get()) - kHeaderBytes +
                          referencedBytes_;
    pendingRequestBytes_ = body;
    try {
        sendMessage();
    } catch (const TTransportException& e) {
        // A time-out passes unchanged, as the call's bound, whatever the request's size.
        if (e.getType() != TTransportException::TIMED_OUT) throwIfOversized(e.what());
        throw;
    }
}

void ResettingFramedTransport::throwIfOversized(const char* cause) const {
    // Only a client's request can be refused for its size by the peer; a server's transport never
    // converts failures.
    if (use_ == FrameUse::CLIENT &&
        pendingRequestBytes_ > static_cast<uint64_t>(MAX_FRAME_SIZE)) {
        throw OversizedRequestFailure(pendingRequestBytes_, cause);
    }
}

std::string ResettingFramedTransport::peerText() const {
    // Both members are TSocket pointers, so one covers plain and TLS sockets alike.
    const TSocket* socket = socket_ != nullptr ? socket_ : tls_;
    if (socket == nullptr) {
        return "the peer";
    }
    auto* named = const_cast<TSocket*>(socket);  // Thrift's getters are not const
    return "the peer at " + named->getHost() + ":" + std::to_string(named->getPort());
}

void ResettingFramedTransport::sendMessage() {
    if (!gathersWrites()) {
        // Without a socket underneath nothing was referenced, so the base class sends the copied
        // frame.
        TFramedTransport::flush();
    } else {
        if (takePieces()) {
            if (socket_ != nullptr) {
                sendPieces(socket_->getSocketFD(), pieces_);
            } else {
                // Each piece goes to the TLS layer as it is: encrypting it is its only copy.
                for (const iovec& piece : pieces_) {
                    transport_->write(static_cast<const uint8_t*>(piece.iov_base),
                                      static_cast<uint32_t>(piece.iov_len));
                }
            }
        }
        // Flushed even when takePieces found nothing to send, so that the inner transport still
        // passes on anything it buffers.
        transport_->flush();
    }
    // Reached only after a successful send; a failure skips the shrink, but the message was
    // already dropped.
    shrinkWriteBuffer();
}

bool ResettingFramedTransport::takePieces() {
    uint8_t* const base = wBuf_.get();
    const uint32_t buffered = static_cast<uint32_t>(wBase_ - base);  // header included
    // Example: 30 bytes buffered (4 of them header) and one 5000-byte reference at 20 give a body
    // of 5026 and pieces [0,20), the 5000 bytes, then [20,30).
    const uint64_t body = buffered - kHeaderBytes + referencedBytes_;
    if (body == 0) {
        return false;
    }
    const uint32_t size = htonl(static_cast<uint32_t>(body));
    std::memcpy(base, &size, kHeaderBytes);

    pieces_.clear();
    uint32_t from = 0;
    for (const Reference& reference : references_) {
        // The strict comparison avoids empty pieces when several references sit at the same
        // offset.
        if (reference.at > from) {
            pieces_.push_back({base + from, reference.at - from});
        }
        pieces_.push_back({const_cast<uint8_t*>(reference.data), reference.len});
        from = reference.at;
    }
    if (buffered > from) {
        pieces_.push_back({base + from, buffered - from});
    }
    // The message leaves the transport before it is sent, so a failed send leaves nothing of
    // it behind; the pieces still point at its bytes, which nothing overwrites meanwhile.
    discardUnsent();
    return true;
}

void ResettingFramedTransport::discardUnsent() {
    // The write position goes back just past the header space, which stays reserved for the next
    // frame.
    wBase_ = wBuf_.get() + kHeaderBytes;
    references_.clear();
    referencedBytes_ = 0;
    limitFastPath();
}

void ResettingFramedTransport::shrinkWriteBuffer() {
    // Called only after a send, when nothing but the header is buffered, so the old contents need
    // not be copied.
    if (wBufSize_ <= RETAINED_BUFFER_BYTES) {
        return;
    }
    wBuf_.reset(new uint8_t[SHRUNK_WRITE_BUFFER_BYTES]);
    wBufSize_ = SHRUNK_WRITE_BUFFER_BYTES;
    setWriteBuffer(wBuf_.get(), wBufSize_);
    wBase_ = wBuf_.get() + kHeaderBytes;
    limitFastPath();
}

void ResettingFramedTransport::close() {
    discardUnsent();
    if (deadline_) {
        deadline_->disarm();  // before the descriptor goes
    }
    transport_->close();
}

// ---- Reading ----

bool ResettingFramedTransport::peek() {
    // Bytes of a following frame already sitting in the receive buffer count as data ready to
    // read.
    return rBase_ < rBound_ || receivedEnd_ > receivedBegin_ || transport_->peek();
}

bool ResettingFramedTransport::receiveSome() {
    // Reads at most the receive buffer's free room, so bytes of the next frame may arrive with
    // this one.
    const uint32_t got =
        transport_->read(received_.get() + receivedEnd_, RECEIVE_BYTES - receivedEnd_);
    receivedEnd_ += got;
    bytesReceived_ += got;
    return got != 0;
}

bool ResettingFramedTransport::readFrame() {
    try {
        if (readFrameInTime()) {
            // A reply frame arrived, so the request it answers no longer counts as pending.
            pendingRequestBytes_ = 0;
            return true;
        }
    } catch (const TTransportException& e) {
        // A time-out is the call's bound, told as such whatever the request's size.
        if (e.getType() != TTransportException::TIMED_OUT) throwIfOversized(e.what());
        throw;
    }
    // A clean end of stream after an oversized client request is reported as that request's
    // refusal; otherwise false lets the caller report the end of stream.
    throwIfOversized("No more data to read.");
    return false;
}

bool ResettingFramedTransport::readFrameInTime() {
    if (!deadline_) {
        return readNextFrame();
    }
    deadline_->beforeReceive();
    try {
        if (readNextFrame()) {
            return true;
        }
    } catch (const TTransportException&) {
        if (deadline_->passed()) {
            throw deadline_->timedOut();
        }
        throw;
    }
    // Even a clean end of stream counts as the time-out once the deadline has passed, since the
    // watchdog's cut looks like one.
    if (deadline_->passed()) {
        throw deadline_->timedOut();
    }
    return false;
}

bool ResettingFramedTransport::readNextFrame() {
    // A frame still in use means the protocol asked for more bytes than the client's frame held
    // before readEnd().
    if (frameInUse_ && use_ == FrameUse::CLIENT) {
        throw TProtocolException(TProtocolException::INVALID_DATA,
                                 "the reply runs on past the end of its frame");
    }
    // The frame before is done with: what was received after it moves to the front.
    if (receivedBegin_ != 0) {
        std::memmove(received_.get(), received_.get() + receivedBegin_,
                     receivedEnd_ - receivedBegin_);
        receivedEnd_ -= receivedBegin_;
        receivedBegin_ = 0;
    }
    // An end of stream before any header byte is a clean close; with one to three header bytes
    // received it is a truncated frame.
    while (receivedEnd_ < kHeaderBytes) {
        if (!receiveSome()) {
            if (receivedEnd_ == 0) {
                return false;
            }
            throw TTransportException(TTransportException::END_OF_FILE,
                                      "No more data to read after partial frame header.");
        }
    }
    uint32_t announced = 0;
    std::memcpy(&announced, received_.get(), kHeaderBytes);
    // Read as signed, so an announced size of 0x80000000 or more is refused as negative.
    const int32_t size = static_cast<int32_t>(ntohl(announced));
    if (size < 0) {
        throw TTransportException("Frame size has negative value");
    }
    if (size > static_cast<int32_t>(maxFrameSize_)) {
        if (use_ == FrameUse::SERVER) {
            throw TTransportException(TTransportException::CORRUPTED_DATA,
                                      "Received an oversized frame");
        }
        // No node answers with a frame over the limit: the peer speaks another protocol
        // (an HTTP server answers "HTTP/1.1 ..."), or this is not its reply.
        std::string start;
        // Non-printable bytes become dots. Example: an HTTP reply starts with "HTTP", which as a
        // big-endian length is 1213486160 bytes.
        for (size_t i = 0; i < kHeaderBytes; ++i) {
            const char c = static_cast<char>(received_[i]);
            start += (c >= 0x20 && c < 0x7f) ? c : '.';
        }
        throw TTransportException(
            TTransportException::CORRUPTED_DATA,
            peerText() + " did not answer as a node of this database: its reply began with \"" +
                start + "\", read as a frame of " + std::to_string(size) +
                " bytes, over the limit of " + std::to_string(maxFrameSize_) +
                ". Check the host and port: they must be those of a node's client RPC service.");
    }
    const uint32_t frameSize = static_cast<uint32_t>(size);
    // Set here so that readLargeFrame copies only the frame's own bytes already received.
    receivedBegin_ = kHeaderBytes;
    // Frames of up to 4092 bytes are read in place inside the receive buffer; receivedBegin_ moves
    // past the frame so bytes received after it wait for the next frame.
    if (frameSize <= RECEIVE_BYTES - kHeaderBytes) {
        while (receivedEnd_ - kHeaderBytes < frameSize) {
            if (!receiveSome()) {
                throw TTransportException(TTransportException::END_OF_FILE,
                                          "No more data to read.");
            }
        }
        setReadBuffer(received_.get() + kHeaderBytes, frameSize);
        receivedBegin_ = kHeaderBytes + frameSize;
    } else {
        readLargeFrame(frameSize);
    }
    frameSize_ = frameSize;
    frameInUse_ = true;
    return true;
}

void ResettingFramedTransport::readLargeFrame(uint32_t size) {
    // The buffer grows with the bytes that arrived, never ahead of them by more than their
    // own amount: a header announcing a large frame buys nothing by itself.
    uint32_t got = 0;
    auto grow = [&](uint32_t capacity) {
        if (capacity <= frameCapacity_) {
            return;
        }
        std::shared_ptr<uint8_t> larger(new uint8_t[capacity], std::default_delete<uint8_t[]>());
        if (got != 0) {
            std::memcpy(larger.get(), frame_.get(), got);
        }
        frame_ = std::move(larger);
        frameCapacity_ = capacity;
    };
    // Example: a 1 MiB frame with 3000 body bytes already received starts at 64 KiB and doubles,
    // to 128, 256 and 512 KiB, then 1 MiB, each step copying only the bytes received so far.
    uint32_t first = kFirstFrameCapacity;
    if (frame_ != nullptr && frame_.use_count() > 1) {
        // A reader still holds the last frame: its bytes must not change under it.
        first = sharedCapacity_;
        frame_.reset();
        frameCapacity_ = 0;
    }
    const uint32_t early = receivedEnd_ - receivedBegin_;
    grow(std::min(size, std::max(first, early)));
    // early is at most 4092 bytes and the frame is larger, so the first capacity always holds
    // them.
    std::memcpy(frame_.get(), received_.get() + receivedBegin_, early);
    got = early;
    receivedBegin_ = 0;
    receivedEnd_ = 0;
    while (got < size) {
        if (got == frameCapacity_) {
            grow(static_cast<uint32_t>(std::min<uint64_t>(size, 2ull * frameCapacity_)));
        }
        // Each read stops at the current capacity, so the buffer grows only when it is full.
        const uint32_t n =
            transport_->read(frame_.get() + got, std::min(size, frameCapacity_) - got);
        if (n == 0) {
            throw TTransportException(TTransportException::END_OF_FILE, "No more data to read.");
        }
        got += n;
        bytesReceived_ += n;
    }
    setReadBuffer(frame_.get(), size);
}

std::shared_ptr<const uint8_t> ResettingFramedTransport::shareFrame() {
    if (!frameInUse_) {
        return nullptr;
    }
    // The start is taken from the frame's end, since rBase_ may have advanced.
    const uint8_t* const start = rBound_ - frameSize_;
    if (frame_ != nullptr && start == frame_.get()) {
        // Records the capacity handed out, so the next large frame begins in a fresh buffer of
        // that size while this one stays unchanged.
        sharedCapacity_ = std::max(kFirstFrameCapacity, frameCapacity_);
        return std::shared_ptr<const uint8_t>(frame_, frame_.get());
    }
    // Frames in the receive buffer are copied, since the next frame overwrites that buffer; a
    // 1-byte minimum keeps an empty frame's pointer non-null.
    std::shared_ptr<uint8_t> copy(new uint8_t[std::max<uint32_t>(frameSize_, 1)],
                                  std::default_delete<uint8_t[]>());
    std::memcpy(copy.get(), start, frameSize_);
    return copy;
}

uint32_t ResettingFramedTransport::readEnd() {
    if (deadline_) {
        deadline_->replyRead();
    }
    const uint32_t unread = use_ == FrameUse::CLIENT ? bytesLeftInFrame() : 0;
    // Unread bytes are skipped and the bookkeeping finished before the throw, so the transport is
    // ready for the next frame.
    if (unread != 0) {
        rBase_ = rBound_;
    }
    frameInUse_ = false;
    const uint32_t bytesRead = frameSize_ + kHeaderBytes;
    // A server may read on into the rest of its frame: the buffer goes only once it is empty.
    const uint32_t retained =
        use_ == FrameUse::SERVER ? SERVER_RETAINED_READ_BYTES : RETAINED_BUFFER_BYTES;
    // A client has consumed the whole frame by now; a server may not have, and keeps its buffer
    // until it does. A buffer still shared stays alive with its other holders.
    if (frameCapacity_ > retained && rBase_ == rBound_) {
        frame_.reset();
        frameCapacity_ = 0;
        setReadBuffer(nullptr, 0);
    }
    // Runs before the throw below, so a refused frame also renews the message-size budget.
    resetConsumedMessageSize();
    if (unread != 0) {
        throw TProtocolException(
            TProtocolException::INVALID_DATA,
            "the reply frame holds " + std::to_string(unread) + " more bytes after the reply");
    }
    return bytesRead;
}

std::shared_ptr<TTransport> ResettingFramedTransportFactory::getTransport(
    std::shared_ptr<TTransport> inner) {
    // Server transports keep Thrift's leniency about bytes left in a frame and refuse oversized
    // frames without diagnosis.
    return std::make_shared<ResettingFramedTransport>(std::move(inner),
                                                      ResettingFramedTransport::FrameUse::SERVER);
}

}  // namespace orvex
