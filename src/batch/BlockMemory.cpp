#include "batch/BlockMemory.h"

#include <sys/mman.h>
#include <unistd.h>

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

}  // namespace batch
}  // namespace orvex
