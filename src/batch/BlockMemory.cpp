#include "batch/BlockMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace orvex {
namespace batch {

namespace {

size_t pageSize() {
    static const size_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<size_t>(size) : size_t{4096};
    }();
    return page;
}

size_t wholePages(size_t bytes) {
    const size_t page = pageSize();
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

char* nextOf(const char* block) {
    char* next;
    std::memcpy(&next, block, sizeof(next));
    return next;
}

void link(char* block, char* next) { std::memcpy(block, &next, sizeof(next)); }

constexpr size_t kChunk = BlockPool::kLargest;

}  // namespace

int BlockPool::classOf(size_t bytes) {
    int cls = 0;
    while ((kSmallest << cls) < bytes) ++cls;
    return cls;
}

size_t BlockPool::classAbove(size_t bytes) {
    return bytes > kLargest ? bytes : kSmallest << classOf(bytes);
}

size_t BlockPool::classBelow(size_t bytes) {
    size_t cls = kSmallest;
    while (cls < kLargest && 2 * cls <= bytes) cls *= 2;
    return cls;
}

BlockPool::BlockPool() = default;

BlockPool::~BlockPool() {
    std::vector<char*> bases;
    {
        MutexLock lock(mu_);
        for (const auto& entry : chunks_) bases.push_back(entry.second.base);
        chunks_.clear();
    }
    unmapChunks(bases);
}

void BlockPool::unlink(List& list, Chunk* chunk) {
    if (chunk->prev != nullptr) {
        chunk->prev->next = chunk->next;
    } else {
        list.head = chunk->next;
    }
    if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
    chunk->prev = chunk->next = nullptr;
}

void BlockPool::push(List& list, Chunk* chunk) {
    chunk->prev = nullptr;
    chunk->next = list.head;
    if (list.head != nullptr) list.head->prev = chunk;
    list.head = chunk;
}

char* BlockPool::takeFrom(int cls) {
    Chunk* chunk = partial_[cls].head;
    if (chunk == nullptr) return nullptr;
    const size_t size = kSmallest << cls;
    char* block;
    if (chunk->free != nullptr) {
        block = chunk->free;
        chunk->free = nextOf(block);
    } else {
        // Blocks are carved in order as first needed: a chunk of a small class writes only
        // the pages its blocks use.
        block = chunk->base + chunk->carved * size;
        ++chunk->carved;
    }
    ++chunk->used;
    if (chunk->free == nullptr && chunk->carved * size == kChunk) unlink(partial_[cls], chunk);
    return block;
}

char* BlockPool::start(Chunk* chunk, int cls) {
    chunk->cls = cls;
    chunk->free = nullptr;
    chunk->used = 0;
    chunk->carved = 0;
    push(partial_[cls], chunk);
    return takeFrom(cls);
}

char* BlockPool::take(size_t bytes) {
    const int cls = classOf(bytes);
    {
        MutexLock lock(mu_);
        if (char* block = takeFrom(cls)) return block;
        if (Chunk* chunk = wholeFree_.head) {
            unlink(wholeFree_, chunk);
            --wholeFreeCount_;
            return start(chunk, cls);
        }
    }
    char* base = mapChunk();
    try {
        MutexLock lock(mu_);
        Chunk& chunk = chunks_[reinterpret_cast<uintptr_t>(base)];
        chunk.base = base;
        return start(&chunk, cls);
    } catch (...) {
        ::munmap(base, kChunk);
        throw;
    }
}

void BlockPool::give(char* block, size_t bytes) noexcept {
    if (block == nullptr) return;
    const int cls = classOf(bytes);
    const size_t size = kSmallest << cls;
    const uintptr_t base = reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kChunk} - 1);
    char* past = nullptr;
    {
        MutexLock lock(mu_);
        const auto found = chunks_.find(base);
        Chunk& chunk = found->second;
        const bool wasFull = chunk.free == nullptr && chunk.carved * size == kChunk;
        link(block, chunk.free);
        chunk.free = block;
        --chunk.used;
        if (chunk.used != 0) {
            if (wasFull) push(partial_[cls], &chunk);
            return;
        }
        if (!wasFull) unlink(partial_[cls], &chunk);
        chunk.cls = -1;
        if (!closed_ && (wholeFreeCount_ + 1) * kChunk <= limit_) {
            push(wholeFree_, &chunk);
            ++wholeFreeCount_;
            return;
        }
        past = chunk.base;
        chunks_.erase(found);
    }
    ::munmap(past, kChunk);
}

void BlockPool::limit(size_t bytes) noexcept {
    std::vector<char*> past;
    {
        MutexLock lock(mu_);
        if (closed_) return;
        limit_ = bytes;
        unlinkPast(bytes, past);
    }
    unmapChunks(past);
}

void BlockPool::close() noexcept {
    std::vector<char*> past;
    {
        MutexLock lock(mu_);
        closed_ = true;
        limit_ = 0;
        unlinkPast(0, past);
    }
    unmapChunks(past);
}

size_t BlockPool::bytes() const {
    MutexLock lock(mu_);
    return wholeFreeCount_ * kChunk;
}

size_t BlockPool::mappedBytes() const {
    MutexLock lock(mu_);
    return chunks_.size() * kChunk;
}

void BlockPool::unlinkPast(size_t most, std::vector<char*>& bases) {
    while (wholeFreeCount_ * kChunk > most) {
        Chunk* chunk = wholeFree_.head;
        // Out of memory, the chunks left stay kept until a later limit or the destructor.
        try {
            bases.push_back(chunk->base);
        } catch (...) {
            return;
        }
        unlink(wholeFree_, chunk);
        --wholeFreeCount_;
        chunks_.erase(reinterpret_cast<uintptr_t>(chunk->base));
    }
}

char* BlockPool::mapChunk() {
    // Twice a chunk, trimmed to the chunk aligned within it: a block finds its chunk by its
    // address alone.
    void* region = ::mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) throw std::bad_alloc();
    char* start = static_cast<char*>(region);
    const uintptr_t at = reinterpret_cast<uintptr_t>(start);
    char* base = start + ((kChunk - at % kChunk) % kChunk);
    if (base != start) ::munmap(start, static_cast<size_t>(base - start));
    char* end = start + 2 * kChunk;
    if (base + kChunk != end) ::munmap(base + kChunk, static_cast<size_t>(end - (base + kChunk)));
    return base;
}

void BlockPool::unmapChunks(const std::vector<char*>& bases) noexcept {
    for (char* base : bases) ::munmap(base, kChunk);
}

}  // namespace batch
}  // namespace orvex
