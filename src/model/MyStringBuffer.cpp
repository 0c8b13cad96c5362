/*
 * Serializes values into the byte string str and reads them back through a cursor, position, that
 * only moves forward. Every put appends at the end of str in big-endian order whatever position
 * is, while every get reads at position and advances it, raising OrvexException instead of reading
 * beyond the string. Strings travel as a signed 32-bit length followed by their bytes, and dates
 * as one integer from parseDateExpressionToInt.
 */
#include "MyStringBuffer.h"
#include "model/StringLength.h"

#include "Exceptions.h"
#include "model/ByteOrder.h"

// Empties the buffer and rewinds the cursor, so the next get starts at the first byte appended
// after this.
void MyStringBuffer::clear() {
    str.clear();
    position = 0;
}

void MyStringBuffer::putInt(int32_t v) {
    char bytes[4];
    orvex::storeBigEndian32(bytes, static_cast<uint32_t>(v));
    str.append(bytes, sizeof(bytes));
}

void MyStringBuffer::putInt64(int64_t v) {
    char bytes[8];
    orvex::storeBigEndian64(bytes, static_cast<uint64_t>(v));
    str.append(bytes, sizeof(bytes));
}

void MyStringBuffer::putFloat(float v) {
    char bytes[4];
    orvex::storeBigEndian32(bytes, orvex::floatBits(v));
    str.append(bytes, sizeof(bytes));
}

void MyStringBuffer::putDouble(double v) {
    char bytes[8];
    orvex::storeBigEndian64(bytes, orvex::doubleBits(v));
    str.append(bytes, sizeof(bytes));
}

void MyStringBuffer::putDate(const OrvexDate& date) { putInt(parseDateExpressionToInt(date)); }

void orvex::throwStringTooLong(size_t size, const char* where) {
    throw OrvexException(std::string(where) + ": string of " + std::to_string(size) +
                         " bytes does not fit a 32-bit length");
}

void MyStringBuffer::putString(const std::string& s) {
    char length[4];
    orvex::storeBigEndian32(length,
                            orvex::stringLengthField(s.size(), "MyStringBuffer::putString"));
    str.append(length, sizeof(length));
    str.append(s);
}

char MyStringBuffer::getChar() {
    if (position >= str.size()) {
        throw OrvexException(
            "MyStringBuffer::getChar: read past end (pos=" + std::to_string(position) +
            ", size=" + std::to_string(str.size()) + ")");
    }
    return str[position++];
}

// Only a byte equal to 1 reads as true; 0, 2 or any other value reads as false.
bool MyStringBuffer::getBool() { return getChar() == 1; }

const char* MyStringBuffer::getOrderedByte(uint64_t n) {
    const uint64_t size = str.size();
    // Written as a subtraction so that position plus n cannot wrap: with size 10 and position 8,
    // an n of 4 fails because it exceeds the 2 bytes left.
    if (position > size || n > size - position) {
        throw OrvexException(
            "MyStringBuffer::getOrderedByte: read past end (pos=" + std::to_string(position) +
            ", len=" + std::to_string(n) + ", size=" + std::to_string(size) + ")");
    }
    // The returned pointer points into str, so it stays usable only until str is next modified.
    const char* start = str.data() + position;
    position += n;
    return start;
}

int32_t MyStringBuffer::getInt() {
    return static_cast<int32_t>(orvex::loadBigEndian32(getOrderedByte(4)));
}

int64_t MyStringBuffer::getInt64() {
    return static_cast<int64_t>(orvex::loadBigEndian64(getOrderedByte(8)));
}

float MyStringBuffer::getFloat() {
    return orvex::floatFromBits(orvex::loadBigEndian32(getOrderedByte(4)));
}

double MyStringBuffer::getDouble() {
    return orvex::doubleFromBits(orvex::loadBigEndian64(getOrderedByte(8)));
}

OrvexDate MyStringBuffer::getDate() { return parseIntToDate(getInt()); }

std::string MyStringBuffer::getString() {
    const int32_t length = getInt();
    // A negative length is refused before it is widened to an unsigned count.
    if (length < 0) {
        throw OrvexException("MyStringBuffer::getString: negative length");
    }
    const uint64_t size = str.size();
    const uint64_t n = static_cast<uint64_t>(length);
    if (position > size || n > size - position) {
        throw OrvexException(
            "MyStringBuffer::getString: length exceeds buffer (pos=" + std::to_string(position) +
            ", len=" + std::to_string(n) + ", size=" + std::to_string(size) + ")");
    }
    std::string result(str.data() + position, n);
    position += n;
    return result;
}
