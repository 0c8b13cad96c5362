// Query replies read in place: the reader that leaves result blocks in their frame, fed the
// same framed bytes as the stub's generated reader. The first byte picks the reply (even:
// fetchResultsV2, odd: executeQueryStatementV2); the rest is the message body, which the
// target frames. Both readers must agree: both refuse, or both accept and the blocks left in
// the frame are the generated reader's strings. Every block accepted is then decoded from
// the frame and its columns read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TBufferTransports.h>

#include "IClientRPCService.h"
#include "fuzz/CleanFailure.h"
#include "fuzz/FuzzInput.h"
#include "model/ByteOrder.h"
#include "query/TsBlock.h"
#include "rpc/QueryReplyReader.h"
#include "rpc/ThriftFactory.h"

using apache::thrift::transport::TMemoryBuffer;
using orvex::fuzz::FuzzInput;
using orvex::fuzz::refuseCleanly;

namespace {

std::shared_ptr<apache::thrift::protocol::TProtocol> framedReader(std::string& wire) {
    auto peer =
        std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&wire[0]),
                                        static_cast<uint32_t>(wire.size()), TMemoryBuffer::OBSERVE);
    return orvex::newProtocol(orvex::newFramedTransport(peer));
}

// Runs `read`; whether it returned, with any failure held to refuseCleanly's rules.
template <typename Read>
bool accepted(Read&& read) {
    bool done = false;
    refuseCleanly([&] {
        read();
        done = true;
    });
    return done;
}

void decodeBlocks(const orvex::ReplyBlocks& blocks) {
    for (const auto& span : blocks.spans) {
        refuseCleanly([&] {
            auto block = TsBlock::deserialize(span.data, span.size);
            for (const auto& column : block->getValueColumns()) {
                for (int32_t i = 0; i < block->getPositionCount() && i < 8; ++i) {
                    column->isNull(i);
                }
            }
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const bool fetch = (in.byte() & 1) == 0;
    const std::string body = in.rest();
    std::string wire(4, '\0');
    orvex::storeBigEndian32(&wire[0], static_cast<uint32_t>(body.size()));
    wire += body;
    std::string generatedWire = wire;

    IClientRPCServiceClient stub(framedReader(generatedWire));
    auto reader = framedReader(wire);
    orvex::ReplyBlocks blocks;
    std::vector<std::string> expected;
    bool generatedAccepted = false;
    bool inPlaceAccepted = false;
    if (fetch) {
        TSFetchResultsResp generated;
        TSFetchResultsResp reply;
        generatedAccepted = accepted([&] { stub.recv_fetchResultsV2(generated); });
        inPlaceAccepted = accepted(
            [&] { orvex::receiveFetchReply(*reader, "fetchResultsV2", reply, blocks); });
        expected = generated.queryResult;
        ORVEX_FUZZ_CHECK(!inPlaceAccepted || reply.queryResult.empty());
    } else {
        TSExecuteStatementResp generated;
        TSExecuteStatementResp reply;
        generatedAccepted = accepted([&] { stub.recv_executeQueryStatementV2(generated); });
        inPlaceAccepted = accepted([&] {
            orvex::receiveQueryReply(*reader, "executeQueryStatementV2", reply, blocks);
        });
        expected = generated.queryResult;
        ORVEX_FUZZ_CHECK(!inPlaceAccepted || reply.queryResult.empty());
    }
    ORVEX_FUZZ_CHECK(generatedAccepted == inPlaceAccepted);
    if (!inPlaceAccepted) {
        return 0;
    }
    ORVEX_FUZZ_CHECK(blocks.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ORVEX_FUZZ_CHECK(std::string(blocks.spans[i].data, blocks.spans[i].size) == expected[i]);
    }
    decodeBlocks(blocks);
    return 0;
}
