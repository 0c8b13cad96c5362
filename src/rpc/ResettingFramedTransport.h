#ifndef ORVEX_RPC_RESETTING_FRAMED_TRANSPORT_H
#define ORVEX_RPC_RESETTING_FRAMED_TRANSPORT_H

#include <cstdint>
#include <memory>

#include <thrift/transport/TBufferTransports.h>

namespace orvex {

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
class ResettingFramedTransport : public apache::thrift::transport::TFramedTransport {
public:
    enum class FrameUse { CLIENT, SERVER };

    explicit ResettingFramedTransport(std::shared_ptr<apache::thrift::transport::TTransport> inner,
                                      FrameUse use = FrameUse::CLIENT);

    uint32_t readEnd() override;

    // Unread bytes of the frame in the read buffer: what the rest of the current message
    // can still carry.
    uint32_t bytesLeftInFrame() const { return static_cast<uint32_t>(rBound_ - rBase_); }

protected:
    bool readFrame() override;

private:
    const FrameUse use_;
    // A frame was read since the last readEnd(): the message being read lives in it.
    bool frameInUse_ = false;
};

class ResettingFramedTransportFactory : public apache::thrift::transport::TTransportFactory {
public:
    // Transports for a server: FrameUse::SERVER.
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> inner) override;
};

}  // namespace orvex

#endif  // ORVEX_RPC_RESETTING_FRAMED_TRANSPORT_H
