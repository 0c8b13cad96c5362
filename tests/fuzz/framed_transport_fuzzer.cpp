// The framed transport the client and the server read every message through. Two halves:
//  - reading: the input's wire bytes arrive from the peer and a script of reads, borrows,
//    message ends and protocol reads drives the transport over them; anything may fail
//    with an exception, nothing may crash or read outside its frame;
//  - writing: the same bytes, cut into messages by the script, are written and flushed as
//    frames and read back through a second transport, which must return them unchanged;
//  - gathered writing: the first few of those messages, each with a block large enough to
//    be sent from the caller's bytes, are written over a socket pair (gathered sends) and
//    over memory (one contiguous frame): the peer must receive the same bytes from both.
//
// Input: script length byte, that many script bytes, then the wire bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "fuzz/CleanFailure.h"
#include "fuzz/FuzzInput.h"
#include "rpc/ResettingFramedTransport.h"
#include "rpc/ThriftFactory.h"

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using orvex::ResettingFramedTransport;
using orvex::fuzz::FuzzInput;
using orvex::fuzz::refuseCleanly;

namespace {

constexpr int kMaxSteps = 512;

std::shared_ptr<ResettingFramedTransport> framedOver(std::shared_ptr<TTransport> inner) {
    auto framed = std::dynamic_pointer_cast<ResettingFramedTransport>(
        orvex::newFramedTransport(std::move(inner)));
    ORVEX_FUZZ_CHECK(framed != nullptr);
    return framed;
}

void readAsPeer(const std::string& script, const std::string& wire) {
    auto inner = std::make_shared<TMemoryBuffer>();
    if (!wire.empty()) {
        inner->write(reinterpret_cast<const uint8_t*>(wire.data()),
                     static_cast<uint32_t>(wire.size()));
    }
    auto framed = framedOver(inner);
    auto protocol = orvex::newProtocol(framed);
    std::vector<uint8_t> buffer(2048);
    int failures = 0;
    for (int step = 0; step < kMaxSteps && !script.empty(); ++step) {
        const uint8_t op = static_cast<uint8_t>(script[static_cast<size_t>(step) % script.size()]);
        const uint32_t n = (op >> 3) + 1u;  // 1..32
        bool failed = false;
        refuseCleanly([&] {
            failed = true;
            switch (op & 7) {
                case 0:
                    framed->read(buffer.data(), n * 61);
                    break;
                case 1:
                    framed->readAll(buffer.data(), n);
                    break;
                case 2:
                    framed->readEnd();
                    break;
                case 3: {
                    uint32_t len = n;
                    if (framed->borrow(buffer.data(), &len) != nullptr) framed->consume(n);
                    break;
                }
                case 4: {
                    std::string s;
                    protocol->readString(s);
                    break;
                }
                case 5: {
                    std::string name;
                    apache::thrift::protocol::TMessageType type;
                    int32_t seqid = 0;
                    protocol->readMessageBegin(name, type, seqid);
                    break;
                }
                case 6: {
                    int64_t v = 0;
                    protocol->readI64(v);
                    break;
                }
                default:
                    framed->peek();
                    break;
            }
            failed = false;
        });
        ORVEX_FUZZ_CHECK(framed->bytesLeftInFrame() <=
                         static_cast<uint32_t>(orvex::MAX_FRAME_SIZE));
        // A few refusals show how the transport recovers; more only cost time.
        if (failed && ++failures == 4) break;
    }
}

// Few enough bytes that the socket pair's buffer takes them all without a reader.
constexpr size_t kMaxGatheredMessages = 4;

void gatherAndCompare(const std::vector<std::string>& messages) {
    int fds[2];
    ORVEX_FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    auto gathered = std::make_shared<ResettingFramedTransport>(std::make_shared<TSocket>(fds[0]));
    ORVEX_FUZZ_CHECK(gathered->gathersWrites());
    auto memory = std::make_shared<TMemoryBuffer>();
    ResettingFramedTransport contiguous(memory);
    for (size_t i = 0; i < messages.size() && i < kMaxGatheredMessages; ++i) {
        const std::string& m = messages[i];
        // The message, a block of at least MIN_REFERENCED_WRITE bytes made of it, the message.
        std::string block = m.empty() ? std::string(1, '\0') : m;
        while (block.size() < ResettingFramedTransport::MIN_REFERENCED_WRITE) block += block;
        for (ResettingFramedTransport* t : {gathered.get(), &contiguous}) {
            for (const std::string* piece : {&m, static_cast<const std::string*>(&block), &m}) {
                t->write(reinterpret_cast<const uint8_t*>(piece->data()),
                         static_cast<uint32_t>(piece->size()));
            }
            t->flush();
        }
    }
    gathered->close();
    std::string received;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fds[1], buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[1]);
    ORVEX_FUZZ_CHECK(received == memory->getBufferAsString());
}

void writeAndReadBack(const std::string& script, const std::string& wire) {
    // Cut the bytes into messages: script byte i gives the length of message i.
    std::vector<std::string> messages;
    size_t pos = 0;
    for (size_t i = 0; pos < wire.size(); ++i) {
        size_t len = script.empty() ? wire.size() : static_cast<uint8_t>(script[i % script.size()]);
        if (len > wire.size() - pos) len = wire.size() - pos;
        messages.push_back(wire.substr(pos, len));
        pos += len;
        if (len == 0 && messages.size() > 64) break;
    }

    auto pipe = std::make_shared<TMemoryBuffer>();
    auto writer = framedOver(pipe);
    for (const std::string& m : messages) {
        // The framed transport refuses empty frames on the read side; a writer that sends one
        // sends nothing at all.
        writer->write(reinterpret_cast<const uint8_t*>(m.data()), static_cast<uint32_t>(m.size()));
        writer->flush();
    }

    auto reader = framedOver(pipe);
    for (const std::string& m : messages) {
        if (m.empty()) continue;
        std::string back(m.size(), '\0');
        reader->readAll(reinterpret_cast<uint8_t*>(&back[0]), static_cast<uint32_t>(back.size()));
        ORVEX_FUZZ_CHECK(back == m);
        ORVEX_FUZZ_CHECK(reader->bytesLeftInFrame() == 0);
        reader->readEnd();
    }
    ORVEX_FUZZ_CHECK(pipe->available_read() == 0);
    gatherAndCompare(messages);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::string script = in.bytes(in.byte() % 32);
    const std::string wire = in.rest();
    readAsPeer(script, wire);
    writeAndReadBack(script, wire);
    return 0;
}
