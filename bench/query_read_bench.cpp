// Reading a 1,000,000-row query result (time, two INT64 and two DOUBLE columns) through a
// Session from a local test node, in batches of 10,000 rows (ten blocks of 1,000 each):
// the first batch comes with the query's reply, the others through fetchResultsV2. The
// session talks to a relay in front of a test node: the node answers the statement from
// blocks encoded before the clock starts, and the relay answers each fetch with the same
// prebuilt frame the raw link's peer sends, so the time is the client's: receiving and
// parsing each reply, decoding its blocks and walking the rows.
//
//   BM_SessionQueryAllCells  every row's time and four value cells read through the
//                            DataIterator's typed getters by index
//   BM_SessionQueryNextOnly  DataIterator::next() alone (blocks are still decoded)
//   BM_SocketPairBatches     the floor: a plain loopback TCP socket pair moving the same
//                            batches, a frame of a fetch call's size answered by the framed
//                            fetch reply the relay sends, in the same run
//   BM_PairedQueryRead       the three above interleaved, round after round, in one run:
//                            its counters are the same-run ratios of the raw link's time
//                            over the session's (all_cells_vs_raw, next_only_vs_raw: the
//                            share of the link's speed the read path keeps, 1 = as fast)
//                            and the load average when it ended (load1, load5, load15),
//                            since other work on the machine moves the figures; the same
//                            ratios of the benchmark thread's CPU time (all_cells_cpu_vs_raw,
//                            next_only_cpu_vs_raw); then the
//                            heap the session's thread adds at its peak during one more
//                            query, in bytes (query_peak_bytes) and in batches
//                            (query_peak_batches), beyond what the warm session holds
//                            between queries (its transport keeps one frame buffer)
//   BM_PairedQueryReadTls    the same rounds over TLS: the session with TLS on, through a
//                            relay that terminates TLS, against a raw OpenSSL client reading
//                            the same frames from a raw OpenSSL peer (RawTls.h)
//
// All report bytes/second of the replies' serialized batches, so a session figure over the
// socket pair's is the share of the link's speed the read path keeps; items/second are value
// cells (rows x 4, as in the row iteration benchmark).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "AllocationPeak.h"
#include "IClientRPCService.h"
#include "LoadAverage.h"
#include "RawSocket.h"
#include "RawTls.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionDataSet.h"
#include "SessionDefaults.h"
#include "ThreadCpu.h"
#include "support/ResultBlocks.h"
#include "support/TestCertificates.h"
#include "support/TestCluster.h"

