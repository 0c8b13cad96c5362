// Framed transports of the library: byte budget renewed per message, absurd frame sizes
// refused, and a real server connection carrying more than Thrift's 100 MB message budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "rpc/ThriftFactory.h"
#include "support/EchoProcessor.h"
#include "support/LoopbackServer.h"
#include "support/WireBytes.h"

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using orvex::wiretest::be32;

namespace {

// One frame whose body is a single binary-protocol string of `size` bytes.
std::string stringFrame(uint32_t size) {
    return be32(size + 4) + be32(size) + std::string(size, 'x');
}

constexpr uint32_t ONE_MB = 1024 * 1024;
// Thrift's default maximum message size is 100 MB; more than that must pass in total.
constexpr int MESSAGES_OVER_BUDGET = 120;

TEST(FramedTransportTest, ClientAndServerTransportsRenewTheirBudgetForEveryMessage) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<TTransport>(std::shared_ptr<TTransport>)> frame;
    };
    const Case cases[] = {
        {"client",
         [](std::shared_ptr<TTransport> inner) { return orvex::newFramedTransport(inner); }},
        {"server",
         [](std::shared_ptr<TTransport> inner) {
             return orvex::newServerFramedTransportFactory()->getTransport(inner);
         }},
    };
    const std::string frame = stringFrame(ONE_MB);
    for (const Case& c : cases) {
        auto inner = std::make_shared<TMemoryBuffer>();
        auto framed = c.frame(inner);
        auto protocol = orvex::newProtocol(framed);
        std::string body;
        for (int i = 0; i < MESSAGES_OVER_BUDGET; ++i) {
            inner->resetBuffer();
            inner->write(reinterpret_cast<const uint8_t*>(frame.data()),
                         static_cast<uint32_t>(frame.size()));
            ASSERT_NO_THROW(protocol->readString(body)) << c.what << ", message " << i;
            ASSERT_EQ(ONE_MB, body.size());
            framed->readEnd();
        }
    }
}

TEST(FramedTransportTest, RefusesAbsurdFrameSizesWithoutReadingThem) {
    struct Case {
        const char* what;
        uint32_t announced;
    };
    const Case cases[] = {
        {"2 GiB - 1", 0x7FFFFFFFu},
        {"negative", 0x80000000u},
        {"one byte over the maximum", static_cast<uint32_t>(orvex::MAX_FRAME_SIZE) + 1},
    };
    for (const Case& c : cases) {
        auto inner = std::make_shared<TMemoryBuffer>();
        const std::string bytes = be32(c.announced) + "abc";
        inner->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                     static_cast<uint32_t>(bytes.size()));
        auto framed = orvex::newFramedTransport(inner);
        uint8_t byte = 0;
        EXPECT_THROW(framed->readAll(&byte, 1), TTransportException) << c.what;
    }
}

TEST(FramedTransportTest, OneServerConnectionCarriesMoreThanOneHundredMegabytes) {
    orvex::test::LoopbackServer server(std::make_shared<orvex::test::EchoProcessor>());
    auto transport = orvex::newClientTransport("127.0.0.1", server.port(), 5000, SslConfig());
    transport->open();
    auto protocol = orvex::newProtocol(transport);
    const std::string payload(ONE_MB, 'p');
    for (int i = 0; i < MESSAGES_OVER_BUDGET; ++i) {
        std::string reply;
        ASSERT_NO_THROW(reply = orvex::test::echo(*protocol, payload)) << "message " << i;
        ASSERT_EQ(payload.size(), reply.size());
    }
    transport->close();
}

}  // namespace
