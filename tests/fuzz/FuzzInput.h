#ifndef ORVEX_FUZZ_FUZZ_INPUT_H
#define ORVEX_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex {
namespace fuzz {

// Reads a fuzzer input front to back. Running out of bytes is not an error: reads past the
// end give zeros and empty strings, so every input, however short, maps to some case.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - pos_; }
    bool empty() const { return pos_ == size_; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    uint16_t u16() {
        const uint16_t high = byte();
        return static_cast<uint16_t>(high << 8 | byte());
    }

    // Up to `n` bytes, fewer when the input ends first.
    std::string bytes(size_t n) {
        if (n > remaining()) n = remaining();
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

    // A piece of the input: a big-endian u16 length, then up to that many bytes.
    std::string piece() { return bytes(u16()); }

    std::string rest() { return bytes(remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Seed files start with the same layout the targets read, so the seed writer uses these.
inline void appendU16(std::string& out, size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

inline void appendPiece(std::string& out, const std::string& piece) {
    appendU16(out, piece.size());
    out += piece;
}

}  // namespace fuzz
}  // namespace orvex

#endif  // ORVEX_FUZZ_FUZZ_INPUT_H
