#ifndef ORVEX_TESTS_WIRE_FIELDS_H
#define ORVEX_TESTS_WIRE_FIELDS_H

// Takes a written struct body, or a printTo line, apart field by field, so that a test can
// compare a struct's shape on the wire and in print with its field table.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "rpc/ThriftFactory.h"

namespace orvex {
namespace wiretest {

// One top-level field of a struct body: "<id>:<wire type>", followed for a list by its
// announced element type ("15<12>") and for a map by its key and value types ("13<11,11>"),
// and the byte range [begin, end) that the field takes in the body.
struct WireField {
    std::string signature;
    size_t begin = 0;
    size_t end = 0;
};

inline std::vector<WireField> topLevelFields(const std::string& body) {
    using namespace apache::thrift::protocol;
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(body.data())),
        static_cast<uint32_t>(body.size()), apache::thrift::transport::TMemoryBuffer::COPY);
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

template <typename T>
std::string printedLine(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Splits a printTo line "Name(a=1, b=X(c=2, d=[3, 4]))" into its name and its top-level
// (field, value) pairs. Values must hold balanced brackets and no ", " of their own.
inline std::vector<std::pair<std::string, std::string>> printedFields(const std::string& line,
                                                                      std::string* name) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t open = line.find('(');
    if (open == std::string::npos || line.empty() || line.back() != ')') return out;
    if (name != nullptr) *name = line.substr(0, open);
    std::string inner = line.substr(open + 1, line.size() - open - 2);
    if (inner.empty()) return out;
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

}  // namespace wiretest
}  // namespace orvex

#endif  // ORVEX_TESTS_WIRE_FIELDS_H
