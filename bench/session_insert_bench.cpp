// Session::insertTablet of 10,000-row tablets (time, two INT64, two DOUBLE columns) against
// the floor of the same exchange: a plain loopback TCP socket moving frames of the request's
// size, each answered by an acknowledgement of the reply's size, in the same run.
//
// BM_InsertTabletVsRawTcp is the headline: each iteration makes one session write through an
// acknowledging relay (below) and one raw TCP exchange of the same bytes, timed apart, so
// both halves see the same machine load. It reports the library's time, the raw time, their
// ratio raw_us / session_us (1.0: the library keeps the link's whole speed) and the one-minute
// load average.
//
// Each pair also times a third exchange, the encoding floor: the raw client that first stores
// the tablet's times and cells big-endian into its request buffer (the library's vectorised
// byte swap, nothing else), as any client that sends a tablet must, then sends it. Its
// counters (encode_raw_us, encode_raw_cpu_us, ratio_vs_encoding, cpu_ratio_vs_encoding) show
// what is left of the session's cost once reading the tablet and writing its bytes are paid.
//
// BM_InsertTabletVsRawTls is the same pair over TLS: the session with TLS on, through a relay
// that terminates TLS, against a raw OpenSSL client moving the same frames to a raw OpenSSL
// peer (RawTls.h). Both pairs also report the CPU time the benchmark's thread spends on each
// half (session_cpu_us, raw_cpu_us) and its ratio raw / session (cpu_ratio).
//
// BM_SessionInsertTablet talks to a test node that acknowledges writes without storing
// them, but its server thread still decodes every request (in this process) before it
// answers, work the floor's peer does not do. The acknowledging relay sits in front of the
// node and answers insertTablet as the floor's peer does: read the frame whole, send a small
// reply; every other call (login, close) goes on to the node.
//
// All report bytes/second of the request's serialized size.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "BenchTablet.h"
#include "IClientRPCService.h"
#include "LoadAverage.h"
#include "RawSocket.h"
#include "RawTls.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "ThreadCpu.h"
#include "model/ByteOrder.h"
#include "session/WritePath.h"
#include "support/TestCertificates.h"
#include "support/TestCluster.h"

