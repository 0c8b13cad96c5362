#include "rpc/BoundedBinaryProtocol.h"

#include <string>

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "rpc/ResettingFramedTransport.h"

namespace orvex {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;

namespace {

// Kept out of line so that the checks on every string and container stay small enough to
// be inlined into the readers.
[[noreturn]] void throwShortMessage(const char* what, int64_t needed, int64_t left) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT,
                             std::string(what) + " announces " + std::to_string(needed) +
                                 " bytes but the message has only " + std::to_string(left) +
                                 " left");
}

}  // namespace

BoundedBinaryProtocol::BoundedBinaryProtocol(std::shared_ptr<TTransport> transport,
                                             int32_t stringLimit, int32_t containerLimit)
    : apache::thrift::protocol::TBinaryProtocol(transport, stringLimit, containerLimit,
                                                /*strict_read=*/false, /*strict_write=*/true),
      framed_(dynamic_cast<ResettingFramedTransport*>(transport.get())),
      memory_(dynamic_cast<TMemoryBuffer*>(transport.get())) {}

// The private helpers are defined inline: they run for every string read, and in a shared
// library an ordinary member is called through the PLT instead of being inlined.
inline int64_t BoundedBinaryProtocol::bytesLeft() const {
    if (framed_ != nullptr) {
        return framed_->bytesLeftInFrame();
    }
    return memory_->available_read();
}

inline void BoundedBinaryProtocol::requireBytes(int64_t needed, const char* what) {
    if (framed_ == nullptr && memory_ == nullptr) {
        // A transport that cannot tell what is unread: fall back to its message budget.
        trans_->checkReadBytesAvailable(static_cast<long>(needed));
        return;
    }
    int64_t left = bytesLeft();
    if (needed > left) {
        throwShortMessage(what, needed, left);
    }
}

inline uint32_t BoundedBinaryProtocol::readBoundedStringBody(std::string& str, int32_t size) {
    if (size > 0 && (string_limit_ == 0 || size <= string_limit_)) {
        requireBytes(size, "string");
    }
    // Negative sizes and sizes over the limit are rejected by the base class.
    return readStringBody(str, size);
}

inline uint32_t BoundedBinaryProtocol::readBoundedString(std::string& str) {
    int32_t size = 0;
    uint32_t result = readI32(size);
    return result + readBoundedStringBody(str, size);
}

uint32_t BoundedBinaryProtocol::readMessageBegin_virt(std::string& name, TMessageType& messageType,
                                                      int32_t& seqid) {
    // Same decoding as the base class (strict read off), with the name read through the
    // bounded string reader.
    uint32_t result = 0;
    int32_t sz = 0;
    result += readI32(sz);
    if (sz < 0) {
        if ((sz & VERSION_MASK) != VERSION_1) {
            throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
        }
        messageType = static_cast<TMessageType>(sz & 0x000000ff);
        result += readBoundedString(name);
        result += readI32(seqid);
    } else {
        int8_t type = 0;
        result += readBoundedStringBody(name, sz);
        result += readByte(type);
        messageType = static_cast<TMessageType>(type);
        result += readI32(seqid);
    }
    return result;
}

uint32_t BoundedBinaryProtocol::readMapBegin_virt(TType& keyType, TType& valType, uint32_t& size) {
    uint32_t result = readMapBegin(keyType, valType, size);
    requireBytes(size, "map");
    return result;
}

uint32_t BoundedBinaryProtocol::readListBegin_virt(TType& elemType, uint32_t& size) {
    uint32_t result = readListBegin(elemType, size);
    requireBytes(size, "list");
    return result;
}

uint32_t BoundedBinaryProtocol::readSetBegin_virt(TType& elemType, uint32_t& size) {
    uint32_t result = readSetBegin(elemType, size);
    requireBytes(size, "set");
    return result;
}

uint32_t BoundedBinaryProtocol::readString_virt(std::string& str) { return readBoundedString(str); }

uint32_t BoundedBinaryProtocol::readBinary_virt(std::string& str) { return readBoundedString(str); }

uint32_t BoundedBinaryProtocol::skip_virt(TType type) {
    return apache::thrift::protocol::skip(static_cast<apache::thrift::protocol::TProtocol&>(*this),
                                          type);
}

}  // namespace orvex