namespace {

using orvex::bench::putWord;
using orvex::bench::readFrame;
using orvex::bench::readFully;
using orvex::bench::wordAt;
using orvex::bench::writeFully;

using orvex::cluster::ResultSet;
using orvex::cluster::Value;

constexpr size_t kRows = 1000000;
constexpr int kBatchRows = 10000;
constexpr size_t kBatches = kRows / kBatchRows;
constexpr int kValueColumns = 4;
constexpr int64_t kValueCells = int64_t{kRows} * kValueColumns;
const char* const kSql = "select l1, l2, d1, d2 from root.bench.d1";

// The result: the row count the node batches by, and every batch's blocks prepared. Rows
// carry no cells (the prepared blocks hold them), which keeps the set small.
std::shared_ptr<const ResultSet> preparedResult() {
    auto rs = std::make_shared<ResultSet>();
    rs->addColumn("root.bench.d1.l1", orvex::cluster::kInt64);
    rs->addColumn("root.bench.d1.l2", orvex::cluster::kInt64);
    rs->addColumn("root.bench.d1.d1", orvex::cluster::kDouble);
    rs->addColumn("root.bench.d1.d2", orvex::cluster::kDouble);
    rs->rows.resize(kRows);
    orvex::cluster::BlockOptions options;
    options.rowsPerBlock = 1000;
    options.runLength = false;
    for (size_t b = 0; b < kBatches; ++b) {
        ResultSet batch;
        batch.columns = rs->columns;
        batch.types = rs->types;
        for (int r = 0; r < kBatchRows; ++r) {
            const int64_t row = static_cast<int64_t>(b) * kBatchRows + r;
            batch.times.push_back(1700000000000 + row);
            batch.rows.push_back({Value::integer(orvex::cluster::kInt64, row * 3),
                                  Value::integer(orvex::cluster::kInt64, row * 7),
                                  Value::real(orvex::cluster::kDouble, row * 0.5),
                                  Value::real(orvex::cluster::kDouble, row * 0.25)});
        }
        rs->preparedBlocks[b * kBatchRows] =
            orvex::cluster::encodeBatch(batch, 0, kBatchRows, options);
    }
    return rs;
}

// Where a framed call or reply keeps its sequence id: after the length, the version word,
// the name's length and the name.
size_t seqIdOffset(const std::string& frame) { return 12 + wordAt(frame, 8); }

// The whole framed fetchResultsV2 reply carrying one batch, as a node would send it (every
// batch is the same size; `moreData` flips one byte, not the size). Both peers send these
// bytes, so the two sides move the same frames.
std::string fetchReplyFrame(const ResultSet& rs, bool moreData) {
    using namespace apache::thrift::protocol;
    TSFetchResultsResp resp;
    resp.status.__set_code(200);
    resp.hasResultSet = true;
    resp.isAlign = true;
    resp.__set_queryResult(rs.preparedBlocks.begin()->second);
    resp.__set_moreData(moreData);
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    TBinaryProtocol protocol(buffer);
    protocol.writeMessageBegin("fetchResultsV2", T_REPLY, 0);
    protocol.writeStructBegin("fetchResultsV2_result");
    protocol.writeFieldBegin("success", T_STRUCT, 0);
    resp.write(&protocol);
    protocol.writeFieldEnd();
    protocol.writeFieldStop();
    protocol.writeStructEnd();
    protocol.writeMessageEnd();
    const std::string body = buffer->getBufferAsString();
    std::string frame;
    putWord(frame, static_cast<uint32_t>(body.size()));
    return frame + body;
}

size_t replyBytes(const ResultSet& rs) { return fetchReplyFrame(rs, true).size() - 4; }

// The body size of the framed fetchResultsV2 call the session sends for each batch.
size_t requestBytes() {
    TSFetchResultsReq req;
    req.sessionId = 1000;
    req.statement = kSql;
    req.fetchSize = kBatchRows;
    req.queryId = 1;
    req.isAlign = true;
    req.__set_timeout(60000);
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    protocol.writeMessageBegin("fetchResultsV2", apache::thrift::protocol::T_CALL, 0);
    IClientRPCService_fetchResultsV2_pargs args;
    args.req = &req;
    args.write(&protocol);
    protocol.writeMessageEnd();
    return buffer->available_read();
}

std::shared_ptr<const ResultSet> sharedResult() {
    static const std::shared_ptr<const ResultSet> rs = preparedResult();
    return rs;
}

const ResultSet& result() { return *sharedResult(); }

// Sits between the session and the test node. The node copies and serializes every batch
// it sends, in this process, work the raw link's peer does not do; so the relay answers
// fetchResultsV2 itself from the prebuilt frames the raw peer sends, with the call's
// sequence id patched in, and passes every other call (login, closing) on to the node.
// The node answers the first statement, whose reply frame (the first batch, the query id,
// the columns) the relay keeps and sends again for every later statement, since encoding
// and copying that batch costs the node as much as the client's whole read of it. The
// fetches bring the other batches, the last one saying there is no more. A fetch beyond the result
// closes the connection, so a miscounting relay fails the query instead of feeding it extra rows.
class FetchRelay {
public:
    FetchRelay(int nodePort, const ResultSet& rs, orvex::bench::SslContext tls)
        : more_(fetchReplyFrame(rs, true)), last_(fetchReplyFrame(rs, false)), tls_(std::move(tls)) {
        sockaddr_in address;
        listener_ = orvex::bench::listenOnLoopback(address);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, nodePort] { relay(nodePort); });
    }
    ~FetchRelay() {
        thread_.join();
        ::close(listener_);
    }
    FetchRelay(const FetchRelay&) = delete;
    FetchRelay& operator=(const FetchRelay&) = delete;

    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void relay(int nodePort) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(nodePort));
        int node = -1;
        std::string frame;
        std::string node_reply;
        size_t fetchesLeft = 0;
        try {
            node = orvex::bench::connectTo(address);
            orvex::bench::ServerLink client(::accept(listener_, nullptr, nullptr), tls_);
            while (client.readFrame(frame)) {
                const uint32_t nameLength = wordAt(frame, 8);
                const std::string name = frame.substr(12, nameLength);
                const std::string* reply = &node_reply;
                if (name == "executeQueryStatementV2" && !statement_.empty()) {
                    patchSeqId(frame, statement_);
                    reply = &statement_;
                    fetchesLeft = kBatches - 1;
                } else if (name == "fetchResultsV2") {
                    if (fetchesLeft == 0) break;
                    --fetchesLeft;
                    std::string& answer = fetchesLeft > 0 ? more_ : last_;
                    patchSeqId(frame, answer);
                    reply = &answer;
                } else {
                    writeFully(node, frame.data(), frame.size());
                    if (!readFrame(node, node_reply)) break;
                    if (name == "executeQueryStatementV2") {
                        statement_ = node_reply;
                        fetchesLeft = kBatches - 1;
                    }
                }
                client.writeFully(reply->data(), reply->size());
            }
        } catch (const std::exception&) {
        }
        if (node >= 0) ::close(node);
    }

    static void patchSeqId(const std::string& call, std::string& reply) {
        const uint32_t seqId = htonl(wordAt(call, seqIdOffset(call)));
        std::memcpy(&reply[seqIdOffset(reply)], &seqId, sizeof(seqId));
    }

    std::string more_;
    std::string last_;
    std::string statement_;
    orvex::bench::SslContext tls_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

