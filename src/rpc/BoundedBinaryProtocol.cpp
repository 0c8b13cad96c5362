#include "rpc/BoundedBinaryProtocol.h"

#include <algorithm>
#include <string>

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "rpc/ResettingFramedTransport.h"

namespace orvex {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;

namespace {

// What a reader reserves in advance over a protocol that cannot bound it: at most 64 KiB
// worth of elements; it grows as it reads.
inline uint32_t unboundedReserve(uint32_t announced, size_t elementBytes) {
    constexpr size_t UNBOUNDED_RESERVE_BYTES = 64 * 1024;
    return static_cast<uint32_t>(
        std::min<size_t>(announced, std::max<size_t>(1, UNBOUNDED_RESERVE_BYTES / elementBytes)));
}

// Fewest wire bytes of a value of each type the binary protocol writes, indexed by its type
// byte; 0 for bytes that name no such type (T_STOP, T_VOID, T_U64 and the unused numbers).
// A struct takes at least its stop byte, a string or container at least its header.
constexpr int8_t MIN_WIRE_BYTES[16] = {
    0,  // T_STOP
    0,  // T_VOID
    1,  // T_BOOL
    1,  // T_BYTE
    8,  // T_DOUBLE
    0,  //
    2,  // T_I16
    0,  //
    4,  // T_I32
    0,  // T_U64
    8,  // T_I64
    4,  // T_STRING
    1,  // T_STRUCT
    6,  // T_MAP: key type, value type, count
    5,  // T_SET: element type, count
    5,  // T_LIST: element type, count
};

inline int64_t minWireBytes(int8_t type) {
    return type >= 0 && type < 16 ? MIN_WIRE_BYTES[type] : 0;
}

// Kept out of line so that the checks on every string and container stay small enough to
// be inlined into the readers.
[[noreturn]] void throwShortMessage(const char* what, int64_t needed, int64_t left) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT,
                             std::string(what) + " announces " + std::to_string(needed) +
                                 " bytes but the message has only " + std::to_string(left) +
                                 " left");
}

[[noreturn]] void throwBadType(const char* position, int type) {
    throw TProtocolException(TProtocolException::INVALID_DATA,
                             std::string("invalid ") + position + " " + std::to_string(type));
}

// The type byte as Thrift's enumeration, once it is known to name a wire type.
inline TType checkedType(int8_t type, const char* position) {
    if (minWireBytes(type) == 0) {
        throwBadType(position, type);
    }
    return static_cast<TType>(type);
}

