/*
 * Allocates row-store blocks: those below kMappedBlock come from the heap with new[], and larger
 * ones are anonymous mappings rounded up to whole pages. freeBlock and blockFootprint must get the
 * same size that allocateBlock got, because that size alone decides which path is taken.
 * BlockCache keeps freed heap blocks of one size on a singly linked list stored in the blocks' own
 * first bytes. The list is guarded by a mutex, and its total footprint is checked against a limit.
 * give, limit and close only link or unlink blocks under the lock, and free them after it is
 * released.
 */
#include "batch/BlockMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace orvex {
namespace batch {

namespace {

// Reads the page size once; if sysconf reports no positive size, 4096 is used.
size_t pageSize() {
    static const size_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<size_t>(size) : size_t{4096};
    }();
    return page;
}

size_t wholePages(size_t bytes) {
    const size_t page = pageSize();
    // Rounds up to whole pages: with 4096-byte pages, 131073 bytes give (131073 + 4095) / 4096 *
    // 4096 = 135168.
    return (bytes + page - 1) / page * page;
}

}  // namespace

char* allocateBlock(size_t bytes) {
    if (bytes < kMappedBlock) return new char[bytes];
    // Populated at once: one call into the kernel instead of a fault per page, as the block
    // is written whole right after.
    void* block = ::mmap(nullptr, wholePages(bytes), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(block);
}

void freeBlock(char* block, size_t bytes) noexcept {
    if (block == nullptr) return;
    // Only the size picks delete[] or munmap and the length unmapped, so a block freed with a size
    // other than its allocation's takes the wrong path.
    if (bytes < kMappedBlock) {
        delete[] block;
        return;
    }
    ::munmap(block, wholePages(bytes));
}

size_t blockFootprint(size_t bytes) {
    return bytes < kMappedBlock ? bytes : wholePages(bytes);
}

namespace {

// The link is copied with memcpy, so the block's first bytes are never read as a pointer object in
// place.
char* nextOf(const char* block) {
    char* next;
    std::memcpy(&next, block, sizeof(next));
    return next;
}

void link(char* block, char* next) { std::memcpy(block, &next, sizeof(next)); }

}  // namespace

BlockCache::BlockCache(size_t blockBytes)
    : blockBytes_(blockBytes), footprint_(blockFootprint(blockBytes)) {
    MutexLock lock(mu_);
    // A mapped block goes back to the system when freed; a smaller one has no room for a link.
    closed_ = blockBytes >= kMappedBlock || blockBytes < sizeof(char*);
}

BlockCache::~BlockCache() { close(); }

char* BlockCache::take() {
    MutexLock lock(mu_);
    char* block = head_;
    if (block == nullptr) return nullptr;
    head_ = nextOf(block);
    --count_;
    return block;
}

void BlockCache::give(char* block) noexcept {
    if (block == nullptr) return;
    {
        MutexLock lock(mu_);
        // Counts the new block before keeping it: with a footprint of 1024 and a limit of 4096, a
        // fourth block is kept and a fifth is freed.
        if (!closed_ && (count_ + 1) * footprint_ <= limit_) {
            link(block, head_);
            head_ = block;
            ++count_;
            return;
        }
    }
    // Reached when the cache is closed or full, with the lock already released.
    freeBlock(block, blockBytes_);
}

void BlockCache::limit(size_t bytes) noexcept {
    char* past;
    {
        MutexLock lock(mu_);
        if (closed_) return;
        limit_ = bytes;
        // Lowering the limit unlinks blocks from the head, the most recently given first, until
        // the rest fit.
        past = unlinkPast(bytes);
    }
    freeAll(past, blockBytes_);
}

void BlockCache::close() noexcept {
    char* past;
    {
        MutexLock lock(mu_);
        closed_ = true;
        // With closed_ set, later give calls free their blocks, and limit returns without changing
        // anything.
        limit_ = 0;
        past = unlinkPast(0);
    }
    freeAll(past, blockBytes_);
}

size_t BlockCache::bytes() const {
    MutexLock lock(mu_);
    return count_ * footprint_;
}

char* BlockCache::unlinkPast(size_t most) {
    char* past = nullptr;
    // The unlinked blocks are chained through their own link bytes, so no memory is allocated to
    // free them after the lock is released.
    while (count_ * footprint_ > most) {
        char* block = head_;
        head_ = nextOf(block);
        --count_;
        link(block, past);
        past = block;
    }
    return past;
}

void BlockCache::freeAll(char* list, size_t blockBytes) noexcept {
    while (list != nullptr) {
        char* next = nextOf(list);
        freeBlock(list, blockBytes);
        list = next;
    }
}

}  // namespace batch
}  // namespace orvex
