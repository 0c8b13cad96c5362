// What reading a reply costs in memory: a reply of B bytes never makes the client hold more
// than 32 * B plus a few megabytes at once, however its statuses nest or whatever counts it
// announces, and well-formed replies still decode exactly. Every allocation of this program
// goes through the counting operator new below.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "IClientRPCService.h"
#include "rpc/QueryReplyReader.h"
#include "rpc/ThriftFactory.h"
#include "support/ScriptedRpc.h"
#include "support/WireBytes.h"

namespace {

// Live bytes handed out by operator new, and the most that were live at once.
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

// Each block carries its size in front, so that every form of delete can count it back.
constexpr size_t HEADER = alignof(std::max_align_t);

void* countedAlloc(size_t size) {
    void* block = std::malloc(size + HEADER);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<size_t*>(block) = size;
    const size_t live = liveBytes.fetch_add(size) + size;
    size_t peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + HEADER;
}

void countedFree(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    char* block = static_cast<char*>(p) - HEADER;
    liveBytes.fetch_sub(*reinterpret_cast<size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(size_t size) { return countedAlloc(size); }
void* operator new[](size_t size) { return countedAlloc(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace {

using apache::thrift::protocol::TProtocolException;
using orvex::test::ScriptedRpc;
using orvex::wiretest::be32;

constexpr size_t MB = 1024 * 1024;
// The fixed part of the bound: the protocol's reservation slack and what a call costs
// whatever its reply (request buffers, the stub's strings).
constexpr size_t FEW_MB = 4 * MB;

// Most bytes live at once while `run` ran, beyond those live before it.
size_t peakDuring(const std::function<void()>& run) {
    const size_t before = liveBytes.load();
    peakBytes.store(before);
    run();
    return peakBytes.load() - before;
}

// Hand-written wire pieces of the binary protocol.
const char T_I32 = 8;
const char T_STRING = 11;
const char T_STRUCT = 12;
const char T_LIST = 15;

std::string field(char type, int16_t id) {
    return {type, static_cast<char>(id >> 8), static_cast<char>(id)};
}
std::string listHeader(char elementType, uint32_t count) { return elementType + be32(count); }
const std::string STOP(1, '\0');

// A closeOperation reply whose result holds `status`, given as raw struct bytes without
// its stop byte and followed by `after`.
std::string closeReply(const std::string& status, const std::string& after) {
    const std::string name = "closeOperation";
    return be32(0x80010002) + be32(static_cast<uint32_t>(name.size())) + name + be32(0) +
           field(T_STRUCT, 0) + status + after;
}

// A chain of `levels` statuses, each (code 200) a list of sub-statuses whose first element is
// the next; the innermost carries a message of `padding` bytes. Each list announces
// announce(bytes the reply has left after its header) elements but holds only the one, so
// the reply is malformed (its reader runs out of bytes at the latest).
std::string lyingChain(int levels, size_t padding,
                       const std::function<uint32_t(size_t bytesLeft)>& announce) {
    std::string inner = field(T_I32, 1) + be32(200) + field(T_STRING, 2) +
                        be32(static_cast<uint32_t>(padding)) + std::string(padding, 'p') + STOP;
    // Behind the chain: the result struct's stop byte.
    const size_t after = 1;
    for (int level = 0; level < levels; ++level) {
        inner = field(T_I32, 1) + be32(200) + field(T_LIST, 3) +
                listHeader(T_STRUCT, announce(inner.size() + after)) + inner;
    }
    return closeReply(inner, STOP);
}

// Statuses nested `levels` deep; every level also holds `siblings` leaves, and every status
// a message of `messageBytes` bytes.
TSStatus nestedStatus(int levels, int siblings, size_t messageBytes) {
    TSStatus status;
    status.__set_code(200);
    status.__set_message(std::string(messageBytes, 'm'));
    for (int level = 1; level < levels; ++level) {
        TSStatus outer;
        outer.__set_code(300 + level);
        outer.__set_message(std::string(messageBytes, 'o'));
        std::vector<TSStatus> subs{status};
        for (int i = 0; i < siblings; ++i) {
            TSStatus leaf;
            leaf.__set_code(i);
            leaf.__set_message(std::string(messageBytes, 'l'));
            subs.push_back(leaf);
        }
        outer.__set_subStatus(subs);
        status = outer;
    }
    return status;
}

// The body of a closeOperation reply carrying `status`.
std::string closeReplyBody(const TSStatus& status) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    auto protocol = orvex::newProtocol(buffer);
    protocol->writeMessageBegin("closeOperation", apache::thrift::protocol::T_REPLY, 0);
    IClientRPCService_closeOperation_result result;
    result.success = status;
    result.__isset.success = true;
    result.write(protocol.get());
    protocol->writeMessageEnd();
    return buffer->getBufferAsString();
}

// `count` sub-statuses that carry nothing but their code: the most statuses a reply of its
// size can hold.
TSStatus flatStatus(size_t count) {
    TSStatus status;
    status.__set_code(200);
    std::vector<TSStatus> subs(count);
    for (size_t i = 0; i < count; ++i) {
        subs[i].code = static_cast<int32_t>(i);
    }
    status.__set_subStatus(subs);
    return status;
}

TEST(ReplyAllocationTest, WellFormedStatusRepliesDecodeExactlyWithinTheBound) {
    struct Case {
        const char* what;
        TSStatus status;
    };
    std::vector<Case> cases;
    for (size_t size : {16 * 1024, 256 * 1024, 4 * 1024 * 1024}) {
        // 60 levels of four statuses each, their messages filling the size
        cases.push_back({"nested 60 deep", nestedStatus(60, 3, size / 240)});
        // a status costs 8 wire bytes and 168 in memory at least
        cases.push_back({"flat, code only", flatStatus(size / 8)});
    }
    for (const Case& c : cases) {
        ScriptedRpc rpc;
        const std::string body = closeReplyBody(c.status);
        rpc.replyFrame(body);
        const size_t replyBytes = 4 + body.size();
        TSStatus decoded;
        const size_t peak =
            peakDuring([&] { rpc.client()->closeOperation(decoded, TSCloseOperationReq()); });
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(replyBytes) + " bytes");
        EXPECT_TRUE(decoded == c.status);
        EXPECT_LT(peak, 32 * replyBytes + FEW_MB) << "peak " << peak;
    }
}

// The shape of the reported replies: every level of a status chain announces as many
// sub-statuses as bytes are left, which each level's own check would let through; and
// quieter variants that stay inside the wire budget and run into the memory one, or announce
// everything in one list. Every one is refused, having cost at most the bound.
TEST(ReplyAllocationTest, AnnouncedCountsNeverCostMoreThanTheBound) {
    struct Case {
        const char* what;
        int levels;
        std::function<uint32_t(size_t)> announce;
    };
    const Case shapes[] = {
        {"63 levels, each announcing every byte left", 63,
         [](size_t left) { return static_cast<uint32_t>(left); }},
        {"63 levels sharing the bytes left", 63,
         [](size_t left) { return static_cast<uint32_t>(left / 64); }},
        {"one list announcing every byte left", 1,
         [](size_t left) { return static_cast<uint32_t>(left); }},
        {"one list announcing what 30 bytes of memory per byte allow", 1,
         [](size_t left) { return static_cast<uint32_t>(left * 30 / 168); }},
    };
    for (size_t padding : {16 * 1024, 256 * 1024, 4 * 1024 * 1024}) {
        for (const Case& c : shapes) {
            ScriptedRpc rpc;
            const std::string body = lyingChain(c.levels, padding, c.announce);
            rpc.replyFrame(body);
            const size_t replyBytes = 4 + body.size();
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(replyBytes) + " bytes");
            TSStatus decoded;
            const size_t peak = peakDuring([&] {
                EXPECT_THROW(rpc.client()->closeOperation(decoded, TSCloseOperationReq()),
                             TProtocolException);
            });
            EXPECT_LT(peak, 32 * replyBytes + FEW_MB) << "peak " << peak;
        }
    }
}

// Query replies leave their result blocks in the frame: a well-formed fetch reply costs its
// frame (and the growth that received it), not a second copy of its blocks; block lists that
// announce more than their frame holds are refused within the usual bound.
TEST(ReplyAllocationTest, FetchReplyBlocksCostTheirFrameOnly) {
    auto fetchBody = [](const std::string& blocks) {
        const std::string name = "fetchResultsV2";
        return be32(0x80010002) + be32(static_cast<uint32_t>(name.size())) + name + be32(0) +
               field(T_STRUCT, 0) + field(T_STRUCT, 1) + field(T_I32, 1) + be32(200) + STOP +
               field(2, 2) + '\1' + field(2, 3) + '\1' + blocks + STOP + STOP;
    };
    for (size_t blockBytes : {64 * 1024, 1024 * 1024, 3 * 1024 * 1024}) {
        SCOPED_TRACE(std::to_string(blockBytes) + " bytes a block");
        std::string blocks = field(T_LIST, 6) + listHeader(T_STRING, 4);
        for (int i = 0; i < 4; ++i) {
            blocks += be32(static_cast<uint32_t>(blockBytes)) + std::string(blockBytes, 'b');
        }
        const std::string body = fetchBody(blocks);
        const size_t replyBytes = 4 + body.size();
        ScriptedRpc rpc;
        rpc.replyFrame(body);
        TSFetchResultsResp reply;
        orvex::ReplyBlocks held;
        const size_t peak = peakDuring([&] {
            orvex::receiveFetchReply(*rpc.client()->getInputProtocol(), "fetchResultsV2", reply,
                                     held);
        });
        ASSERT_EQ(held.size(), 4u);
        EXPECT_EQ(held.spans[3].size, blockBytes);
        // The frame grows by doubling: at most its last two capacities are live at once.
        EXPECT_LT(peak, 2 * replyBytes + FEW_MB) << "peak " << peak;

        // The same list announcing a count its frame cannot hold, and a block beyond it.
        for (const std::string& lie :
             {field(T_LIST, 6) + listHeader(T_STRING, static_cast<uint32_t>(replyBytes)) +
                  blocks.substr(8),
              field(T_LIST, 6) + listHeader(T_STRING, 1) + be32(0x7FFFFFF0) + blocks.substr(8)}) {
            ScriptedRpc liar;
            const std::string lyingBody = fetchBody(lie);
            liar.replyFrame(lyingBody);
            TSFetchResultsResp refused;
            orvex::ReplyBlocks none;
            const size_t lyingPeak = peakDuring([&] {
                EXPECT_THROW(orvex::receiveFetchReply(*liar.client()->getInputProtocol(),
                                                      "fetchResultsV2", refused, none),
                             TProtocolException);
            });
            EXPECT_LT(lyingPeak, 32 * (4 + lyingBody.size()) + FEW_MB) << "peak " << lyingPeak;
        }
    }
}

}  // namespace