int64_t walkAllCells(SessionDataSet::DataIterator& it) {
    int64_t rows = 0;
    int64_t sum = 0;
    double real = 0;
    while (it.next()) {
        sum += it.getLongByIndex(1).value();  // the time column
        sum += it.getLongByIndex(2).value();
        sum += it.getLongByIndex(3).value();
        real += it.getDoubleByIndex(4).value();
        real += it.getDoubleByIndex(5).value();
        ++rows;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(real);
    return rows;
}

int64_t walkNextOnly(SessionDataSet::DataIterator& it) {
    int64_t rows = 0;
    while (it.next()) ++rows;
    return rows;
}

orvex::bench::SslContext relayTls(bool tls) {
    if (!tls) return nullptr;
    const auto& certs = orvex::cluster::TestCertificates::get();
    return orvex::bench::serverContext(certs.serverCert, certs.serverKey);
}

// A session to a local test node answering the prepared query, through the fetch relay
// (over TLS when asked).
class QueryNode {
public:
    explicit QueryNode(bool tls = false)
        : rs_(sharedResult()), cluster_(clusterOptions()), relay_(nodePort(), *rs_, relayTls(tls)) {
        AbstractSessionBuilder settings;
        if (tls) settings.sslConfig = orvex::cluster::TestCertificates::get().clientConfig();
        settings.nodeUrls = {relay_.url()};
        settings.zoneId = "+00:00";
        settings.fetchSize = kBatchRows;
        // One connection only: the relay serves one, and discovery would bypass it.
        settings.enableAutoFetch = false;
        session_ = std::make_unique<Session>(&settings);
        session_->open();
        // The one query the node answers, whose reply the relay keeps for all later ones.
        cluster_.script(0, "executeQueryStatementV2", orvex::cluster::Scripted::answerRows(rs_));
        if (query(walkNextOnly) != static_cast<int64_t>(kRows)) {
            throw std::runtime_error("the first query through the relay lost rows");
        }
    }
    ~QueryNode() { session_->close(); }

    // Untimed: keeps the node's request log from growing with every query.
    void prepare() { cluster_.clearRequests(); }
    // Runs the query and walks its rows; the rows seen.
    template <class Walk>
    int64_t query(Walk walk) {
        std::unique_ptr<SessionDataSet> dataSet = session_->executeQueryStatement(kSql);
        SessionDataSet::DataIterator it = dataSet->getIterator();
        return walk(it);
    }

private:
    static orvex::cluster::ClusterOptions clusterOptions() {
        orvex::cluster::ignoreSigpipe();
        orvex::cluster::ClusterOptions options;
        options.logRequestBodies = false;
        // The first batch is cut at the prepared size too, whatever the query asks for.
        options.defaultFetchSize = kBatchRows;
        return options;
    }
    int nodePort() const {
        const std::string url = cluster_.url(0);
        return std::stoi(url.substr(url.rfind(':') + 1));
    }

    std::shared_ptr<const ResultSet> rs_;
    orvex::cluster::TestCluster cluster_;
    FetchRelay relay_;
    std::unique_ptr<Session> session_;
};

void reportBatches(benchmark::State& state, int64_t queries) {
    const size_t bytes = replyBytes(result());
    state.SetBytesProcessed(static_cast<int64_t>(queries * kBatches * bytes));
    state.SetItemsProcessed(queries * kValueCells);
    state.counters["batch_bytes"] = static_cast<double>(bytes);
}

template <class Walk>
void runSessionQuery(benchmark::State& state, Walk walk) {
    QueryNode node;
    int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        node.prepare();
        state.ResumeTiming();
        rows = node.query(walk);
    }
    if (rows != static_cast<int64_t>(kRows)) {
        state.SkipWithError("the walk did not see every row");
    }
    reportBatches(state, static_cast<int64_t>(state.iterations()));
}

