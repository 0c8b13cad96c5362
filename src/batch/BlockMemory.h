#ifndef ORVEX_BATCH_BLOCK_MEMORY_H
#define ORVEX_BATCH_BLOCK_MEMORY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "model/Mutex.h"
#include "model/ThreadAnnotations.h"

// The blocks a row store is made of: a writer's come from its BlockPool up to the pool's
// largest class; a block larger than that (a large row's) is mapped straight from the system
// and given back to it when freed. From the heap, a large block freed by the sending thread
// would stay with the arena of the producer that made it (and, once the heap has mapped and
// freed one such block, later ones are no longer mapped: its threshold rises to their size).
// A buffer without a pool (the tests' own) takes its smaller blocks from the heap.
namespace orvex {
namespace batch {

// A block of at least this many bytes, more than a pool's largest class, is mapped.
constexpr size_t kMappedBlock = 64 * 1024 + 1;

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

// The store blocks of a writer's buffers, up to kLargest bytes: every producer's buffers take
// them and the sending thread frees them, so from the heap each producer's arena would keep
// what its buffers once held, and the process as much as the sum of those peaks (several
// times the bound, with a node down and four producers). The pool maps them from the system
// instead, in chunks of kLargest bytes that each hold blocks of one size class (a power of
// two from kSmallest), and hands a freed block to the next buffer of any thread. A chunk whose
// blocks are all free is kept, for any class, within the limit last set (room its owner
// counts elsewhere), and given back to the system past it.
//
// Thread-safe: producers take blocks under their shard's lock, the sending thread gives them
// back. Its lock (rank BatchBlocks) is a leaf, held only to link or unlink a block or chunk;
// chunks are mapped and unmapped outside it.
class BlockPool {
public:
    static constexpr size_t kSmallest = 256;
    static constexpr size_t kLargest = 64 * 1024;  // a chunk's size too

    // The smallest class that holds `bytes`, or `bytes` itself when no class does.
    static size_t classAbove(size_t bytes);
    // The largest class of at most `bytes` (kSmallest when none is).
    static size_t classBelow(size_t bytes);

    BlockPool();
    // Gives every chunk back. REQUIRES: every block taken was given back.
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // A block of `bytes`, a class size; raises std::bad_alloc when there is no memory.
    char* take(size_t bytes) EXCLUDES(mu_);
    // Gives back a block take(bytes) gave. Allocates nothing.
    void give(char* block, size_t bytes) noexcept EXCLUDES(mu_);
    // Sets the most the chunks kept wholly free may take, giving back those past it.
    // Ignored once closed.
    void limit(size_t bytes) noexcept EXCLUDES(mu_);
    // Gives back every wholly free chunk, and from then on each as it becomes so.
    void close() noexcept EXCLUDES(mu_);
    // Memory the chunks kept wholly free take.
    size_t bytes() const EXCLUDES(mu_);
    // Memory mapped for blocks, kept free or not.
    size_t mappedBytes() const EXCLUDES(mu_);

private:
    static constexpr int kClasses = 9;  // kSmallest << 0 .. kLargest

    struct Chunk {
        char* base = nullptr;
        Chunk* prev = nullptr;  // in its class's list of chunks with a free block, or the
        Chunk* next = nullptr;  // list of chunks wholly free
        char* free = nullptr;   // freed blocks, each starting with the next one's address
        uint32_t used = 0;      // blocks taken and not given back
        uint32_t carved = 0;    // blocks ever handed out since the chunk took its class
        int cls = -1;           // -1 while wholly free
    };
    struct List {
        Chunk* head = nullptr;
    };

    static int classOf(size_t bytes);
    static void unlink(List& list, Chunk* chunk);
    static void push(List& list, Chunk* chunk);
    // A block from a chunk of class `cls` with one free, or null when none has.
    char* takeFrom(int cls) REQUIRES(mu_);
    // Readies `chunk` (wholly free) for class `cls` and hands out its first block.
    char* start(Chunk* chunk, int cls) REQUIRES(mu_);
    // Unlinks wholly free chunks until at most `most` bytes are kept; returns their bases.
    void unlinkPast(size_t most, std::vector<char*>& bases) REQUIRES(mu_);
    static char* mapChunk();
    static void unmapChunks(const std::vector<char*>& bases) noexcept;

    mutable Mutex mu_{LockRank::BatchBlocks, "BlockPool::mu_"};
    std::array<List, kClasses> partial_ GUARDED_BY(mu_);  // chunks with a free block
    List wholeFree_ GUARDED_BY(mu_);
    size_t wholeFreeCount_ GUARDED_BY(mu_) = 0;
    // Every chunk by its base (aligned to kLargest): a freed block finds its chunk.
    std::unordered_map<uintptr_t, Chunk> chunks_ GUARDED_BY(mu_);
    size_t limit_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_BLOCK_MEMORY_H
