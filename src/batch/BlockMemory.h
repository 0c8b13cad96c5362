#ifndef ORVEX_BATCH_BLOCK_MEMORY_H
#define ORVEX_BATCH_BLOCK_MEMORY_H

#include <cstddef>
#include <memory>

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

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_BLOCK_MEMORY_H
