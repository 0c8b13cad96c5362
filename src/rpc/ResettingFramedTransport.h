#ifndef ORVEX_RPC_RESETTING_FRAMED_TRANSPORT_H
#define ORVEX_RPC_RESETTING_FRAMED_TRANSPORT_H

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TBufferTransports.h>

namespace apache {
namespace thrift {
namespace transport {
class TSocket;
class TSSLSocket;
}  // namespace transport
}  // namespace thrift
}  // namespace apache

namespace orvex {

class ExchangeDeadline;

// Thrift's framed transport counts received bytes against the configured maximum message
// size for the life of the transport, so one connection dies after about 100 MB in total.
// This one renews that budget at the end of every message read: each message stays bounded
// by the frame size, the connection as a whole is not.
//
// A client reads one reply per frame. By default (a client's transport) readEnd() refuses a
// frame with bytes left after the reply, and a read that would run on into the next frame
// before readEnd() is refused too: either way the peer's framing and its message disagree.
// Both raise TProtocolException (INVALID_DATA); the rest of the frame is dropped first. A
// server's transport (FrameUse::SERVER) keeps Thrift's leniency.
//
// Sending. Over a plain or a TLS socket a write of at least MIN_REFERENCED_WRITE bytes is
// not copied, whatever room the write buffer has: the transport keeps a reference to the
// caller's bytes, and flush() sends the frame header, the buffered bytes and the referenced
// ones in order: over a plain socket with gathered writes (sendmsg, MSG_NOSIGNAL), over TLS
// piece by piece to the TLS layer, whose encryption is then the bytes' only copy. Over any
// other transport the frame is copied whole into the write buffer and written in one piece.
// REQUIRES: bytes passed to write() stay valid and unchanged until the next flush(), close()
// or discardUnsent(). Every caller satisfies this: a generated send writes the message
// begin, the argument struct (which points at the caller's request) and the message end, and
// flushes, all within one synchronous call; the server's processor does the same with its
// result struct. A message abandoned part-way by an exception is dropped, never sent: by the
// next writeMessageBegin of the bounded protocol, by close(), or by the write that failed.
//
// Receiving. A frame is read with one receive into a small buffer when it fits there (a
// status reply: header and body in one recv); bytes of a following frame read with it are
// kept for the next frame. A larger frame's buffer grows with the bytes that arrive, so a
// header announcing a large frame costs no more memory than the bytes actually received.
//
// Buffers larger than RETAINED_BUFFER_BYTES are given back after the message that needed
// them, so one large request or reply does not hold its memory for the connection's life.
// A server keeps a read buffer of up to SERVER_RETAINED_READ_BYTES: a batch writer sends
// requests of a few MiB back to back, and a buffer that size allocated and freed for each
// (the allocator maps and unmaps it) costs more in page faults than reading the request.
//
// A reader may keep the frame it is reading (shareFrame) past the message: the bytes are
// immutable from then on, and the transport reads later frames into another buffer for as
// long as anyone holds that one.
//
// Deadlines. A client transport given an ExchangeDeadline tells it when a request is sent
// and when its reply has been read, and reports a send or receive that failed after the
// deadline passed (the watchdog cut the socket) as the deadline's TIMED_OUT failure.
//
// Not thread-safe: one writer and one reader at a time, as with every Thrift transport.
class ResettingFramedTransport : public apache::thrift::transport::TFramedTransport {
public:
    enum class FrameUse { CLIENT, SERVER };

    // Smallest write that a gathering transport sends from the caller's bytes.
    static constexpr uint32_t MIN_REFERENCED_WRITE = 4096;
    // Capacity of the buffer one receive fills; frames up to this size less the 4-byte
    // header need no other buffer.
    static constexpr uint32_t RECEIVE_BYTES = 4096;
    // Write or read buffers above this capacity are shrunk once their message is done.
    static constexpr uint32_t RETAINED_BUFFER_BYTES = 1024 * 1024;
    static constexpr uint32_t SERVER_RETAINED_READ_BYTES = 8 * 1024 * 1024;
    // What a shrunk write buffer keeps.
    static constexpr uint32_t SHRUNK_WRITE_BUFFER_BYTES = 64 * 1024;

    explicit ResettingFramedTransport(std::shared_ptr<apache::thrift::transport::TTransport> inner,
                                      FrameUse use = FrameUse::CLIENT);

    uint32_t readEnd() override;
    uint32_t writeEnd() override;
    void flush() override;
    bool peek() override;
    // Closes the inner transport; a message not yet flushed is dropped, not sent.
    void close() override;

    // Drops what was written since the last flush.
    void discardUnsent();

    // Makes the write buffer take `bytes` more than it holds, in one allocation, for a message
    // about to be written whose writes into the buffer take at most that much in all (see
    // bufferedBytes): grown by doubling instead, a large message's buffer would be copied at
    // each step and hold the old buffer beside one twice its size. A buffer past
    // RETAINED_BUFFER_BYTES is given back after its message, as ever.
    void reserveWrite(uint64_t bytes);
    // What writing a string of `length` bytes puts into the write buffer, at most: its length
    // field (in either protocol) and, unless they are sent from the caller's bytes, the bytes.
    uint64_t bufferedBytes(uint64_t length) const {
        return 5 + (gathersWrites() && length >= MIN_REFERENCED_WRITE ? 0 : length);
    }

