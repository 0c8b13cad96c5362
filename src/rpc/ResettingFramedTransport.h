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
class ResettingFramedTransport : public apache::thrift::transport::TFramedTransport {
public:
    using TFramedTransport::TFramedTransport;

    uint32_t readEnd() override;

    // Unread bytes of the frame in the read buffer: what the rest of the current message
    // can still carry.
    uint32_t bytesLeftInFrame() const { return static_cast<uint32_t>(rBound_ - rBase_); }
};

class ResettingFramedTransportFactory : public apache::thrift::transport::TTransportFactory {
public:
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> inner) override;
};

}  // namespace orvex

#endif  // ORVEX_RPC_RESETTING_FRAMED_TRANSPORT_H
