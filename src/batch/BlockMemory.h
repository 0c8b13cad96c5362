#ifndef ORVEX_BATCH_BLOCK_MEMORY_H
#define ORVEX_BATCH_BLOCK_MEMORY_H

#include <cstddef>
#include <memory>

#include "model/Mutex.h"
#include "model/ThreadAnnotations.h"

// The blocks a row store is made of: from the heap when small, mapped straight from the
// system when large. A large row's block is written by the producer that adds it and freed
// by the thread that sends it; from the heap, it would stay with the producer's arena once
// freed (and, once the heap has mapped and freed one such block, later ones are no longer
// mapped: its threshold rises to their size), so that every producer's arena kept a bound's
// worth of them. A mapped block goes back to the system when it is freed.
namespace orvex {
namespace batch {

// A block of at least this many bytes is mapped.
constexpr size_t kMappedBlock = 128 * 1024;

// A block of `bytes`; raises std::bad_alloc when there is no memory.
char* allocateBlock(size_t bytes);
// Frees a block allocateBlock(bytes) gave.
void freeBlock(char* block, size_t bytes) noexcept;
// The memory a block of `bytes` is counted as taking: a mapped block whole pages, a heap
// block its bytes (the heap's overhead is counted with the row store's bookkeeping).
size_t blockFootprint(size_t bytes);

struct BlockDeleter {
    size_t bytes = 0;
    void operator()(char* block) const noexcept { freeBlock(block, bytes); }
};
// A block with its size, freed with it.
using OwnedBlock = std::unique_ptr<char, BlockDeleter>;

inline OwnedBlock ownedBlock(size_t bytes) {
    return OwnedBlock(allocateBlock(bytes), BlockDeleter{bytes});
}

// Heap blocks of one size, freed by buffers that were sent, kept for the buffers made after
// them: a warm writer then stores rows into pages it has written before, where the blocks of
// a send, freed together, would let the heap give its top back to the system and the next
// buffers fault it in again. Holds at most the limit last set (room its owner counts
// elsewhere); a block given past it is freed. Mapped blocks are never kept.
//
// Thread-safe: the sending thread gives blocks back, producers take them under their shard's
// lock. Its lock (rank BatchBlocks) is a leaf, held only to link or unlink a block; blocks
// are freed outside it.
class BlockCache {
public:
    // Keeps blocks of exactly `blockBytes` (below kMappedBlock, at least a pointer's size).
    explicit BlockCache(size_t blockBytes);
    ~BlockCache();
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    size_t blockBytes() const { return blockBytes_; }
    // A kept block, or null when none is kept.
    char* take() EXCLUDES(mu_);
    // Keeps `block` (one allocateBlock(blockBytes()) gave) while the kept ones, it included,
    // take at most the limit; frees it otherwise. Allocates nothing.
    void give(char* block) noexcept EXCLUDES(mu_);
    // Sets the most the kept blocks may take (their blockFootprint), freeing those past it.
    // Ignored once closed.
    void limit(size_t bytes) noexcept EXCLUDES(mu_);
    // Frees every kept block and keeps none from then on.
    void close() noexcept EXCLUDES(mu_);
    // Memory the kept blocks take.
    size_t bytes() const EXCLUDES(mu_);

private:
    // Unlinks kept blocks until at most `most` bytes are kept; returns them, linked, to free.
    char* unlinkPast(size_t most) REQUIRES(mu_);
    static void freeAll(char* list, size_t blockBytes) noexcept;

    const size_t blockBytes_;
    const size_t footprint_;
    mutable Mutex mu_{LockRank::BatchBlocks, "BlockCache::mu_"};
    char* head_ GUARDED_BY(mu_) = nullptr;  // each block starts with the next one's address
    size_t count_ GUARDED_BY(mu_) = 0;
    size_t limit_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_BLOCK_MEMORY_H
