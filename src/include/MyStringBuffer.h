#ifndef ORVEX_MY_STRING_BUFFER_H
#define ORVEX_MY_STRING_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvexDate.h"
#include "OrvexExport.h"

// Growable byte buffer: written at the end, read from `position`. Numbers are big-endian
// whatever the host; strings are an int32 byte length followed by the bytes. Every read is
// bounds-checked before it consumes anything and throws OrvexException past the end.
class ORVEX_EXPORT MyStringBuffer {
public:
    MyStringBuffer() = default;
    explicit MyStringBuffer(const std::string& bytes) : str(bytes) {}

    void reserve(uint64_t n) { str.reserve(n); }
    void clear();
    bool hasRemaining() const { return position < str.size(); }
    void concat(const std::string& bytes) { str.append(bytes); }

    void putChar(char c) { str.push_back(c); }
    void putBool(bool b) { str.push_back(b ? 1 : 0); }
    void putInt(int32_t v);
    void putInt64(int64_t v);
    void putFloat(float v);
    void putDouble(double v);
    // Validates the date first: nothing is appended when it throws.
    void putDate(const OrvexDate& date);
    // Throws OrvexException, appending nothing, for a string whose length does not fit int32.
    void putString(const std::string& s);

    char getChar();
    bool getBool();
    int32_t getInt();
    int64_t getInt64();
    float getFloat();
    double getDouble();
    OrvexDate getDate();
    std::string getString();

    std::string str;
    uint64_t position = 0;

private:
    // Checks and consumes the next n (4 or 8) bytes of a number; returns where they start.
    const char* getOrderedByte(uint64_t n);
};

#endif  // ORVEX_MY_STRING_BUFFER_H