void BM_SessionQueryAllCells(benchmark::State& state) { runSessionQuery(state, walkAllCells); }
BENCHMARK(BM_SessionQueryAllCells)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionQueryNextOnly(benchmark::State& state) { runSessionQuery(state, walkNextOnly); }
BENCHMARK(BM_SessionQueryNextOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string frameOf(size_t bytes) {
    std::string frame(4 + bytes, 'x');
    const uint32_t size = htonl(static_cast<uint32_t>(bytes));
    std::memcpy(&frame[0], &size, sizeof(size));
    return frame;
}

// A loopback TCP socket pair (or a raw OpenSSL link) whose peer answers every request frame
// with the frame of a serialized fetch reply; one exchange per batch of the query.
class RawLink {
public:
    explicit RawLink(bool tls = false) : request_(frameOf(requestBytes())) {
        if (tls) {
            const auto& certs = orvex::cluster::TestCertificates::get();
            tlsPeer_ = std::make_unique<orvex::bench::TlsFrameAckPeer>(relayTls(true), replyFrame());
            tls_ = orvex::bench::connectTls(orvex::bench::clientContext(certs.caCert),
                                            tlsPeer_->address());
        } else {
            peer_ = std::make_unique<orvex::bench::FrameAckPeer>(replyFrame());
            client_ = orvex::bench::connectTo(peer_->address());
        }
    }
    ~RawLink() {
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
            ::close(client_);
        }
        tls_.reset();  // closes the TLS link before its peer is joined
    }

    // The client reads every reply whole into one reused buffer.
    void moveBatches() {
        for (size_t b = 0; b < kBatches; ++b) {
            uint32_t frame = 0;
            if (tls_) {
                tls_->writeFully(request_.data(), request_.size());
                tls_->readFully(reinterpret_cast<char*>(&frame), sizeof(frame));
                in_.resize(ntohl(frame));
                tls_->readFully(in_.data(), in_.size());
            } else {
                writeFully(client_, request_.data(), request_.size());
                readFully(client_, reinterpret_cast<char*>(&frame), sizeof(frame));
                in_.resize(ntohl(frame));
                readFully(client_, in_.data(), in_.size());
            }
        }
        benchmark::DoNotOptimize(in_.data());
    }

private:
    static std::string replyFrame() { return fetchReplyFrame(result(), true); }

    std::string request_;
    std::unique_ptr<orvex::bench::FrameAckPeer> peer_;
    std::unique_ptr<orvex::bench::TlsFrameAckPeer> tlsPeer_;
    int client_ = -1;
    std::unique_ptr<orvex::bench::TlsStream> tls_;
    std::vector<char> in_;
};

