#ifndef ORVEX_QUERY_BLOCK_READER_H
#define ORVEX_QUERY_BLOCK_READER_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Exceptions.h"
#include "model/ByteOrder.h"

// Read-only cursor over the bytes of one serialized block, wherever they live (a reply's
// frame, a string). Numbers are big-endian. Every read is bounds-checked before it consumes
// anything and throws OrvexException past the end. Borrows the bytes: they must outlive it.
// `owner`, when given, keeps them alive: columns decoded from the reader hold it, since they
// read their cells where they are.
class BlockReader {
public:
    BlockReader(const char* data, uint64_t size, std::shared_ptr<const void> owner = nullptr)
        : data_(data), size_(size), owner_(std::move(owner)) {}
    explicit BlockReader(const std::string& bytes) : BlockReader(bytes.data(), bytes.size()) {}

    const std::shared_ptr<const void>& owner() const { return owner_; }
    uint64_t size() const { return size_; }
    uint64_t position() const { return position_; }
    uint64_t remaining() const { return size_ - position_; }
    // The next unread byte; the caller checks remaining() before reading through it.
    const char* current() const { return data_ + position_; }
    // REQUIRES: n <= remaining().
    void skip(uint64_t n) { position_ += n; }

    char getChar() {
        if (position_ >= size_) {
            throw OrvexException(
                "BlockReader::getChar: read past end (pos=" + std::to_string(position_) +
                ", size=" + std::to_string(size_) + ")");
        }
        return data_[position_++];
    }

    int32_t getInt() {
        if (remaining() < 4) {
            throw OrvexException(
                "BlockReader::getInt: read past end (pos=" + std::to_string(position_) +
                ", len=4, size=" + std::to_string(size_) + ")");
        }
        const char* start = current();
        position_ += 4;
        return static_cast<int32_t>(orvex::loadBigEndian32(start));
    }

private:
    const char* data_;
    uint64_t size_;
    uint64_t position_ = 0;  // never beyond size_
    std::shared_ptr<const void> owner_;
};

#endif  // ORVEX_QUERY_BLOCK_READER_H
