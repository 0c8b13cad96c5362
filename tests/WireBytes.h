#ifndef ORVEX_TESTS_WIRE_BYTES_H
#define ORVEX_TESTS_WIRE_BYTES_H

// Test helpers for wire structs: serialise to and from bytes with the library's protocol,
// spell bytes in hex, and take a struct body or a printTo line apart field by field.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "rpc/ThriftFactory.h"

namespace orvex {
namespace test {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

using Bytes = std::string;

inline std::shared_ptr<TMemoryBuffer> bufferOf(const Bytes& bytes,
                                               std::shared_ptr<TConfiguration> config = nullptr) {
    auto buffer = std::make_shared<TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
        static_cast<uint32_t>(bytes.size()), TMemoryBuffer::COPY, std::move(config));
    return buffer;
}

// The bytes that `value.write` produces under the library's protocol.
template <class T>
Bytes toBytes(const T& value, std::shared_ptr<TConfiguration> config = nullptr) {
    auto buffer = std::make_shared<TMemoryBuffer>(std::move(config));
    auto protocol = newProtocol(buffer);
    value.write(protocol.get());
    return buffer->getBufferAsString();
}

// Reads `bytes` into `value` (which keeps what does not arrive); returns the bytes left unread.
template <class T>
uint32_t readInto(const Bytes& bytes, T& value) {
    auto buffer = bufferOf(bytes);
    auto protocol = newProtocol(buffer);
    value.read(protocol.get());
    return buffer->available_read();
}

template <class T>
T fromBytes(const Bytes& bytes) {
    T value;
    readInto(bytes, value);
    return value;
}

// "0B 00 01": upper-case hex, one blank between bytes.
inline std::string hex(const Bytes& bytes) {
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
inline Bytes unhex(const std::string& text) {
    Bytes out;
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

// One top-level field of a struct body: "<id>:<wire type>", with the announced element type
// of a list ("15<12>") or key and value types of a map ("13<11,11>"), and where its bytes lie.
struct WireField {
    std::string signature;
    size_t begin = 0;
    size_t end = 0;
};

inline std::vector<WireField> topLevelFields(const Bytes& body) {
    using namespace apache::thrift::protocol;
    auto buffer = bufferOf(body);
    auto protocol = newProtocol(buffer);
    auto offset = [&] { return body.size() - buffer->available_read(); };
    std::vector<WireField> fields;
    std::string name;
    protocol->readStructBegin(name);
    for (;;) {
        WireField field;
        field.begin = offset();
        TType type;
        int16_t id;
        protocol->readFieldBegin(name, type, id);
        if (type == T_STOP) break;
        field.signature = std::to_string(id) + ":" + std::to_string(type);
        if (type == T_LIST) {
            TType elem;
            uint32_t size;
            protocol->readListBegin(elem, size);
            field.signature += "<" + std::to_string(elem) + ">";
            for (uint32_t i = 0; i < size; ++i) protocol->skip(elem);
            protocol->readListEnd();
        } else if (type == T_MAP) {
            TType key, val;
            uint32_t size;
            protocol->readMapBegin(key, val, size);
            field.signature += "<" + std::to_string(key) + "," + std::to_string(val) + ">";
            for (uint32_t i = 0; i < size; ++i) {
                protocol->skip(key);
                protocol->skip(val);
            }
            protocol->readMapEnd();
        } else {
            protocol->skip(type);
        }
        protocol->readFieldEnd();
        field.end = offset();
        fields.push_back(field);
    }
    protocol->readStructEnd();
    return fields;
}

template <class T>
std::string printed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Splits a printTo line "Name(a=1, b=X(c=2, d=[3, 4]))" into its name and its top-level
// (field, value) pairs. Values must not hold unbalanced brackets or the text ", ".
inline std::vector<std::pair<std::string, std::string>> printedFields(const std::string& line,
                                                                      std::string* name) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t open = line.find('(');
    if (open == std::string::npos || line.back() != ')') return out;
    if (name) *name = line.substr(0, open);
    std::string inner = line.substr(open + 1, line.size() - open - 2);
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= inner.size(); ++i) {
        bool end = i == inner.size();
        if (!end) {
            char c = inner[i];
            if (c == '(' || c == '[' || c == '{') ++depth;
            if (c == ')' || c == ']' || c == '}') --depth;
        }
        if (end || (depth == 0 && inner.compare(i, 2, ", ") == 0)) {
            std::string part = inner.substr(start, i - start);
            size_t eq = part.find('=');
            out.emplace_back(part.substr(0, eq),
                             eq == std::string::npos ? std::string() : part.substr(eq + 1));
            start = i + 2;
        }
    }
    return out;
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_WIRE_BYTES_H
