#ifndef ORVEX_RPC_BOUNDED_BINARY_PROTOCOL_H
#define ORVEX_RPC_BOUNDED_BINARY_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace orvex {

class ResettingFramedTransport;

// Binary protocol whose reads never allocate for more than the message can justify. Thrift's
// own check counts a struct element as zero bytes, and the generated readers size a list to
// the announced count before reading any element, so a short reply announcing huge lists,
// nested, would make the reader allocate gigabytes. Here, per message:
//  - every announced list, set or map element is charged the fewest bytes its type takes on
//    the wire, against ONE budget: the bytes the message holds after its header. Every
//    element of a well-formed message owns at least that many bytes of its own, so the
//    charges of a well-formed message never exceed it, however deeply it nests;
//  - what the generated readers reserve in advance for announced elements (list slots, map
//    nodes; see reservableElements) is charged against a second budget,
//    RESERVE_PER_MESSAGE_BYTE times the message's bytes plus RESERVE_SLACK. Well-formed
//    replies of the client's service need at most 21 times their size;
//  - every string needs its full length unread in the message before it is allocated;
//  - a type byte that names no wire type (field, element, key or value) or a message type
//    that names none is refused before it is converted to Thrift's enumerations.
// So a reply of B bytes makes its reader allocate at most about 32 * B + RESERVE_SLACK: the
// reservations, the strings' contents (at most B) and the frame itself (B).
// Outside a message (a struct read on its own), each container is checked on its own: its
// charges against the bytes left, its reservation against RESERVE_PER_MESSAGE_BYTE times
// them. Every overrun raises TProtocolException (SIZE_LIMIT, or INVALID_DATA for bad types).
// Build it through newProtocol(); the limits are fixed there. Not thread-safe.
class BoundedBinaryProtocol : public apache::thrift::protocol::TBinaryProtocol {
public:
    static constexpr int64_t RESERVE_PER_MESSAGE_BYTE = 30;
    static constexpr int64_t RESERVE_SLACK = 1 << 20;

    BoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                          int32_t stringLimit, int32_t containerLimit);

    // Drops what an earlier message abandoned part-way left unsent in a framed transport of
    // this library, so that it never prefixes this one (or outlives the bytes it points at).
    uint32_t writeMessageBegin_virt(const std::string& name,
                                    const apache::thrift::protocol::TMessageType messageType,
                                    const int32_t seqid) override;
    uint32_t readMessageBegin_virt(std::string& name,
                                   apache::thrift::protocol::TMessageType& messageType,
                                   int32_t& seqid) override;
    uint32_t readMessageEnd_virt() override;
    uint32_t readFieldBegin_virt(std::string& name, apache::thrift::protocol::TType& fieldType,
                                 int16_t& fieldId) override;
    uint32_t readMapBegin_virt(apache::thrift::protocol::TType& keyType,
                               apache::thrift::protocol::TType& valType, uint32_t& size) override;
    uint32_t readListBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
    uint32_t readSetBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
    uint32_t readString_virt(std::string& str) override;
    uint32_t readBinary_virt(std::string& str) override;
    // Thrift's skip reads through the binary protocol's non-virtual readers, which would
    // bypass the checks above; skipped values go through the bounded ones instead.
    uint32_t skip_virt(apache::thrift::protocol::TType type) override;

    // How many of `announced` elements, `elementBytes` each in memory, a reader may reserve
    // in advance: all of them once charged against the message's reservation budget.
    // Throws TProtocolException (SIZE_LIMIT) when they do not fit it. Over a transport that
    // cannot tell what is unread, a small number, and the reader grows as it reads.
    uint32_t reservableElements(uint32_t announced, size_t elementBytes);

    // The framed transport whose frames readBinaryInFrame leaves in place; null over any
    // other transport. Owned by the protocol's transport pointer.
    ResettingFramedTransport* framedTransport() const { return framed_; }
    // Reads a binary value as readBinary does (same checks, same failures) but leaves its
    // bytes in the frame: `offset` is where they start in it. REQUIRES: framedTransport().
    uint32_t readBinaryInFrame(uint32_t& offset, uint32_t& size);

private:
    uint32_t readBoundedString(std::string& str);
    uint32_t readBoundedStringBody(std::string& str, int32_t size);
    // Reads a container's element count; negative counts and counts over the limit throw.
    uint32_t readContainerSize(uint32_t& size);
    // Charges `count` announced elements of `bytesEach` wire bytes at least; throws when the
    // message cannot hold them.
    void chargeElements(uint32_t count, int64_t bytesEach, const char* what);
    // Throws unless `needed` unread bytes are left in the current message.
    void requireBytes(int64_t needed, const char* what);
    int64_t bytesLeft() const;
    bool knowsBytesLeft() const { return framed_ != nullptr || memory_ != nullptr; }

    // The transport's concrete kind when it can tell exactly how many bytes are unread;
    // both are owned by the protocol's transport pointer.
    ResettingFramedTransport* framed_ = nullptr;
    apache::thrift::transport::TMemoryBuffer* memory_ = nullptr;

    // Budgets of the message being read, set once its header is read; meaningful only while
    // inMessage_ (from a readMessageBegin until the next readMessageEnd).
    bool inMessage_ = false;
    int64_t wireBytesLeft_ = 0;
    int64_t reserveBytesLeft_ = 0;
};

// Entry point of the generated readers (their declaration is injected by the gap module
// 07_grow_as_read): BoundedBinaryProtocol::reservableElements for the bounded protocol;
// for any other protocol, at most 64 KiB worth of elements, and the reader grows as it reads.
uint32_t reservableElements(apache::thrift::protocol::TProtocol* protocol, uint32_t announced,
                            size_t elementBytes);

}  // namespace orvex

#endif  // ORVEX_RPC_BOUNDED_BINARY_PROTOCOL_H