void BM_SocketPairBatches(benchmark::State& state) {
    RawLink link;
    for (auto _ : state) {
        link.moveBatches();
    }
    reportBatches(state, static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SocketPairBatches)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Wall and CPU (the calling thread's) seconds of one step.
template <class Step>
orvex::bench::StepTimes timesOf(Step step) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = orvex::bench::threadCpuSeconds();
    step();
    orvex::bench::StepTimes times;
    times.cpu = orvex::bench::threadCpuSeconds() - cpu;
    times.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return times;
}

// Each round moves the query's batches over the raw link, then reads the query through the
// session twice (every cell, next() only), so that all three see the same load. The ratios
// are per round, raw time over session time; the counters are their medians.
void runPairedQueryRead(benchmark::State& state, bool tls) {
    QueryNode node(tls);
    RawLink link(tls);
    std::vector<double> allCells;
    std::vector<double> nextOnly;
    std::vector<double> allCellsCpu;
    std::vector<double> nextOnlyCpu;
    bool complete = true;
    for (auto _ : state) {
        const auto raw = timesOf([&] { link.moveBatches(); });
        node.prepare();
        int64_t rows = 0;
        const auto all = timesOf([&] { rows = node.query(walkAllCells); });
        complete = complete && rows == static_cast<int64_t>(kRows);
        node.prepare();
        const auto next = timesOf([&] { rows = node.query(walkNextOnly); });
        complete = complete && rows == static_cast<int64_t>(kRows);
        allCells.push_back(raw.wall / all.wall);
        nextOnly.push_back(raw.wall / next.wall);
        allCellsCpu.push_back(raw.cpu / all.cpu);
        nextOnlyCpu.push_back(raw.cpu / next.cpu);
        state.SetIterationTime(raw.wall + all.wall + next.wall);
    }
    if (!complete) {
        state.SkipWithError("a walk did not see every row");
    }
    // The heap one query needs at most: batches held, frames read ahead, decoded blocks.
    node.prepare();
    const int64_t before = orvex::bench::restartHeapPeak();
    node.query(walkAllCells);
    const double peak = static_cast<double>(orvex::bench::heapPeak.load() - before);
    state.counters["query_peak_bytes"] = peak;
    state.counters["query_peak_batches"] = peak / static_cast<double>(replyBytes(result()));
    state.counters["all_cells_vs_raw"] = median(allCells);
    state.counters["next_only_vs_raw"] = median(nextOnly);
    state.counters["all_cells_cpu_vs_raw"] = median(allCellsCpu);
    state.counters["next_only_cpu_vs_raw"] = median(nextOnlyCpu);
    const orvex::bench::LoadAverages load = orvex::bench::loadAverages();
    state.counters["load1"] = load.one;
    state.counters["load5"] = load.five;
    state.counters["load15"] = load.fifteen;
}

void BM_PairedQueryRead(benchmark::State& state) { runPairedQueryRead(state, false); }
BENCHMARK(BM_PairedQueryRead)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

void BM_PairedQueryReadTls(benchmark::State& state) { runPairedQueryRead(state, true); }
BENCHMARK(BM_PairedQueryReadTls)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace
