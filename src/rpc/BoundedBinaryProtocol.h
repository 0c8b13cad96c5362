#ifndef ORVEX_RPC_BOUNDED_BINARY_PROTOCOL_H
#define ORVEX_RPC_BOUNDED_BINARY_PROTOCOL_H

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace orvex {

class ResettingFramedTransport;

// Binary protocol whose reads never allocate for more than the message can hold. Thrift's
// own check counts a struct element as zero bytes, so a short body announcing a huge list
// of structs would make the reader resize to gigabytes; here every announced element needs
// at least one unread byte, and every string its full length, before anything is allocated.
// Build it through newProtocol(); the limits are fixed there.
class BoundedBinaryProtocol : public apache::thrift::protocol::TBinaryProtocol {
public:
    BoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                          int32_t stringLimit, int32_t containerLimit);

    uint32_t readMessageBegin_virt(std::string& name,
                                   apache::thrift::protocol::TMessageType& messageType,
                                   int32_t& seqid) override;
    uint32_t readMapBegin_virt(apache::thrift::protocol::TType& keyType,
                               apache::thrift::protocol::TType& valType, uint32_t& size) override;
    uint32_t readListBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
    uint32_t readSetBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
    uint32_t readString_virt(std::string& str) override;
    uint32_t readBinary_virt(std::string& str) override;
    // Thrift's skip reads through the binary protocol's non-virtual readers, which would
    // bypass the checks above; skipped values go through the bounded ones instead.
    uint32_t skip_virt(apache::thrift::protocol::TType type) override;

private:
    uint32_t readBoundedString(std::string& str);
    uint32_t readBoundedStringBody(std::string& str, int32_t size);
    // Throws unless `needed` unread bytes are left in the current message.
    void requireBytes(int64_t needed, const char* what);
    int64_t bytesLeft() const;

    // The transport's concrete kind when it can tell exactly how many bytes are unread;
    // both are owned by the protocol's transport pointer.
    ResettingFramedTransport* framed_ = nullptr;
    apache::thrift::transport::TMemoryBuffer* memory_ = nullptr;
};

}  // namespace orvex

#endif  // ORVEX_RPC_BOUNDED_BINARY_PROTOCOL_H