    // The session that logged in over this transport is closing it: a data set still reading
    // over it tells its caller that the session was closed rather than that the connection
    // was lost. Set from the closing thread, read from the data set's.
    void markClosedWithSession() { closedWithSession_.store(true, std::memory_order_relaxed); }
    bool closedWithSession() const { return closedWithSession_.load(std::memory_order_relaxed); }

    // Bounds the exchanges over this transport; set before the transport is used.
    void setDeadline(std::shared_ptr<ExchangeDeadline> deadline) {
        deadline_ = std::move(deadline);
    }
    ExchangeDeadline* deadline() const { return deadline_.get(); }

    // Bytes received from the peer over this transport's life, whatever they were.
    uint64_t bytesReceived() const { return bytesReceived_; }

    // Unread bytes of the frame in the read buffer: what the rest of the current message
    // can still carry.
    uint32_t bytesLeftInFrame() const { return static_cast<uint32_t>(rBound_ - rBase_); }

    // Shared ownership of the frame being read, pointing at its first byte (after the
    // header); null when no frame is being read. The bytes stay as they are for as long as
    // the pointer is held. A frame read with one receive is copied (a few KB at most); a
    // larger one is handed over as it is.
    std::shared_ptr<const uint8_t> shareFrame();
    // Position of the next unread byte in the frame being read.
    uint32_t frameOffset() const { return frameSize_ - bytesLeftInFrame(); }
    // Passes over the next n unread bytes of the frame. REQUIRES: n <= bytesLeftInFrame().
    void passOver(uint32_t n) { rBase_ += n; }

    // Whether flush() sends large writes from the caller's bytes (a plain or TLS socket
    // underneath).
    bool gathersWrites() const { return socket_ != nullptr || tls_ != nullptr; }
    // Capacities of the write buffer and of the buffer of frames larger than RECEIVE_BYTES.
    uint32_t writeBufferCapacity() const { return wBufSize_; }
    uint32_t readBufferCapacity() const { return frameCapacity_; }

protected:
    bool readFrame() override;
    void writeSlow(const uint8_t* buf, uint32_t len) override;

private:
    // A caller's bytes sent after the first `at` bytes of the write buffer.
    struct Reference {
        uint32_t at;
        const uint8_t* data;
        uint32_t len;
    };

    // Sends the message; a transport failure of a request over MAX_FRAME_SIZE is raised as
    // OversizedRequestFailure.
    void send();
    void sendMessage();
    bool readFrameInTime();
    bool readNextFrame();
    // Raises OversizedRequestFailure with `cause` when a client's request over MAX_FRAME_SIZE
    // awaits its reply: a failure now is most likely the node refusing its frame.
    void throwIfOversized(const char* cause) const;
    // "the peer at host:port", or "the peer" when the transport is not over a socket.
    std::string peerText() const;
    // Moves the message into pieces_ (header and buffered bytes, referenced bytes, in order)
    // and drops it from the transport; false when there is nothing to send.
    bool takePieces();
    void shrinkWriteBuffer();
    // On a gathering transport, leaves the inline write path room for fewer than
    // MIN_REFERENCED_WRITE bytes, so that every longer write reaches writeSlow and is sent
    // from the caller's bytes, whatever room the buffer has: only shorter writes take it.
    void limitFastPath();
    // Receives into the small buffer; false at end of stream.
    bool receiveSome();
    // Reads the body of a frame of `size` bytes that does not fit the small buffer.
    void readLargeFrame(uint32_t size);

    const FrameUse use_;
    std::shared_ptr<ExchangeDeadline> deadline_;
    std::atomic<bool> closedWithSession_{false};
    // Non-null when sends are gathered into sendmsg; owned by the inner transport.
    apache::thrift::transport::TSocket* socket_ = nullptr;
    // Non-null when sends go piece by piece to a TLS socket; the inner transport itself.
    apache::thrift::transport::TSSLSocket* tls_ = nullptr;
    // A frame was read since the last readEnd(): the message being read lives in it.
    bool frameInUse_ = false;

    std::vector<Reference> references_;
    uint64_t referencedBytes_ = 0;
    std::vector<iovec> pieces_;  // reused by every gathered send

    // Received bytes not yet handed out: [received_ + receivedBegin_, received_ + receivedEnd_).
    std::unique_ptr<uint8_t[]> received_;
    uint32_t receivedBegin_ = 0;
    uint32_t receivedEnd_ = 0;
    uint64_t bytesReceived_ = 0;
    // The buffer of frames larger than the receive buffer. Shared once shareFrame() handed it
    // out: while another holder remains, the next large frame is read into a new buffer.
    std::shared_ptr<uint8_t> frame_;
    uint32_t frameCapacity_ = 0;
    // Capacity of the last large buffer handed out: a new buffer may start that large, since
    // the peer has already sent that many bytes once (bounded as the frame before it was).
    uint32_t sharedCapacity_ = 0;
    uint32_t frameSize_ = 0;
    // Bytes of the last request sent whose reply has not been read yet; 0 when none.
    uint64_t pendingRequestBytes_ = 0;
};

class ResettingFramedTransportFactory : public apache::thrift::transport::TTransportFactory {
public:
    // Transports for a server: FrameUse::SERVER.
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> inner) override;
};

}  // namespace orvex

#endif  // ORVEX_RPC_RESETTING_FRAMED_TRANSPORT_H
