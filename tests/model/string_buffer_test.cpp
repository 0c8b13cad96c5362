/*
 * Checks the byte buffer used for encoding. Writes append big-endian values to str without moving
 * position, and reads walk position forward over the same layout. A read that would pass the end
 * throws OrvexException, and its message gives the position, length and size. Date writes that
 * fail append nothing, and string writes are guarded by a check that their size fits a 32-bit
 * length.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "Exceptions.h"
#include "MyStringBuffer.h"
#include "model/StringLength.h"

namespace {

// Turns each int into one raw byte, which lets the cases spell out 0xFF and embedded zero bytes.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Runs a read expected to fail and returns its message.
template <typename Read>
std::string failureOf(Read read) {
    // Returns what() of the OrvexException the read throws. If the read succeeds it returns a
    // marker string, so the comparison fails instead of the test stopping.
    try {
        read();
    } catch (const OrvexException& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

// Each case writes into a fresh buffer and compares the raw bytes. Numbers come most significant
// byte first, a string is a 4-byte length followed by its bytes, a bool is one byte, and concat
// appends bytes as given, zero bytes included.
TEST(StringBufferTest, WritesAreBigEndian) {
    const struct {
        void (*write)(MyStringBuffer&);
        std::string expected;
    } cases[] = {
        {[](MyStringBuffer& b) { b.putInt(1); }, bytes({0, 0, 0, 1})},
        {[](MyStringBuffer& b) { b.putInt64(-2); },
         bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
        {[](MyStringBuffer& b) { b.putFloat(1.0f); }, bytes({0x3F, 0x80, 0, 0})},
        {[](MyStringBuffer& b) { b.putDouble(1.0); }, bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {[](MyStringBuffer& b) { b.putString("abc"); }, bytes({0, 0, 0, 3, 'a', 'b', 'c'})},
        {[](MyStringBuffer& b) { b.putString(""); }, bytes({0, 0, 0, 0})},
        {[](MyStringBuffer& b) {
             b.putBool(true);
             b.putBool(false);
             b.putChar('z');
         },
         bytes({1, 0, 'z'})},
        {[](MyStringBuffer& b) { b.putDate(OrvexDate(1000, 1, 1)); },
         bytes({0x00, 0x98, 0x96, 0xE5})},
        {[](MyStringBuffer& b) { b.concat(std::string("\0x", 2)); }, bytes({0, 'x'})},
    };
    for (const auto& c : cases) {
        MyStringBuffer buffer;
        c.write(buffer);
        EXPECT_EQ(c.expected, buffer.str);
        // Writing never advances position, which only reads move.
        EXPECT_EQ(0u, buffer.position);
    }
}

TEST(StringBufferTest, ReadsBackWhatWasWritten) {
    MyStringBuffer buffer;
    const std::string binary("a\0\xff", 3);
    buffer.putChar('q');
    buffer.putBool(true);
    buffer.putInt(std::numeric_limits<int32_t>::min());
    buffer.putInt64(std::numeric_limits<int64_t>::max());
    buffer.putFloat(-0.25f);
    buffer.putDouble(3.141592653589793);
    buffer.putDate(OrvexDate(2024, 12, 31));
    buffer.putString(binary);
    buffer.putString("");

    // A buffer built from existing bytes reads from position 0; the gets must follow the put
    // order, since nothing in the bytes marks their types.
    MyStringBuffer reader(buffer.str);
    EXPECT_EQ('q', reader.getChar());
    EXPECT_TRUE(reader.getBool());
    EXPECT_EQ(std::numeric_limits<int32_t>::min(), reader.getInt());
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), reader.getInt64());
    EXPECT_EQ(-0.25f, reader.getFloat());
    EXPECT_EQ(3.141592653589793, reader.getDouble());
    OrvexDate date = reader.getDate();
    EXPECT_EQ("2024-12-31", date.toIsoExtendedString());
    EXPECT_EQ(binary, reader.getString());
    EXPECT_EQ("", reader.getString());
    EXPECT_FALSE(reader.hasRemaining());

    // clear empties str and rewinds position, so the same buffer can be written and read again
    // from the start.
    reader.clear();
    EXPECT_EQ(0u, reader.position);
    EXPECT_EQ("", reader.str);
    reader.putInt(7);
    EXPECT_EQ(7, reader.getInt());
}

// Any byte other than 1 reads as false, including 2 and 0xFF.
TEST(StringBufferTest, GetBoolIsTrueOnlyForOne) {
    MyStringBuffer buffer(bytes({1, 0, 2, 0xFF}));
    EXPECT_TRUE(buffer.getBool());
    EXPECT_FALSE(buffer.getBool());
    EXPECT_FALSE(buffer.getBool());
    EXPECT_FALSE(buffer.getBool());
}

TEST(StringBufferTest, ReadsPastTheEndThrowAndKeepThePosition) {
    MyStringBuffer empty;
    EXPECT_EQ("MyStringBuffer::getChar: read past end (pos=0, size=0)",
              failureOf([&] { empty.getChar(); }));
    EXPECT_EQ("MyStringBuffer::getChar: read past end (pos=0, size=0)",
              failureOf([&] { empty.getBool(); }));

    MyStringBuffer three(bytes({1, 2, 3}));
    const std::string shortInt =
        "MyStringBuffer::getOrderedByte: read past end (pos=0, len=4, size=3)";
    // getInt, getFloat, getDate and getString all read a 4-byte field through getOrderedByte first
    // (for a string, its length prefix), so on three bytes all four fail with the same message.
    EXPECT_EQ(shortInt, failureOf([&] { three.getInt(); }));
    EXPECT_EQ(shortInt, failureOf([&] { three.getFloat(); }));
    EXPECT_EQ(shortInt, failureOf([&] { three.getDate(); }));
    EXPECT_EQ(shortInt, failureOf([&] { three.getString(); }));
    EXPECT_EQ("MyStringBuffer::getOrderedByte: read past end (pos=0, len=8, size=3)",
              failureOf([&] { three.getInt64(); }));
    // None of the failed reads above consumed a byte.
    EXPECT_EQ(0u, three.position);

    MyStringBuffer negative(bytes({0xFF, 0xFF, 0xFF, 0xFF, 'x'}));
    EXPECT_EQ("MyStringBuffer::getString: negative length",
              failureOf([&] { negative.getString(); }));
    // The 4-byte prefix was read before its value was refused, so position ends at 4.
    EXPECT_EQ(4u, negative.position);

    MyStringBuffer tooLong(bytes({0, 0, 0, 10, 'a', 'b', 'c'}));
    EXPECT_EQ("MyStringBuffer::getString: length exceeds buffer (pos=4, len=10, size=7)",
              failureOf([&] { tooLong.getString(); }));
    EXPECT_EQ(4u, tooLong.position);

    // An absurd length claims 2 GiB but allocates nothing.
    MyStringBuffer absurd(bytes({0x7F, 0xFF, 0xFF, 0xFF}));
    // The length is compared with the bytes left before anything is allocated, so 2147483647 fails
    // just as 10 did.
    EXPECT_EQ("MyStringBuffer::getString: length exceeds buffer (pos=4, len=2147483647, size=4)",
              failureOf([&] { absurd.getString(); }));

    // A position moved past the end by hand is refused too.
    MyStringBuffer moved(bytes({1, 2}));
    // Reads check position against size rather than assuming it is in range.
    moved.position = 5;
    EXPECT_EQ("MyStringBuffer::getOrderedByte: read past end (pos=5, len=4, size=2)",
              failureOf([&] { moved.getInt(); }));
}

TEST(StringBufferTest, FailedDateWriteAppendsNothing) {
    MyStringBuffer buffer;
    buffer.putChar('a');
    EXPECT_THROW(buffer.putDate(OrvexDate()), OrvexException);
    EXPECT_THROW(buffer.putDate(OrvexDate(999, 1, 1)), DateTimeParseException);
    // The 'a' written first is all that remains: neither failed date appended a byte.
    EXPECT_EQ("a", buffer.str);
}

// Sizes up to 2147483647 come back unchanged as the length to write; larger sizes throw, with the
// size and the caller's name in the message. SIZE_MAX shows that even the largest size_t is
// caught.
TEST(StringBufferTest, LengthFieldRefusesTwoGibibytesAndMore) {
    // The check putString and the tablet encoder run before writing a string, shown here on
    // sizes alone: a 2 GiB string is too big to build in a test.
    const struct {
        size_t size;
        const char* failure;
    } cases[] = {
        {0, nullptr},
        {2147483647u, nullptr},
        {2147483648u,
         "MyStringBuffer::putString: string of 2147483648 bytes does not fit a 32-bit length"},
        {SIZE_MAX,
         "MyStringBuffer::putString: string of 18446744073709551615 bytes does not fit a 32-bit "
         "length"},
    };
    for (const auto& c : cases) {
        if (c.failure == nullptr) {
            EXPECT_EQ(c.size, orvex::stringLengthField(c.size, "MyStringBuffer::putString"));
        } else {
            EXPECT_EQ(c.failure, failureOf([&] {
                          orvex::stringLengthField(c.size, "MyStringBuffer::putString");
                      }));
        }
    }
}
