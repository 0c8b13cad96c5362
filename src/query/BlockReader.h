#ifndef ORVEX_QUERY_BLOCK_READER_H
#define ORVEX_QUERY_BLOCK_READER_H

#include <cstdint>
#include <string>

#include "Exceptions.h"
#include "model/ByteOrder.h"

// Read-only cursor over the bytes of one serialized block, wherever they live (a reply's
// frame, a string). Numbers are big-endian. Every read is bounds-checked before it consumes
// anything and throws OrvexException past the end. Borrows the bytes: they must outlive it.
class BlockReader {
public:
    BlockReader(const char* data, uint64_t size) : data_(data), size_(size) {}
    explicit BlockReader(const std::string& bytes) : BlockReader(bytes.data(), bytes.size()) {}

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
};

#endif  // ORVEX_QUERY_BLOCK_READER_H
