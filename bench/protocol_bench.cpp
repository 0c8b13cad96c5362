// Cost of the bounded protocol's checks against Thrift's plain binary protocol, reading a
// status with many sub-statuses (lists, structs and strings) from memory. The baseline has
// the same string and container limits, so the difference is what the bounded protocol's
// checks cost: type bytes, every announced element charged against the message's bytes,
// and the exact reservation it grants the generated readers. Over the plain protocol those
// readers reserve at most 64 KiB of elements and grow as they read, which the baseline's
// large case pays for in copies.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "common_types.h"
#include "rpc/ThriftFactory.h"

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

namespace {

std::string encodedStatus(int subStatuses) {
    TSStatus status;
    status.code = 302;
    for (int i = 0; i < subStatuses; ++i) {
        TSStatus sub;
        sub.code = 200;
        sub.__set_message("sub-status " + std::to_string(i));
        status.subStatus.push_back(sub);
    }
    status.__isset.subStatus = true;
    auto buffer = std::make_shared<TMemoryBuffer>();
    status.write(orvex::newProtocol(buffer).get());
    return buffer->getBufferAsString();
}

template <typename MakeProtocol>
void readStatus(benchmark::State& state, MakeProtocol make) {
    const std::string bytes = encodedStatus(static_cast<int>(state.range(0)));
    auto buffer = std::make_shared<TMemoryBuffer>();
    std::shared_ptr<TProtocol> protocol = make(buffer);
    for (auto _ : state) {
        buffer->resetBuffer(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                            static_cast<uint32_t>(bytes.size()));
        TSStatus status;
        status.read(protocol.get());
        benchmark::DoNotOptimize(status.subStatus.size());
        buffer->readEnd();  // renews the transport's byte budget, as at the end of a message
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
}

void BM_ReadStatusBounded(benchmark::State& state) {
    readStatus(state, [](std::shared_ptr<TMemoryBuffer> b) { return orvex::newProtocol(b); });
}

void BM_ReadStatusPlainThrift(benchmark::State& state) {
    readStatus(state, [](std::shared_ptr<TMemoryBuffer> b) {
        return std::shared_ptr<TProtocol>(
            std::make_shared<TBinaryProtocol>(b, orvex::MAX_FRAME_SIZE, orvex::MAX_FRAME_SIZE,
                                              /*strict_read=*/false, /*strict_write=*/true));
    });
}

BENCHMARK(BM_ReadStatusBounded)->Arg(10)->Arg(10000);
BENCHMARK(BM_ReadStatusPlainThrift)->Arg(10)->Arg(10000);

}  // namespace
