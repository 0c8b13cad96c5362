#ifndef ORVEX_TESTS_WIRE_BYTES_H
#define ORVEX_TESTS_WIRE_BYTES_H

// Wire structs to and from bytes with the library's protocol, and bytes spelled in hex.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <thrift/transport/TBufferTransports.h>

#include "rpc/ThriftFactory.h"

namespace orvex {
namespace wiretest {

// The bytes that `value.write` produces under the library's protocol.
template <typename T>
std::string writeBytes(const T& value) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    auto protocol = newProtocol(buffer);
    value.write(protocol.get());
    return buffer->getBufferAsString();
}

// Reads `bytes` into `value`, which keeps the fields that do not arrive; returns the number
// of bytes left unread.
template <typename T>
uint32_t readBytes(T& value, const std::string& bytes) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
        static_cast<uint32_t>(bytes.size()), apache::thrift::transport::TMemoryBuffer::COPY);
    auto protocol = newProtocol(buffer);
    value.read(protocol.get());
    return buffer->available_read();
}

// A 32-bit number as the binary protocol and the framed transport write it: big-endian.
inline std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// "0B 00 01": upper-case hex, one blank between bytes.
inline std::string hex(const std::string& bytes) {
    std::string out;
    char digits[4];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", c);
        if (!out.empty()) out += ' ';
        out += digits;
    }
    return out;
}

// Inverse of hex(); blanks and commas between bytes are ignored.
inline std::string unhex(const std::string& text) {
    std::string out;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ',') continue;
        digits += c;
        if (digits.size() == 2) {
            out += static_cast<char>(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    return out;
}

}  // namespace wiretest
}  // namespace orvex

#endif  // ORVEX_TESTS_WIRE_BYTES_H
