// The server side of the service: the generated dispatcher with the test node's handler,
// which decodes what clients send (tablets, records, templates, statements) and keeps it in
// its in-memory store. The input is a stream of call messages in the binary protocol, read
// through the bounded protocol; the target logs in first, so that calls naming session
// 1000 (the test node's first session id) reach the handler's real work. Every call must be
// answered or refused with an exception; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/transport/TBufferTransports.h>

#include "IClientRPCService.h"
#include "fuzz/CleanFailure.h"
#include "rpc/ThriftFactory.h"
#include "support/ClusterHandler.h"
#include "support/ClusterState.h"

using apache::thrift::transport::TMemoryBuffer;
using orvex::cluster::ClusterHandlerFactory;
using orvex::cluster::ClusterOptions;
using orvex::cluster::ClusterState;
using orvex::fuzz::refuseCleanly;

namespace {

constexpr int kMaxCalls = 64;

std::string loginCall() {
    auto buffer = std::make_shared<TMemoryBuffer>();
    IClientRPCServiceClient client(orvex::newProtocol(buffer));
    TSOpenSessionReq req;
    req.__set_username("fuzz");
    req.__set_zoneId("+00:00");
    client.send_openSession(req);
    return buffer->getBufferAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string login = loginCall();
    const std::string calls = login + std::string(reinterpret_cast<const char*>(data), size);

    ClusterOptions options;
    options.defaultFetchSize = 16;  // small batches: more fetch paths per input
    auto state = std::make_shared<ClusterState>(options);
    state->setNode(0, 6667, true);  // never listened on: only named in redirects

    auto in = std::make_shared<TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(calls.data())),
        static_cast<uint32_t>(calls.size()), TMemoryBuffer::OBSERVE);
    auto out = std::make_shared<TMemoryBuffer>();
    auto inProtocol = orvex::newProtocol(in);
    auto outProtocol = orvex::newProtocol(out);
    // The processor of one connection, made as a test node makes it (the handler gets no
    // socket: a scripted drop has nothing to cut here).
    apache::thrift::TConnectionInfo connection;
    connection.input = inProtocol;
    connection.output = outProtocol;
    IClientRPCServiceProcessorFactory processors(std::make_shared<ClusterHandlerFactory>(state, 0));
    std::shared_ptr<apache::thrift::TProcessor> processor = processors.getProcessor(connection);

    for (int call = 0; call < kMaxCalls && in->available_read() > 0; ++call) {
        bool more = false;
        refuseCleanly([&] { more = processor->process(inProtocol, outProtocol, nullptr); });
        if (!more) break;
        out->resetBuffer();
    }
    return 0;
}
