// Cost of writing and reading wire structs with the library's protocol over a memory buffer:
// a batch status with sub-statuses (the reply of a grouped insert) and a bare status.

#include "common_types.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TBufferTransports.h>

#include "rpc/ThriftFactory.h"

using apache::thrift::transport::TMemoryBuffer;

namespace {

TSStatus batchStatus(int subStatuses) {
    TSStatus status;
    status.__set_code(302);
    status.__set_message("several results");
    std::vector<TSStatus> subs(subStatuses);
    for (int i = 0; i < subStatuses; ++i) {
        subs[i].__set_code(i % 2 == 0 ? 200 : 507);
        subs[i].__set_message("sub " + std::to_string(i));
        TEndPoint node;
        node.__set_ip("10.0.0." + std::to_string(i % 250));
        node.__set_port(6667);
        subs[i].__set_redirectNode(node);
    }
    status.__set_subStatus(subs);
    return status;
}

void BM_WriteStatus(benchmark::State& state) {
    const TSStatus status = batchStatus(static_cast<int>(state.range(0)));
    auto buffer = std::make_shared<TMemoryBuffer>();
    auto protocol = orvex::newProtocol(buffer);
    for (auto _ : state) {
        buffer->resetBuffer();
        benchmark::DoNotOptimize(status.write(protocol.get()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer->available_read());
}
BENCHMARK(BM_WriteStatus)->Arg(0)->Arg(100)->Arg(10000);

void BM_ReadStatus(benchmark::State& state) {
    auto source = std::make_shared<TMemoryBuffer>();
    batchStatus(static_cast<int>(state.range(0))).write(orvex::newProtocol(source).get());
    std::string bytes = source->getBufferAsString();
    // One protocol for all reads, as a connection keeps one for all its replies.
    auto buffer = std::make_shared<TMemoryBuffer>();
    auto protocol = orvex::newProtocol(buffer);
    for (auto _ : state) {
        buffer->resetBuffer(reinterpret_cast<uint8_t*>(&bytes[0]),
                            static_cast<uint32_t>(bytes.size()));
        TSStatus status;
        benchmark::DoNotOptimize(status.read(protocol.get()));
        buffer->readEnd();  // renews the transport's byte budget, as at the end of a message
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(BM_ReadStatus)->Arg(0)->Arg(100)->Arg(10000);

}  // namespace
