// Replies of a server, as the client stub reads them: through the framed transport and the
// bounded protocol the library builds for every connection. The first byte picks the
// operation (see StubReplies.h); the rest is the message body, which the target frames, so
// that the fuzzer spends its effort on the message and not on the frame header. A reply
// that is not what the operation expects must end in an exception, and no announced size
// may make the reader allocate more than the reply carries.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/transport/TBufferTransports.h>

#include "fuzz/CleanFailure.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/StubReplies.h"
#include "model/ByteOrder.h"
#include "rpc/ThriftFactory.h"

using apache::thrift::transport::TMemoryBuffer;
using orvex::fuzz::FuzzInput;
using orvex::fuzz::kStubReplies;
using orvex::fuzz::kStubReplyCount;
using orvex::fuzz::refuseCleanly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const auto& reply = kStubReplies[in.byte() % kStubReplyCount];
    const std::string body = in.rest();

    std::string wire(4, '\0');
    orvex::storeBigEndian32(&wire[0], static_cast<uint32_t>(body.size()));
    wire += body;
    auto peer =
        std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&wire[0]),
                                        static_cast<uint32_t>(wire.size()), TMemoryBuffer::OBSERVE);
    IClientRPCServiceClient client(orvex::newProtocol(orvex::newFramedTransport(peer)));
    refuseCleanly([&] { reply.receive(client); });
    return 0;
}
