// Framed transports of the library: byte budget renewed per message, absurd frame sizes
// refused, a real server connection carrying more than Thrift's 100 MB message budget, small
// frames read with one receive, and buffers given back after a large message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "rpc/ResettingFramedTransport.h"
#include "rpc/ThriftFactory.h"
#include "support/EchoProcessor.h"
#include "support/LoopbackServer.h"
#include "support/WireBytes.h"

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using orvex::ResettingFramedTransport;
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

// Bytes to read, handed out by as many bytes as each read asks for, reads counted.
class CountingSource : public apache::thrift::transport::TVirtualTransport<CountingSource> {
public:
    explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)) {}
    uint32_t read(uint8_t* buf, uint32_t len) {
        ++reads;
        const uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(bytes_.size() - at_));
        std::memcpy(buf, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    bool isOpen() const override { return true; }
    int reads = 0;

private:
    std::string bytes_;
    size_t at_ = 0;
};

TEST(FramedTransportTest, SmallFramesAreReadWithOneReceive) {
    // A status-sized reply, and two replies that arrive together: one receive in each case,
    // and the second reply is read from what the first receive brought.
    const std::string first = stringFrame(36);
    const std::string second = stringFrame(100);
    auto source = std::make_shared<CountingSource>(first + second);
    auto framed = orvex::newFramedTransport(source);
    auto protocol = orvex::newProtocol(framed);
    std::string body;
    protocol->readString(body);
    EXPECT_EQ(36u, body.size());
    framed->readEnd();
    EXPECT_EQ(1, source->reads);
    EXPECT_TRUE(framed->peek());
    protocol->readString(body);
    EXPECT_EQ(100u, body.size());
    framed->readEnd();
    EXPECT_EQ(1, source->reads);
}

TEST(FramedTransportTest, FramesOfEverySizeReadBackIntact) {
    // Around the end of the one-receive buffer and across the growth of the larger one.
    constexpr uint32_t small = ResettingFramedTransport::RECEIVE_BYTES - 4;
    for (uint32_t size : {0u, 1u, small - 4, small - 3, small + 1, 65536u, 3u * 1024 * 1024}) {
        std::string bytes;
        for (int i = 0; i < 3; ++i) bytes += stringFrame(size + i);
        auto framed = orvex::newFramedTransport(std::make_shared<CountingSource>(bytes));
        auto protocol = orvex::newProtocol(framed);
        for (int i = 0; i < 3; ++i) {
            std::string body;
            ASSERT_NO_THROW(protocol->readString(body)) << size << ", frame " << i;
            EXPECT_EQ(std::string(size + i, 'x'), body) << size << ", frame " << i;
            ASSERT_NO_THROW(framed->readEnd()) << size << ", frame " << i;
        }
    }
}

TEST(FramedTransportTest, ALargeMessageDoesNotKeepItsBuffers) {
    constexpr uint32_t kept = ResettingFramedTransport::RETAINED_BUFFER_BYTES;
    auto memory = std::make_shared<TMemoryBuffer>();
    ResettingFramedTransport framed(memory);
    const std::string large(16 * ONE_MB, 'w');
    framed.write(reinterpret_cast<const uint8_t*>(large.data()),
                 static_cast<uint32_t>(large.size()));
    framed.flush();
    EXPECT_LE(framed.writeBufferCapacity(), kept);
    EXPECT_EQ(large.size() + 4, memory->available_read());

    const std::string frame = stringFrame(8 * ONE_MB);
    ResettingFramedTransport reader(std::make_shared<CountingSource>(frame + stringFrame(10)));
    auto protocol = orvex::newProtocol(std::shared_ptr<TTransport>(&reader, [](TTransport*) {}));
    std::string body;
    protocol->readString(body);
    EXPECT_GE(reader.readBufferCapacity(), 8 * ONE_MB);
    reader.readEnd();
    EXPECT_LE(reader.readBufferCapacity(), kept);
    protocol->readString(body);
    EXPECT_EQ(10u, body.size());
    reader.readEnd();
}

// A message of many small writes whose room was reserved goes into that one buffer: it is
// never grown (by doubling, which would copy it and hold the old buffer beside the new), and
// the frame carries every byte in order.
TEST(FramedTransportTest, AReservedMessageIsWrittenIntoOneBuffer) {
    auto memory = std::make_shared<TMemoryBuffer>();
    ResettingFramedTransport framed(memory);
    constexpr uint32_t kWrites = 100000;
    std::string expected;
    framed.reserveWrite(kWrites * 7);
    const uint32_t reserved = framed.writeBufferCapacity();
    EXPECT_GE(reserved, kWrites * 7);
    for (uint32_t k = 0; k < kWrites; ++k) {
        const std::string piece = std::to_string(k % 1000000);
        framed.write(reinterpret_cast<const uint8_t*>(piece.data()),
                     static_cast<uint32_t>(piece.size()));
        expected += piece;
        ASSERT_EQ(framed.writeBufferCapacity(), reserved) << "write " << k;
    }
    framed.flush();
    const std::string frame = memory->getBufferAsString();
    ASSERT_EQ(frame.size(), expected.size() + 4);
    EXPECT_EQ(frame.substr(0, 4), be32(static_cast<uint32_t>(expected.size())));
    EXPECT_EQ(frame.substr(4), expected);
}

// A server reads a batch writer's requests of a few MiB back to back: it keeps a buffer that
// large for the next request, and gives back one for a larger frame.
TEST(FramedTransportTest, AServerKeepsARequestBufferOfAFewMegabytes) {
    using Use = ResettingFramedTransport::FrameUse;
    const struct Case {
        Use use;
        uint32_t frameBytes;
        bool keeps;
    } cases[] = {
        {Use::SERVER, 4 * ONE_MB, true},
        {Use::SERVER, 12 * ONE_MB, false},
        {Use::CLIENT, 4 * ONE_MB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.use == Use::SERVER ? "server" : "client") + ", " +
                     std::to_string(c.frameBytes / ONE_MB) + " MiB");
        ResettingFramedTransport reader(
            std::make_shared<CountingSource>(stringFrame(c.frameBytes) + stringFrame(10)), c.use);
        auto protocol = orvex::newProtocol(std::shared_ptr<TTransport>(&reader, [](TTransport*) {}));
        std::string body;
        protocol->readString(body);
        reader.readEnd();
        if (c.keeps) {
            EXPECT_GE(reader.readBufferCapacity(), c.frameBytes);
        } else {
            EXPECT_LE(reader.readBufferCapacity(), ResettingFramedTransport::RETAINED_BUFFER_BYTES);
        }
        protocol->readString(body);
        EXPECT_EQ(10u, body.size());
    }
}

TEST(FramedTransportTest, AnAnnouncedFrameCostsNoMoreThanTheBytesThatCame) {
    // A header announcing the largest frame, followed by 100 KB and the end of the stream.
    const std::string bytes =
        be32(static_cast<uint32_t>(orvex::MAX_FRAME_SIZE)) + std::string(100 * 1024, 'b');
    ResettingFramedTransport framed(std::make_shared<CountingSource>(bytes));
    uint8_t byte = 0;
    EXPECT_THROW(framed.readAll(&byte, 1), TTransportException);
    EXPECT_LE(framed.readBufferCapacity(), 256u * 1024);
}

}  // namespace