namespace {

using orvex::bench::connectTo;
using orvex::bench::FrameAckPeer;
using orvex::bench::listenOnLoopback;
using orvex::bench::noDelay;
using orvex::bench::rawFrame;
using orvex::bench::putWord;
using orvex::bench::readFrame;
using orvex::bench::readFully;
using orvex::bench::requestBytes;
using orvex::bench::wordAt;
using orvex::bench::writeFully;

constexpr size_t kRows = 10000;
constexpr size_t kAckBytes = 32;

Tablet makeTablet() { return orvex::bench::numericTablet("root.bench.d1", kRows); }

// A session over the one node at `url`, without node discovery (no background thread).
AbstractSessionBuilder fixedNode(const std::string& url) {
    AbstractSessionBuilder settings;
    settings.nodeUrls = {url};
    settings.enableAutoFetch = false;
    return settings;
}

// Bytes of the whole insertTablet call message: what one frame of the session carries.
size_t callBytes(Tablet& tablet) {
    TSInsertTabletReq request;
    WritePath::buildInsertTabletReq(request, tablet, true);
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    protocol.writeMessageBegin("insertTablet", apache::thrift::protocol::T_CALL, 0);
    IClientRPCService_insertTablet_pargs args;
    args.req = &request;
    args.write(&protocol);
    protocol.writeMessageEnd();
    return buffer->available_read();
}

void BM_SessionInsertTablet(benchmark::State& state) {
    orvex::cluster::ignoreSigpipe();
    orvex::cluster::ClusterOptions options;
    options.discardWrites = true;
    options.logRequestBodies = false;
    orvex::cluster::TestCluster cluster(options);
    AbstractSessionBuilder settings = fixedNode(cluster.url(0));
    Session session(&settings);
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
        benchmark::DoNotOptimize(WritePath::buildInsertTabletReq(request, tablet, false));
        benchmark::DoNotOptimize(request.values.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildInsertTabletReq)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A framed request of `bytes` bytes to a peer thread that reads it whole and answers with
// a small acknowledgement.
void BM_SocketPairFloor(benchmark::State& state) {
    Tablet tablet = makeTablet();
    const size_t bytes = requestBytes(tablet);
    FrameAckPeer peer(std::string(kAckBytes, '\0'));
    int client = connectTo(peer.address());
    const std::string request = rawFrame(bytes);
    char ack[kAckBytes];
    for (auto _ : state) {
        writeFully(client, request.data(), request.size());
        readFully(client, ack, sizeof(ack));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
}
BENCHMARK(BM_SocketPairFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The framed binary-protocol reply of a successful insertTablet with sequence id `seqId`.
std::string successReply(uint32_t seqId) {
    const std::string name = "insertTablet";
    std::string body;
    putWord(body, 0x80010002u);  // strict version 1, reply
    putWord(body, static_cast<uint32_t>(name.size()));
    body += name;
    putWord(body, seqId);
    body += std::string("\x0c\x00\x00", 3);  // field 0 (success): struct
    body += std::string("\x08\x00\x01", 3);  // TSStatus field 1 (code): i32
    putWord(body, 200);
    body += std::string("\x00\x00", 2);  // end of TSStatus, end of result
    std::string frame;
    putWord(frame, static_cast<uint32_t>(body.size()));
    return frame + body;
}

// Relays one client connection to `nodePort`, one frame each way, except insertTablet
// requests, answered here after reading them whole. With a server context the client's
// connection is TLS (the node's stays plain).
class AckPeer {
public:
    explicit AckPeer(int nodePort, orvex::bench::SslContext tls = nullptr) : tls_(std::move(tls)) {
        sockaddr_in address;
        listener_ = listenOnLoopback(address);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, nodePort] { relay(nodePort); });
    }
    ~AckPeer() {
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void relay(int nodePort) {
        int node = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(nodePort));
        ::connect(node, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        noDelay(node);
        const std::string insertTablet = "insertTablet";
        std::string frame;
        std::string reply;
        try {
            orvex::bench::ServerLink client(::accept(listener_, nullptr, nullptr), tls_);
            while (client.readFrame(frame)) {
                // Frame: length, version word, name length, name, sequence id, arguments.
                const uint32_t nameLength = wordAt(frame, 8);
                const std::string name = frame.substr(12, nameLength);
                if (name == insertTablet) {
                    reply = successReply(wordAt(frame, 12 + nameLength));
                } else {
                    writeFully(node, frame.data(), frame.size());
                    if (!readFrame(node, reply)) break;
                }
                client.writeFully(reply.data(), reply.size());
            }
        } catch (const std::exception&) {
        }
        ::close(node);
    }

    orvex::bench::SslContext tls_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A test node that discards writes, behind an acknowledging relay.
struct RelayedNode {
    static orvex::cluster::ClusterOptions discarding() {
        orvex::cluster::ignoreSigpipe();
        orvex::cluster::ClusterOptions options;
        options.discardWrites = true;
        options.logRequestBodies = false;
        return options;
    }
    static int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

    RelayedNode() = default;
    explicit RelayedNode(orvex::bench::SslContext tls) : relay(portOf(cluster.url(0)), std::move(tls)) {}

    orvex::cluster::TestCluster cluster{discarding()};
    AckPeer relay{portOf(cluster.url(0))};
};

void BM_SessionInsertTabletAckPeer(benchmark::State& state) {
    RelayedNode node;
    AckPeer& peer = node.relay;
    Tablet tablet = makeTablet();
    const size_t bytes = requestBytes(tablet);
    {
        AbstractSessionBuilder settings = fixedNode(peer.url());
        Session session(&settings);
        session.open();
        for (auto _ : state) session.insertTablet(tablet, false);
        session.close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["request_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionInsertTabletAckPeer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The plain or TLS floor: a client that writes each request frame whole and reads the
// acknowledgement, over the link the session uses.
class RawExchange {
public:
    RawExchange(const std::string& ack, bool tls) : ack_(ack.size()) {
        if (tls) {
            const auto& certs = orvex::cluster::TestCertificates::get();
            tlsPeer_ = std::make_unique<orvex::bench::TlsFrameAckPeer>(
                orvex::bench::serverContext(certs.serverCert, certs.serverKey), ack);
            tls_ = orvex::bench::connectTls(orvex::bench::clientContext(certs.caCert),
                                            tlsPeer_->address());
        } else {
            peer_ = std::make_unique<FrameAckPeer>(ack);
            fd_ = connectTo(peer_->address());
        }
    }
    ~RawExchange() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
        tls_.reset();  // closes the TLS link before its peer is joined
    }
    // Stores the tablet's times and value columns (all 8 bytes wide) big-endian into the
    // body of `request`, then exchanges it.
    void encodeAndExchange(const Tablet& tablet, std::string& request) {
        char* out = &request[4];
        const size_t rows = tablet.rowSize;
        const size_t room = request.size() - 4;
        if ((1 + tablet.values.size()) * rows * 8 > room) throw std::runtime_error("short frame");
        orvex::storeBigEndian64Block(out, tablet.timestamps.data(), rows);
        out += rows * 8;
        for (const void* column : tablet.values) {
            orvex::storeBigEndian64Block(out, column, rows);
            out += rows * 8;
        }
        exchange(request);
    }
    void exchange(const std::string& request) {
        if (tls_) {
            tls_->writeFully(request.data(), request.size());
            tls_->readFully(ack_.data(), ack_.size());
        } else {
            writeFully(fd_, request.data(), request.size());
            readFully(fd_, ack_.data(), ack_.size());
        }
    }

private:
    std::vector<char> ack_;
    std::unique_ptr<FrameAckPeer> peer_;
    std::unique_ptr<orvex::bench::TlsFrameAckPeer> tlsPeer_;
    int fd_ = -1;
    std::unique_ptr<orvex::bench::TlsStream> tls_;
};

void runInsertPair(benchmark::State& state, bool tls) {
    using Clock = std::chrono::steady_clock;
    using orvex::bench::threadCpuSeconds;
    const auto& certs = orvex::cluster::TestCertificates::get();
    RelayedNode node(tls ? orvex::bench::serverContext(certs.serverCert, certs.serverKey)
                         : nullptr);
    AckPeer& relay = node.relay;
    Tablet tablet = makeTablet();
    const size_t bytes = requestBytes(tablet);

    // The raw exchange: the request's framed size out, the reply's framed size back.
    RawExchange raw(successReply(0), tls);
    const std::string request = rawFrame(callBytes(tablet));
    std::string encoded = request;

    orvex::bench::StepTimes session;
    orvex::bench::StepTimes floor;
    orvex::bench::StepTimes encodingFloor;
    {
        AbstractSessionBuilder settings = fixedNode(relay.url());
        if (tls) settings.sslConfig = certs.clientConfig();
        Session s(&settings);
        s.open();
        for (auto _ : state) {
            const auto start = Clock::now();
            const double cpu0 = threadCpuSeconds();
            s.insertTablet(tablet, false);
            const auto middle = Clock::now();
            const double cpu1 = threadCpuSeconds();
            raw.exchange(request);
            const auto end = Clock::now();
            const double cpu2 = threadCpuSeconds();
            raw.encodeAndExchange(tablet, encoded);
            const auto last = Clock::now();
            const double cpu3 = threadCpuSeconds();
            const double session_s = std::chrono::duration<double>(middle - start).count();
            session.wall += session_s;
            session.cpu += cpu1 - cpu0;
            floor.wall += std::chrono::duration<double>(end - middle).count();
            floor.cpu += cpu2 - cpu1;
            encodingFloor.wall += std::chrono::duration<double>(last - end).count();
            encodingFloor.cpu += cpu3 - cpu2;
            state.SetIterationTime(session_s);
        }
        s.close();
    }

    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["session_us"] = session.wall / n * 1e6;
    state.counters["raw_us"] = floor.wall / n * 1e6;
    state.counters["ratio"] = session.wall > 0 ? floor.wall / session.wall : 0;
    state.counters["session_cpu_us"] = session.cpu / n * 1e6;
    state.counters["raw_cpu_us"] = floor.cpu / n * 1e6;
    state.counters["cpu_ratio"] = session.cpu > 0 ? floor.cpu / session.cpu : 0;
    state.counters["encode_raw_us"] = encodingFloor.wall / n * 1e6;
    state.counters["encode_raw_cpu_us"] = encodingFloor.cpu / n * 1e6;
    state.counters["ratio_vs_encoding"] = session.wall > 0 ? encodingFloor.wall / session.wall : 0;
    state.counters["cpu_ratio_vs_encoding"] = session.cpu > 0 ? encodingFloor.cpu / session.cpu : 0;
    state.counters["load1"] = orvex::bench::loadAverages().one;
}

void BM_InsertTabletVsRawTcp(benchmark::State& state) { runInsertPair(state, false); }
BENCHMARK(BM_InsertTabletVsRawTcp)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_InsertTabletVsRawTls(benchmark::State& state) { runInsertPair(state, true); }
BENCHMARK(BM_InsertTabletVsRawTls)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The same 400 KB tablet filled two ways before each insert: through addTimestamp and
// addValue, whose fills the insert checks, and through the public members, which it cannot
// check. Both are refilled from a reset every iteration, so each insert checks a fresh fill;
// the two inserts alternate in order and are timed apart. ratio = member-filled insert
// time / setter-filled insert time (1.0: the fill check costs nothing); fill_and_send_ratio
// compares the whole of fill and insert.
void fillBySetters(Tablet& t) {
    t.reset();
    orvex::bench::fillNumeric(t, kRows);
}

void fillByMembers(Tablet& t) {
    t.reset();
    t.rowSize = kRows;
    auto* l1 = static_cast<int64_t*>(t.values[0]);
    auto* l2 = static_cast<int64_t*>(t.values[1]);
    auto* d1 = static_cast<double*>(t.values[2]);
    auto* d2 = static_cast<double*>(t.values[3]);
    for (size_t r = 0; r < kRows; ++r) {
        t.timestamps[r] = static_cast<int64_t>(r);
        l1[r] = static_cast<int64_t>(r * 3);
        l2[r] = static_cast<int64_t>(r * 7);
        d1[r] = r * 0.5;
        d2[r] = r * 0.25;
    }
}

// Runs `send` on each of the two tablets, refilled every iteration; see above.
template <class Send>
void runFillPair(benchmark::State& state, Send send) {
    using Clock = std::chrono::steady_clock;
    Tablet bySetters = makeTablet();
    Tablet byMembers = makeTablet();
    const size_t bytes = requestBytes(bySetters);
    double setterFill = 0, memberFill = 0, setterSend = 0, memberSend = 0;
    auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    bool settersFirst = true;
    for (auto _ : state) {
        // Filled and sent in the same order, which alternates: each tablet is as often the
        // one fresher in the cache.
        const auto t0 = Clock::now();
        if (settersFirst) fillBySetters(bySetters);
        const auto t1 = Clock::now();
        fillByMembers(byMembers);
        const auto t2 = Clock::now();
        if (!settersFirst) fillBySetters(bySetters);
        const auto t2b = Clock::now();
        setterFill += seconds(t0, t1) + seconds(t2, t2b);
        memberFill += seconds(t1, t2);
        Tablet& first = settersFirst ? bySetters : byMembers;
        Tablet& second = settersFirst ? byMembers : bySetters;
        const auto t3 = Clock::now();
        send(first);
        const auto t4 = Clock::now();
        send(second);
        const auto t5 = Clock::now();
        (settersFirst ? setterSend : memberSend) += seconds(t3, t4);
        (settersFirst ? memberSend : setterSend) += seconds(t4, t5);
        state.SetIterationTime(seconds(t3, t5));
        settersFirst = !settersFirst;
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * 2));
    state.counters["setter_us"] = setterSend / n * 1e6;
    state.counters["member_us"] = memberSend / n * 1e6;
    state.counters["ratio"] = setterSend > 0 ? memberSend / setterSend : 0;
    state.counters["setter_fill_us"] = setterFill / n * 1e6;
    state.counters["member_fill_us"] = memberFill / n * 1e6;
    state.counters["fill_and_send_ratio"] =
        setterFill + setterSend > 0 ? (memberFill + memberSend) / (setterFill + setterSend) : 0;
    state.counters["load1"] = orvex::bench::loadAverages().one;
}

void BM_InsertSetterVsMemberFilled(benchmark::State& state) {
    RelayedNode node;
    AbstractSessionBuilder settings = fixedNode(node.relay.url());
    Session s(&settings);
    s.open();
    runFillPair(state, [&](Tablet& t) { s.insertTablet(t, false); });
    s.close();
}
BENCHMARK(BM_InsertSetterVsMemberFilled)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The same pair without the transport: the session's own work of an insert (sort check, fill
// check, null-column filter, encoding), where the fill check's share shows undiluted.
void BM_BuildReqSetterVsMemberFilled(benchmark::State& state) {
    TSInsertTabletReq request;
    runFillPair(state, [&](Tablet& t) {
        benchmark::DoNotOptimize(WritePath::buildInsertTabletReq(request, t, false));
    });
}
BENCHMARK(BM_BuildReqSetterVsMemberFilled)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The setter-filled tablet alone, refilled from a reset before each build (untimed): the
// session's own work of an insert for the caller who fills through addTimestamp and addValue,
// against the encoding floor, the same times and cells stored big-endian into a buffer and
// nothing else. The two alternate in order and are timed apart; ratio = floor_us / build_us.
// Where the machine gives no hardware counters, the instructions per build are counted by
// running this benchmark under valgrind --tool=callgrind
// --toggle-collect='WritePath::buildInsertTabletReq*': the instructions callgrind_annotate
// reports over the calls (requestBytes adds one).
void BM_BuildReqSetterFilled(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Tablet tablet = makeTablet();
    const size_t bytes = requestBytes(tablet);
    TSInsertTabletReq request;
    std::string floorBytes((1 + tablet.values.size()) * kRows * 8, '\0');
    auto build = [&] {
        benchmark::DoNotOptimize(WritePath::buildInsertTabletReq(request, tablet, false));
        benchmark::DoNotOptimize(request.values.data());
    };
    auto encodeFloor = [&] {
        char* out = &floorBytes[0];
        orvex::storeBigEndian64Block(out, tablet.timestamps.data(), kRows);
        for (const void* column : tablet.values) {
            out += kRows * 8;
            orvex::storeBigEndian64Block(out, column, kRows);
        }
        benchmark::DoNotOptimize(floorBytes.data());
    };
    double buildSeconds = 0, floorSeconds = 0;
    bool buildFirst = true;
    for (auto _ : state) {
        fillBySetters(tablet);
        const auto t0 = Clock::now();
        if (buildFirst)
            build();
        else
            encodeFloor();
        const auto t1 = Clock::now();
        if (buildFirst)
            encodeFloor();
        else
            build();
        const auto t2 = Clock::now();
        const double first = std::chrono::duration<double>(t1 - t0).count();
        const double second = std::chrono::duration<double>(t2 - t1).count();
        const double buildTime = buildFirst ? first : second;
        buildSeconds += buildTime;
        floorSeconds += buildFirst ? second : first;
        state.SetIterationTime(buildTime);
        buildFirst = !buildFirst;
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["build_us"] = buildSeconds / n * 1e6;
    state.counters["floor_us"] = floorSeconds / n * 1e6;
    state.counters["ratio"] = buildSeconds > 0 ? floorSeconds / buildSeconds : 0;
    state.counters["load1"] = orvex::bench::loadAverages().one;
}
BENCHMARK(BM_BuildReqSetterFilled)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