inline TMessageType checkedMessageType(int32_t type) {
    if (type < apache::thrift::protocol::T_CALL || type > apache::thrift::protocol::T_ONEWAY) {
        throwBadType("message type", type);
    }
    return static_cast<TMessageType>(type);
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
    if (!knowsBytesLeft()) {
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

inline uint32_t BoundedBinaryProtocol::readContainerSize(uint32_t& size) {
    int32_t announced = 0;
    uint32_t result = readI32(announced);
    if (announced < 0) {
        throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    }
    if (container_limit_ != 0 && announced > container_limit_) {
        throw TProtocolException(TProtocolException::SIZE_LIMIT);
    }
    size = static_cast<uint32_t>(announced);
    return result;
}

inline void BoundedBinaryProtocol::chargeElements(uint32_t count, int64_t bytesEach,
                                                  const char* what) {
    const int64_t needed = static_cast<int64_t>(count) * bytesEach;
    requireBytes(needed, what);
    if (inMessage_) {
        if (needed > wireBytesLeft_) {
            throwShortMessage(what, needed, wireBytesLeft_);
        }
        wireBytesLeft_ -= needed;
    }
}

uint32_t BoundedBinaryProtocol::writeMessageBegin_virt(const std::string& name,
                                                       const TMessageType messageType,
                                                       const int32_t seqid) {
    if (framed_ != nullptr) {
        framed_->discardUnsent();
    }
    return apache::thrift::protocol::TBinaryProtocol::writeMessageBegin(name, messageType, seqid);
}

uint32_t BoundedBinaryProtocol::readMessageBegin_virt(std::string& name, TMessageType& messageType,
                                                      int32_t& seqid) {
    // Same decoding as the base class (strict read off), with the name read through the
    // bounded string reader and the message type checked.
    inMessage_ = false;
    uint32_t result = 0;
    int32_t sz = 0;
    result += readI32(sz);
    if (sz < 0) {
        if ((sz & VERSION_MASK) != VERSION_1) {
            throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
        }
        messageType = checkedMessageType(sz & 0x000000ff);
        result += readBoundedString(name);
        result += readI32(seqid);
    } else {
        int8_t type = 0;
        result += readBoundedStringBody(name, sz);
        result += readByte(type);
        messageType = checkedMessageType(type);
        result += readI32(seqid);
    }
    if (knowsBytesLeft()) {
        inMessage_ = true;
        wireBytesLeft_ = bytesLeft();
        reserveBytesLeft_ = RESERVE_PER_MESSAGE_BYTE * wireBytesLeft_ + RESERVE_SLACK;
    }
    return result;
}

uint32_t BoundedBinaryProtocol::readMessageEnd_virt() {
    inMessage_ = false;
    return readMessageEnd();
}

uint32_t BoundedBinaryProtocol::readFieldBegin_virt(std::string& /*name*/, TType& fieldType,
                                                    int16_t& fieldId) {
    int8_t type = 0;
    uint32_t result = readByte(type);
    if (type == apache::thrift::protocol::T_STOP) {
        fieldType = apache::thrift::protocol::T_STOP;
        fieldId = 0;
        return result;
    }
    fieldType = checkedType(type, "field type");
    return result + readI16(fieldId);
}

uint32_t BoundedBinaryProtocol::readMapBegin_virt(TType& keyType, TType& valType, uint32_t& size) {
    int8_t key = 0;
    int8_t value = 0;
    uint32_t result = readByte(key);
    result += readByte(value);
    keyType = checkedType(key, "map key type");
    valType = checkedType(value, "map value type");
    result += readContainerSize(size);
    chargeElements(size, minWireBytes(key) + minWireBytes(value), "map");
    return result;
}

uint32_t BoundedBinaryProtocol::readListBegin_virt(TType& elemType, uint32_t& size) {
    int8_t element = 0;
    uint32_t result = readByte(element);
    elemType = checkedType(element, "list element type");
    result += readContainerSize(size);
    chargeElements(size, minWireBytes(element), "list");
    return result;
}

uint32_t BoundedBinaryProtocol::readSetBegin_virt(TType& elemType, uint32_t& size) {
    int8_t element = 0;
    uint32_t result = readByte(element);
    elemType = checkedType(element, "set element type");
    result += readContainerSize(size);
    chargeElements(size, minWireBytes(element), "set");
    return result;
}

uint32_t BoundedBinaryProtocol::readString_virt(std::string& str) { return readBoundedString(str); }

uint32_t BoundedBinaryProtocol::readBinary_virt(std::string& str) { return readBoundedString(str); }

uint32_t BoundedBinaryProtocol::readBinaryInFrame(uint32_t& offset, uint32_t& size) {
    int32_t announced = 0;
    const uint32_t result = readI32(announced);
    // The base class's string checks, in its order.
    if (announced < 0) {
        throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    }
    if (string_limit_ > 0 && announced > string_limit_) {
        throw TProtocolException(TProtocolException::SIZE_LIMIT);
    }
    requireBytes(announced, "string");
    offset = framed_->frameOffset();
    size = static_cast<uint32_t>(announced);
    framed_->passOver(size);
    return result + size;
}

uint32_t BoundedBinaryProtocol::skip_virt(TType type) {
    return apache::thrift::protocol::skip(static_cast<TProtocol&>(*this), type);
}

uint32_t BoundedBinaryProtocol::reservableElements(uint32_t announced, size_t elementBytes) {
    if (!knowsBytesLeft()) {
        return unboundedReserve(announced, elementBytes);
    }
    const int64_t needed = static_cast<int64_t>(announced) * static_cast<int64_t>(elementBytes);
    const int64_t allowed =
        inMessage_ ? reserveBytesLeft_ : RESERVE_PER_MESSAGE_BYTE * bytesLeft() + RESERVE_SLACK;
    if (needed > allowed) {
        throw TProtocolException(
            TProtocolException::SIZE_LIMIT,
            std::to_string(announced) + " announced elements would take " + std::to_string(needed) +
                " bytes, more than the message may cost (" + std::to_string(allowed) + " left)");
    }
    if (inMessage_) {
        reserveBytesLeft_ -= needed;
    }
    return announced;
}

uint32_t reservableElements(TProtocol* protocol, uint32_t announced, size_t elementBytes) {
    if (auto* bounded = dynamic_cast<BoundedBinaryProtocol*>(protocol)) {
        return bounded->reservableElements(announced, elementBytes);
    }
    return unboundedReserve(announced, elementBytes);
}

}  // namespace orvex
