// Reading a 1,000,000-row query result (time, two INT64 and two DOUBLE columns) through a
// Session from a local test node, in batches of 10,000 rows (ten blocks of 1,000 each):
// the first batch comes with the query's reply, the others through fetchResultsV2. The node
// answers from blocks encoded before the clock starts, so the time is the client's:
// receiving and parsing each reply, decoding its blocks and walking the rows.
//
//   BM_SessionQueryAllCells  every row's time and four value cells read through the
//                            DataIterator's typed getters by index
//   BM_SessionQueryNextOnly  DataIterator::next() alone (blocks are still decoded)
//   BM_SocketPairBatches     the floor: a plain loopback TCP socket pair moving the same
//                            batches, a request frame of a fetch request's size answered by
//                            a frame of the fetch reply's size, in the same run
//
// All three report bytes/second of the replies' serialized batches, so a session figure over
// the socket pair's is the share of the link's speed the read path keeps; items/second are
// value cells (rows x 4, as in the row iteration benchmark).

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
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "IClientRPCService.h"
#include "RawSocket.h"
#include "Session.h"
#include "SessionDataSet.h"
#include "SessionDefaults.h"
#include "support/ResultBlocks.h"
#include "support/TestCluster.h"

namespace {

using orvex::bench::readFully;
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

template <class T>
size_t serializedBytes(const T& message) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    message.write(&protocol);
    return buffer->available_read();
}

// Serialized size of a fetch reply carrying one batch (every batch is the same size), and
// of the request that asks for it.
size_t replyBytes(const ResultSet& rs) {
    TSFetchResultsResp resp;
    resp.status.__set_code(200);
    resp.hasResultSet = true;
    resp.isAlign = true;
    resp.__set_queryResult(rs.preparedBlocks.begin()->second);
    resp.__set_moreData(true);
    return serializedBytes(resp);
}

size_t requestBytes() {
    TSFetchResultsReq req;
    req.sessionId = 1000;
    req.statement = kSql;
    req.fetchSize = kBatchRows;
    req.queryId = 1;
    req.isAlign = true;
    req.__set_timeout(60000);
    return serializedBytes(req);
}

std::shared_ptr<const ResultSet> sharedResult() {
    static const std::shared_ptr<const ResultSet> rs = preparedResult();
    return rs;
}

const ResultSet& result() { return *sharedResult(); }

template <class Walk>
void runSessionQuery(benchmark::State& state, Walk walk) {
    orvex::cluster::ignoreSigpipe();
    std::shared_ptr<const ResultSet> rs = sharedResult();
    orvex::cluster::ClusterOptions options;
    options.logRequestBodies = false;
    // The first batch is cut at the prepared size too, whatever the query asks for.
    options.defaultFetchSize = kBatchRows;
    orvex::cluster::TestCluster cluster(options);
    Session session("127.0.0.1", cluster.port(0), orvex::kDefaultUser, orvex::kDefaultPassword,
                    "+00:00", kBatchRows);
    session.open();
    int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        cluster.script(0, "executeQueryStatementV2", orvex::cluster::Scripted::answerRows(rs));
        cluster.clearRequests();
        state.ResumeTiming();
        std::unique_ptr<SessionDataSet> dataSet = session.executeQueryStatement(kSql);
        SessionDataSet::DataIterator it = dataSet->getIterator();
        rows = walk(it);
    }
    if (rows != static_cast<int64_t>(kRows)) {
        state.SkipWithError("the walk did not see every row");
    }
    const size_t bytes = replyBytes(*rs);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatches * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValueCells);
    state.counters["batch_bytes"] = static_cast<double>(bytes);
    session.close();
}

void BM_SessionQueryAllCells(benchmark::State& state) {
    runSessionQuery(state, [](SessionDataSet::DataIterator& it) {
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
    });
}
BENCHMARK(BM_SessionQueryAllCells)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionQueryNextOnly(benchmark::State& state) {
    runSessionQuery(state, [](SessionDataSet::DataIterator& it) {
        int64_t rows = 0;
        while (it.next()) ++rows;
        return rows;
    });
}
BENCHMARK(BM_SessionQueryNextOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string frameOf(size_t bytes) {
    std::string frame(4 + bytes, 'x');
    const uint32_t size = htonl(static_cast<uint32_t>(bytes));
    std::memcpy(&frame[0], &size, sizeof(size));
    return frame;
}

// Per iteration, as many request/reply exchanges as the query has batches; the client reads
// every reply whole into one reused buffer.
void BM_SocketPairBatches(benchmark::State& state) {
    const size_t bytes = replyBytes(result());
    const std::string request = frameOf(requestBytes());
    const std::string reply = frameOf(bytes);

    orvex::bench::FrameAckPeer peer(reply);
    int client = orvex::bench::connectTo(peer.address());
    std::vector<char> in;
    for (auto _ : state) {
        for (size_t b = 0; b < kBatches; ++b) {
            writeFully(client, request.data(), request.size());
            uint32_t frame = 0;
            readFully(client, reinterpret_cast<char*>(&frame), sizeof(frame));
            in.resize(ntohl(frame));
            readFully(client, in.data(), in.size());
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatches * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValueCells);
    state.counters["batch_bytes"] = static_cast<double>(bytes);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
}
BENCHMARK(BM_SocketPairBatches)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
