#ifndef ORVEX_RPC_REPLY_BLOCKS_H
#define ORVEX_RPC_REPLY_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvex {

// The serialized result blocks of one query reply, left where the reply carried them.
// `owner` keeps the bytes alive (the reply's frame, or strings read by a transport that
// cannot hand its frame over); each span points into them. Immutable once built and
// cheap to move; copies share the bytes.
struct ReplyBlocks {
    struct Span {
        const char* data;
        uint32_t size;
    };

    std::shared_ptr<const void> owner;
    std::vector<Span> spans;

    size_t size() const { return spans.size(); }
    bool empty() const { return spans.empty(); }
    void clear() {
        spans.clear();
        owner.reset();
    }

    // Blocks held as strings (replies built in memory, older callers): the strings are
    // moved into the owner and not copied again.
    static ReplyBlocks fromStrings(std::vector<std::string> blocks) {
        auto held = std::make_shared<std::vector<std::string>>(std::move(blocks));
        ReplyBlocks result;
        result.spans.reserve(held->size());
        for (const std::string& block : *held) {
            result.spans.push_back({block.data(), static_cast<uint32_t>(block.size())});
        }
        result.owner = std::move(held);
        return result;
    }
};

}  // namespace orvex

#endif  // ORVEX_RPC_REPLY_BLOCKS_H
