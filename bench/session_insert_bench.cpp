// Session::insertTablet of 10,000-row tablets (time, two INT64, two DOUBLE columns) to a
// local test node that acknowledges writes without decoding or storing them, against the
// floor of the same exchange: a plain loopback TCP socket pair moving frames of the
// request's size, each answered by a small acknowledgement, in the same run.
//
// Both report bytes/second of the request's serialized size; their ratio (session over
// socket pair) is the share of the link's speed that the whole write path keeps: sorting
// check, null-column filter, encoding, request building, framing, the reply and its status
// check.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "Session.h"
#include "session/SessionImpl.h"
#include "support/TestCluster.h"

namespace {

constexpr size_t kRows = 10000;
constexpr size_t kAckBytes = 32;

Tablet makeTablet() {
    Tablet t("root.bench.d1",
             {{"l1", TSDataType::INT64},
              {"l2", TSDataType::INT64},
              {"d1", TSDataType::DOUBLE},
              {"d2", TSDataType::DOUBLE}},
             static_cast<int>(kRows));
    t.rowSize = kRows;
    for (size_t r = 0; r < kRows; ++r) {
        t.addTimestamp(r, static_cast<int64_t>(r));
        t.addValue(0, r, static_cast<int64_t>(r * 3));
        t.addValue(1, r, static_cast<int64_t>(r * 7));
        t.addValue(2, r, r * 0.5);
        t.addValue(3, r, r * 0.25);
    }
    return t;
}

// Bytes of the request as the binary protocol writes it.
size_t requestBytes(Tablet& tablet) {
    TSInsertTabletReq request;
    Session::Impl::buildInsertTabletReq(request, tablet, true);
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    request.write(&protocol);
    return buffer->available_read();
}

void BM_SessionInsertTablet(benchmark::State& state) {
    orvex::cluster::ignoreSigpipe();
    orvex::cluster::ClusterOptions options;
    options.discardWrites = true;
    options.logRequestBodies = false;
    orvex::cluster::TestCluster cluster(options);
    Session session(std::vector<std::string>{cluster.url(0)}, orvex::kDefaultUser,
                    orvex::kDefaultPassword);
    SessionAccess::of(session).enableAutoFetch = false;
    session.open();
    Tablet tablet = makeTablet();
    const size_t bytes = requestBytes(tablet);
    for (auto _ : state) session.insertTablet(tablet, false);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["request_bytes"] = static_cast<double>(bytes);
    session.close();
}
BENCHMARK(BM_SessionInsertTablet)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The session's own share: sorting check, null-column filter, encoding and request
// building, without the transport.
void BM_BuildInsertTabletReq(benchmark::State& state) {
    Tablet tablet = makeTablet();
    const size_t bytes = requestBytes(tablet);
    for (auto _ : state) {
        TSInsertTabletReq request;
        benchmark::DoNotOptimize(Session::Impl::buildInsertTabletReq(request, tablet, false));
        benchmark::DoNotOptimize(request.values.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildInsertTabletReq)->Unit(benchmark::kMicrosecond)->UseRealTime();

void readFully(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n <= 0) throw std::runtime_error("socket closed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void writeFully(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("socket closed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A framed request of `bytes` bytes each way to a peer thread that reads it whole and
// answers with a small acknowledgement.
void BM_SocketPairFloor(benchmark::State& state) {
    Tablet tablet = makeTablet();
    const size_t bytes = requestBytes(tablet);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    std::thread peer([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        noDelay(fd);
        std::vector<char> body;
        char ack[kAckBytes] = {0};
        try {
            for (;;) {
                uint32_t frame = 0;
                readFully(fd, reinterpret_cast<char*>(&frame), sizeof(frame));
                body.resize(ntohl(frame));
                readFully(fd, body.data(), body.size());
                writeFully(fd, ack, sizeof(ack));
            }
        } catch (const std::exception&) {
        }
        ::close(fd);
    });

    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    noDelay(client);
    std::string request(4 + bytes, 'x');
    const uint32_t frame = htonl(static_cast<uint32_t>(bytes));
    std::memcpy(&request[0], &frame, sizeof(frame));
    char ack[kAckBytes];
    for (auto _ : state) {
        writeFully(client, request.data(), request.size());
        readFully(client, ack, sizeof(ack));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    peer.join();
    ::close(listener);
}
BENCHMARK(BM_SocketPairFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
