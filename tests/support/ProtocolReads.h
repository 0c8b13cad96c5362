/*
 * Wraps one Thrift protocol read per inline function, each taking only the protocol so that tests
 * can list them together in a table. Every function reads into locals and drops them, so a caller
 * can observe only the read's effect on the protocol's position and any exception it raises.
 */
#ifndef ORVEX_TESTS_PROTOCOL_READS_H
#define ORVEX_TESTS_PROTOCOL_READS_H

// One protocol read each, for tables of what a protocol refuses: the values read are
// dropped, only whether the read raises matters.

#include <cstdint>
#include <string>

#include <thrift/protocol/TProtocol.h>

#include "common_types.h"

namespace orvex {
namespace test {

// Only the field header is consumed. The field's value stays unread in the protocol.
inline void readField(apache::thrift::protocol::TProtocol& p) {
    std::string name;
    apache::thrift::protocol::TType type;
    int16_t id;
    p.readFieldBegin(name, type, id);
}
inline void readList(apache::thrift::protocol::TProtocol& p) {
    apache::thrift::protocol::TType type;
    uint32_t size;
    p.readListBegin(type, size);
}
inline void readSet(apache::thrift::protocol::TProtocol& p) {
    apache::thrift::protocol::TType type;
    uint32_t size;
    p.readSetBegin(type, size);
}
inline void readMap(apache::thrift::protocol::TProtocol& p) {
    apache::thrift::protocol::TType key, value;
    uint32_t size;
    p.readMapBegin(key, value, size);
}
inline void readMessage(apache::thrift::protocol::TProtocol& p) {
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seqid;
    p.readMessageBegin(name, type, seqid);
}
inline void readString(apache::thrift::protocol::TProtocol& p) {
    std::string s;
    p.readString(s);
}
inline void readBinary(apache::thrift::protocol::TProtocol& p) {
    std::string s;
    p.readBinary(s);
}
// Goes through the generated struct read, so the whole TSStatus is parsed, nested fields included,
// not just one header.
inline void readStatus(apache::thrift::protocol::TProtocol& p) {
    TSStatus status;
    status.read(&p);
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_PROTOCOL_READS_H
