// The bounded protocol's checks on what a peer announces: type bytes that name no type, and
// the one budget of wire bytes that all containers of a message share.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "common_types.h"
#include "rpc/ThriftFactory.h"
#include "support/ProtocolReads.h"
#include "support/WireBytes.h"

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using orvex::test::readField;
using orvex::test::readList;
using orvex::test::readMap;
using orvex::test::readMessage;
using orvex::test::readSet;
using orvex::test::readStatus;
using orvex::wiretest::be32;

namespace {

std::shared_ptr<TProtocol> reading(const std::string& bytes) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                  static_cast<uint32_t>(bytes.size()));
    return orvex::newProtocol(buffer);
}

std::string byte(int value) { return std::string(1, static_cast<char>(value)); }

// Type numbers the binary protocol never writes: T_STOP (where a value must follow), T_VOID,
// 5, 7, T_U64, T_UTF8, T_UTF16, and numbers outside Thrift's enumeration.
const int NO_VALUE_TYPES[] = {0, 1, 5, 7, 9, 16, 17, 100, 0x7F, 0x80, 0xFF};

TEST(BoundedProtocolTest, TypeBytesThatNameNoTypeAreRefusedWhereverTheyStand) {
    struct Position {
        const char* what;
        std::function<std::string(int type)> bytes;
        std::function<void(TProtocol&)> read;
    };
    const std::string rest = std::string(2, '\0') + be32(0) + std::string(16, '\0');
    const Position positions[] = {
        {"field header", [&](int t) { return byte(t) + rest; }, readField},
        // an unknown field of a status, which its reader would skip
        {"skipped field", [&](int t) { return byte(t) + std::string("\x00\x63", 2) + rest; },
         readStatus},
        {"list element", [&](int t) { return byte(t) + be32(0) + rest; }, readList},
        {"set element", [&](int t) { return byte(t) + be32(0) + rest; }, readSet},
        {"map key", [&](int t) { return byte(t) + byte(11) + be32(0) + rest; }, readMap},
        {"map value", [&](int t) { return byte(11) + byte(t) + be32(0) + rest; }, readMap},
        // a list of sub-statuses whose element type is bad
        {"status list element",
         [&](int t) { return std::string("\x0f\x00\x03", 3) + byte(t) + be32(0) + rest; },
         readStatus},
    };
    for (const Position& position : positions) {
        for (int type : NO_VALUE_TYPES) {
            if (type == 0 && std::string(position.what).find("field") != std::string::npos) {
                continue;  // T_STOP ends a struct there
            }
            SCOPED_TRACE(std::string(position.what) + " type " + std::to_string(type));
            auto protocol = reading(position.bytes(type));
            try {
                position.read(*protocol);
                ADD_FAILURE() << "accepted";
            } catch (const TProtocolException& e) {
                EXPECT_EQ(TProtocolException::INVALID_DATA, e.getType()) << e.what();
            }
        }
    }
}

TEST(BoundedProtocolTest, EveryWireTypeIsAcceptedAsFieldAndElementType) {
    const int wireTypes[] = {2, 3, 4, 6, 8, 10, 11, 12, 13, 14, 15};
    for (int type : wireTypes) {
        SCOPED_TRACE(type);
        const std::string padding(16, '\0');
        EXPECT_NO_THROW(readField(*reading(byte(type) + std::string("\x00\x01", 2) + padding)));
        EXPECT_NO_THROW(readList(*reading(byte(type) + be32(0) + padding)));
        EXPECT_NO_THROW(readSet(*reading(byte(type) + be32(0) + padding)));
        EXPECT_NO_THROW(readMap(*reading(byte(type) + byte(type) + be32(0) + padding)));
    }
    // T_STOP in a field header ends the struct
    std::string name;
    TType type = apache::thrift::protocol::T_I32;
    int16_t id = 7;
    reading(byte(0))->readFieldBegin(name, type, id);
    EXPECT_EQ(apache::thrift::protocol::T_STOP, type);
    EXPECT_EQ(0, id);
}

TEST(BoundedProtocolTest, MessageTypesOtherThanCallReplyExceptionAndOneWayAreRefused) {
    const std::string name = "closeOperation";
    const auto versioned = [&](int type) {
        return be32(0x80010000u | static_cast<uint32_t>(type)) + be32(name.size()) + name +
               be32(0) + std::string(8, '\0');
    };
    const auto oldStyle = [&](int type) {
        return be32(name.size()) + name + byte(type) + be32(0) + std::string(8, '\0');
    };
    for (int type : {0, 5, 6, 0x7F, 0x80, 0xFF}) {
        for (const std::string& bytes : {versioned(type), oldStyle(type)}) {
            SCOPED_TRACE(type);
            try {
                readMessage(*reading(bytes));
                ADD_FAILURE() << "accepted";
            } catch (const TProtocolException& e) {
                EXPECT_EQ(TProtocolException::INVALID_DATA, e.getType());
            }
        }
    }
    for (int type : {1, 2, 3, 4}) {
        SCOPED_TRACE(type);
        EXPECT_NO_THROW(readMessage(*reading(versioned(type))));
        EXPECT_NO_THROW(readMessage(*reading(oldStyle(type))));
    }
}

// A message whose body is one list of `outer` structs, the first holding (as field 1) a
// list of `inner` i64 values, and `padding` more bytes. Each announcement alone fits the
// bytes left; together they may not.
std::string nestedCounts(uint32_t outer, uint32_t inner, size_t padding) {
    const std::string name = "m";
    return be32(0x80010002) + be32(name.size()) + name + be32(0) + byte(12) + be32(outer) +
           byte(15) + std::string("\x00\x01", 2) + byte(10) + be32(inner) +
           std::string(padding, '\0');
}

TEST(BoundedProtocolTest, AllContainersOfAMessageShareOneBudgetOfItsBytes) {
    // 1000 bytes after the inner list's header; its 100 i64 are charged 800 of them
    const size_t padding = 1000;
    struct Case {
        const char* what;
        uint32_t outer;
        bool accepted;
    };
    // The body after the message header holds 1 + 4 + 3 + 1 + 4 + 1000 = 1013 bytes; the
    // outer list's structs are charged a byte each, the inner list's i64 eight each.
    const Case cases[] = {
        {"outer 213 + inner 800 fill the message exactly", 213, true},
        {"outer 214 + inner 800 exceed it by one", 214, false},
        {"outer 1000 fits alone, not with the inner list", 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto protocol = reading(nestedCounts(c.outer, 100, padding));
        readMessage(*protocol);
        readList(*protocol);
        std::string structName;
        protocol->readStructBegin(structName);
        readField(*protocol);
        if (c.accepted) {
            EXPECT_NO_THROW(readList(*protocol));
        } else {
            try {
                readList(*protocol);
                ADD_FAILURE() << "accepted";
            } catch (const TProtocolException& e) {
                EXPECT_EQ(TProtocolException::SIZE_LIMIT, e.getType());
            }
        }
    }
}

}  // namespace
