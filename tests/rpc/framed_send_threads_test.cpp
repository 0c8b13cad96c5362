// Frames sent over a plain socket go out as gathered writes from the caller's bytes. What the
// peer receives must be byte for byte what the contiguous path (TLS, memory) sends, whatever
// the sizes of the writes and however the kernel cuts the send; failures of the send end the
// call with a transport exception, never a signal or a hang, and leave nothing behind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "rpc/ResettingFramedTransport.h"
#include "rpc/ThriftFactory.h"

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TTransportException;
using orvex::ResettingFramedTransport;

namespace {

constexpr uint32_t kRef = ResettingFramedTransport::MIN_REFERENCED_WRITE;

// A connected pair of stream sockets: the library's end as a TSocket, the peer's as an fd.
struct SocketPair {
    std::shared_ptr<TSocket> socket;
    int peer = -1;

    explicit SocketPair(int sendBuffer = 0) {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        if (sendBuffer > 0) {
            setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
            setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sendBuffer, sizeof(sendBuffer));
        }
        timeval bound{10, 0};  // a peer read never waits forever
        setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        socket = std::make_shared<TSocket>(fds[0]);
        peer = fds[1];
    }
    ~SocketPair() {
        if (peer >= 0) ::close(peer);
    }
    void closePeer() {
        ::close(peer);
        peer = -1;
    }
};

// Reads exactly `n` bytes from `fd` in reads of at most `chunk` bytes; fewer on end of
// stream or after the receive time-out.
std::string readExactly(int fd, size_t n, size_t chunk) {
    std::string out;
    std::vector<char> buffer(chunk);
    while (out.size() < n) {
        const ssize_t got = ::recv(fd, buffer.data(), std::min(chunk, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer.data(), static_cast<size_t>(got));
    }
    return out;
}

// One message: a sequence of writes of the given sizes, each of its own byte.
using Shape = std::vector<uint32_t>;

std::vector<std::string> piecesOf(const Shape& shape) {
    std::vector<std::string> pieces;
    char fill = 'a';
    for (uint32_t size : shape) {
        pieces.emplace_back(size, fill);
        fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
    }
    return pieces;
}

template <class Transport>
void writeMessage(Transport& framed, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
        framed.write(reinterpret_cast<const uint8_t*>(piece.data()),
                     static_cast<uint32_t>(piece.size()));
    }
    framed.flush();
}

std::string contiguousFrame(const std::vector<std::string>& pieces) {
    auto memory = std::make_shared<TMemoryBuffer>();
    ResettingFramedTransport framed(memory);
    EXPECT_FALSE(framed.gathersWrites());
    writeMessage(framed, pieces);
    return memory->getBufferAsString();
}

std::string gatheredFrame(const std::vector<std::string>& pieces, size_t expected, int sendBuffer,
                          size_t readChunk) {
    SocketPair pair(sendBuffer);
    ResettingFramedTransport framed(pair.socket);
    EXPECT_TRUE(framed.gathersWrites());
    auto received = std::async(std::launch::async, [&pair, expected, readChunk] {
        return readExactly(pair.peer, expected, readChunk);
    });
    writeMessage(framed, pieces);
    // Writes of kRef bytes or more were sent from where they were: the buffer grew for the
    // small ones only.
    size_t small = 0;
    for (const std::string& piece : pieces) small += piece.size() < kRef ? piece.size() : 0;
    EXPECT_LE(framed.writeBufferCapacity(), std::max<size_t>(1024, 2 * (small + 4)));
    return received.get();
}

TEST(FramedSendTest, GatheredFramesEqualContiguousOnesForEveryShape) {
    struct Case {
        const char* what;
        Shape shape;
    };
    std::vector<Case> cases = {
        {"one small write", {40}},
        {"just under the threshold", {kRef - 1}},
        {"at the threshold", {kRef}},
        {"just over the threshold", {kRef + 1}},
        {"small fields around referenced ones", {13, kRef, 7, 3 * kRef + 5, 1, kRef - 1, 2}},
        {"referenced writes back to back", {kRef, kRef, 80000, kRef}},
        {"small writes that outgrow the buffer", Shape(300, 100)},
        {"a tablet's shape", {45, 80000, 9, 400000, 30}},
        // More referenced pieces than one sendmsg may carry.
        {"over IOV_MAX pieces", Shape(1500, kRef)},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> pieces = piecesOf(c.shape);
        const std::string expected = contiguousFrame(pieces);
        EXPECT_EQ(expected, gatheredFrame(pieces, expected.size(), 0, 65536)) << c.what;
    }
}

// A message whose room was reserved for its short writes stays in that one buffer even when a
// long write comes while the buffer has room for it: the long write is sent from the caller's
// bytes all the same, so the short writes after it still fit, and the frame is the same.
TEST(FramedSendTest, ALongWriteNeverTakesTheRoomReservedForShortOnes) {
    Shape shape(200, 100);
    shape.insert(shape.begin() + 10, 4 * kRef);
    const std::vector<std::string> pieces = piecesOf(shape);
    const std::string expected = contiguousFrame(pieces);
    SocketPair pair;
    ResettingFramedTransport framed(pair.socket);
    auto received = std::async(std::launch::async, [&pair, &expected] {
        return readExactly(pair.peer, expected.size(), 65536);
    });
    framed.reserveWrite(200 * 100);
    const uint32_t reserved = framed.writeBufferCapacity();
    for (const std::string& piece : pieces) {
        framed.write(reinterpret_cast<const uint8_t*>(piece.data()),
                     static_cast<uint32_t>(piece.size()));
        ASSERT_EQ(framed.writeBufferCapacity(), reserved);
    }
    framed.flush();
    EXPECT_EQ(expected, received.get());
}

