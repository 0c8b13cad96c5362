#ifndef ORVEX_TESTS_ECHO_PROCESSOR_H
#define ORVEX_TESTS_ECHO_PROCESSOR_H

#include <memory>
#include <string>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>

namespace orvex {
namespace test {

// Answers every message, whose body is one string, with a reply of the same name and
// sequence id carrying the same string. Needs no IDL: it exercises transports only.
class EchoProcessor : public apache::thrift::TProcessor {
public:
    bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
                 std::shared_ptr<apache::thrift::protocol::TProtocol> out, void*) override {
        std::string name;
        apache::thrift::protocol::TMessageType type;
        int32_t seqid = 0;
        std::string body;
        in->readMessageBegin(name, type, seqid);
        in->readString(body);
        in->readMessageEnd();
        in->getTransport()->readEnd();
        out->writeMessageBegin(name, apache::thrift::protocol::T_REPLY, seqid);
        out->writeString(body);
        out->writeMessageEnd();
        out->getTransport()->writeEnd();
        out->getTransport()->flush();
        return true;
    }
};

// Sends one message with `body` and returns the body of the reply.
inline std::string echo(apache::thrift::protocol::TProtocol& protocol, const std::string& body) {
    protocol.writeMessageBegin("echo", apache::thrift::protocol::T_CALL, 0);
    protocol.writeString(body);
    protocol.writeMessageEnd();
    protocol.getTransport()->writeEnd();
    protocol.getTransport()->flush();
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seqid = 0;
    std::string reply;
    protocol.readMessageBegin(name, type, seqid);
    protocol.readString(reply);
    protocol.readMessageEnd();
    protocol.getTransport()->readEnd();
    return reply;
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_ECHO_PROCESSOR_H