TEST(FramedSendTest, PartialSendsResumeWhereTheyStopped) {
    // A small socket buffer and a peer reading odd-sized pieces: the kernel takes each send
    // in part, cut inside the header, the buffered fields and the referenced bytes.
    struct Case {
        size_t readChunk;
        Shape shape;
    };
    const Case cases[] = {
        {1, {3, kRef, 11}},
        {7, {3, 2 * kRef + 1, 17, 60001, 5}},
        {4093, {3, 2 * kRef + 1, 17, 300001, 5}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> pieces = piecesOf(c.shape);
        const std::string expected = contiguousFrame(pieces);
        EXPECT_EQ(expected, gatheredFrame(pieces, expected.size(), 4096, c.readChunk))
            << "reads of " << c.readChunk;
    }
}

TEST(FramedSendTest, EveryMessageIsItsOwnFrame) {
    SocketPair pair;
    ResettingFramedTransport framed(pair.socket);
    const std::vector<std::string> first = piecesOf({10, kRef * 2});
    const std::vector<std::string> second = piecesOf({kRef, 3});
    const std::string expected = contiguousFrame(first) + contiguousFrame(second);
    auto received = std::async(std::launch::async,
                               [&] { return readExactly(pair.peer, expected.size(), 65536); });
    writeMessage(framed, first);
    writeMessage(framed, second);
    EXPECT_EQ(expected, received.get());
}

TEST(FramedSendTest, SocketsSendTheCallersBytesOtherTransportsOneContiguousFrame) {
    auto factory = std::make_shared<TSSLSocketFactory>();
    EXPECT_TRUE(ResettingFramedTransport(factory->createSocket("127.0.0.1", 1)).gathersWrites());
    EXPECT_FALSE(ResettingFramedTransport(std::make_shared<TMemoryBuffer>()).gathersWrites());
    // The plain client transport the library builds gathers.
    auto client = orvex::newClientTransport("127.0.0.1", 1, 200, SslConfig());
    auto framed = std::dynamic_pointer_cast<ResettingFramedTransport>(client);
    ASSERT_NE(nullptr, framed);
    EXPECT_TRUE(framed->gathersWrites());
}

TEST(FramedSendTest, SendFailuresRaiseTransportExceptionsAndLeaveNothingBehind) {
    const std::vector<std::string> pieces = piecesOf({20, 3 * kRef});
    {
        // A peer that is gone: no SIGPIPE ends the process, the call reports NOT_OPEN.
        SocketPair pair;
        pair.closePeer();
        ResettingFramedTransport framed(pair.socket);
        try {
            writeMessage(framed, pieces);
            ADD_FAILURE() << "a send to a closed peer succeeded";
        } catch (const TTransportException& e) {
            EXPECT_EQ(TTransportException::NOT_OPEN, e.getType()) << e.what();
        }
        EXPECT_EQ(4u, framed.writeEnd());  // the frame header's room only
    }
    {
        // A peer that reads nothing: the socket's send time-out ends the call.
        SocketPair pair(4096);
        pair.socket->setSendTimeout(200);
        ResettingFramedTransport framed(pair.socket);
        const std::vector<std::string> large = piecesOf({8, 4 * 1024 * 1024});
        const auto start = std::chrono::steady_clock::now();
        try {
            writeMessage(framed, large);
            ADD_FAILURE() << "a send nobody reads succeeded";
        } catch (const TTransportException& e) {
            EXPECT_EQ(TTransportException::TIMED_OUT, e.getType()) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(4u, framed.writeEnd());
    }
}

TEST(FramedSendTest, AnAbandonedMessageIsNeverSent) {
    // A message given up part-way (its writer threw before the flush) must not prefix the
    // next one, nor be sent by close(): its referenced bytes may be gone by then.
    SocketPair pair;
    auto framed = std::make_shared<ResettingFramedTransport>(pair.socket);
    auto protocol = orvex::newProtocol(framed);
    {
        const std::string doomed(3 * kRef, 'd');
        protocol->writeMessageBegin("first", apache::thrift::protocol::T_CALL, 1);
        protocol->writeBinary(doomed);
    }
    protocol->writeMessageBegin("second", apache::thrift::protocol::T_CALL, 2);
    protocol->writeMessageEnd();
    const uint32_t frameBytes = framed->writeEnd();
    framed->flush();

    auto memory = std::make_shared<TMemoryBuffer>();
    auto alone = std::make_shared<ResettingFramedTransport>(memory);
    auto aloneProtocol = orvex::newProtocol(alone);
    aloneProtocol->writeMessageBegin("second", apache::thrift::protocol::T_CALL, 2);
    aloneProtocol->writeMessageEnd();
    alone->flush();
    const std::string expected = memory->getBufferAsString();
    ASSERT_EQ(expected.size(), frameBytes);
    EXPECT_EQ(expected, readExactly(pair.peer, expected.size(), 65536));

    const std::string unsent(2 * kRef, 'u');
    framed->write(reinterpret_cast<const uint8_t*>(unsent.data()), 2 * kRef);
    framed->close();
    char byte = 0;
    EXPECT_EQ(0, ::recv(pair.peer, &byte, 1, 0)) << "close() sent an unflushed message";
}

}  // namespace
