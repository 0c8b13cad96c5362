// What every generated wire struct does, shown on the status and end point records and on the
// few others that have the needed field kinds: exact bytes, reading (skipped fields, missing
// required ones, fields that come twice, reading into a filled object), equality of optional
// fields, copying and swapping, the nesting limit, and printing (nesting, enumerations,
// bytes as numbers, the login password never shown).

#include "client_types.h"
#include "common_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <thrift/TConfiguration.h>
#include <thrift/TToString.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "rpc/ThriftFactory.h"
#include "support/WireBytes.h"
#include "support/WireFields.h"

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using orvex::wiretest::hex;
using orvex::wiretest::printedLine;
using orvex::wiretest::readBytes;
using orvex::wiretest::unhex;
using orvex::wiretest::writeBytes;

namespace {

// The printed line of a TSStatus that has only its required code, left at 0. It is used after a
// read and after a swap.
const char* const kDefaultStatusLine =
    "TSStatus(code=0, message=<null>, subStatus=<null>, redirectNode=<null>, needRetry=<null>, "
    "responseData=<null>)";

TEndPoint endPoint(const std::string& ip, int32_t port) {
    TEndPoint e;
    e.__set_ip(ip);
    e.__set_port(port);
    return e;
}

// Sets the required code through its setter. Every optional field stays unset.
TSStatus status(int32_t code) {
    TSStatus s;
    s.__set_code(code);
    return s;
}

// Returns the type of the protocol exception the read throws. If the read succeeds, it records a
// failure and returns UNKNOWN, which no caller expects.
TProtocolException::TProtocolExceptionType readFailure(const std::string& bytes, TSStatus& into) {
    try {
        readBytes(into, bytes);
    } catch (const TProtocolException& e) {
        return e.getType();
    }
    ADD_FAILURE() << "read did not fail";
    return TProtocolException::UNKNOWN;
}

TEST(WireStruct, StatusAndEndPointBytes) {
    // The required port is written even though only the ip is text.
    EXPECT_EQ(hex(writeBytes(endPoint("a", 1))), "0B 00 01 00 00 00 01 61 08 00 02 00 00 00 01 00");

    const std::string defaultStatus = writeBytes(TSStatus());
    EXPECT_EQ(hex(defaultStatus), "08 00 01 00 00 00 00 00");

    // The stale value "old" stays in the member, but its flag is cleared before the read.
    TSStatus back;
    back.__set_message("old");
    back.__isset.message = false;
    // The bytes carry no message, so the flag stays clear and the print below shows <null>, not
    // "old".
    EXPECT_EQ(readBytes(back, defaultStatus), 0u);
    EXPECT_EQ(printedLine(back), kDefaultStatusLine);

    // needRetry present and false is a field of its own.
    TSStatus retry = status(0);
    // Setting false still sets the flag, so the field is written and the object differs from a
    // default one.
    retry.__set_needRetry(false);
    EXPECT_EQ(hex(writeBytes(retry)), "08 00 01 00 00 00 00 02 00 05 00 00");
    EXPECT_FALSE(retry == TSStatus());

    // A redirect node whose flag is clear is neither written nor compared.
    TSStatus hidden = status(200);
    // Assigned without the setter, so the flag stays clear.
    hidden.redirectNode = endPoint("10.0.0.1", 6667);
    TSStatus other = status(200);
    other.redirectNode = endPoint("10.0.0.2", 1);
    EXPECT_EQ(writeBytes(hidden), writeBytes(status(200)));
    EXPECT_TRUE(hidden == other);

    // An empty list set through its setter goes out with count 0 and prints as [].
    TSStatus emptySubs = status(302);
    emptySubs.__set_subStatus({});
    // Code 302 is 0x012E, hence the bytes 01 2E. The empty list follows with count 0.
    EXPECT_EQ(hex(writeBytes(emptySubs)), "08 00 01 00 00 01 2E 0F 00 03 0C 00 00 00 00 00");
    EXPECT_NE(printedLine(emptySubs).find("subStatus=[], "), std::string::npos);
}

TEST(WireStruct, PrintNestsStructsListsAndEnumerations) {
    EXPECT_EQ(printedLine(endPoint("10.0.0.1", 6667)), "TEndPoint(ip=10.0.0.1, port=6667)");

    TSStatus batch = status(302);
    TSStatus first = status(200);
    TSStatus second = status(400);
    second.__set_message("m");
    second.__set_redirectNode(endPoint("h", 2));
    batch.__set_subStatus({first, second});
    // A bool prints as 1 rather than true, as the expected line shows.
    batch.__set_needRetry(true);
    EXPECT_EQ(printedLine(batch),
              "TSStatus(code=302, message=<null>, subStatus=["
              "TSStatus(code=200, message=<null>, subStatus=<null>, redirectNode=<null>, "
              "needRetry=<null>, responseData=<null>), "
              "TSStatus(code=400, message=m, subStatus=<null>, "
              "redirectNode=TEndPoint(ip=h, port=2), needRetry=<null>, responseData=<null>)], "
              "redirectNode=<null>, needRetry=1, responseData=<null>)");

    TConsensusGroupId named;
    named.__set_type(TConsensusGroupType::SchemaRegion);
    named.__set_id(-4);
    EXPECT_EQ(printedLine(named), "TConsensusGroupId(type=SchemaRegion, id=-4)");
}

TEST(WireStruct, BytesPrintAsNumbers) {
    TExternalServiceEntry entry;
    // An int8_t streamed as is would print as a character, so this checks that both byte fields
    // come out as decimal numbers.
    entry.__set_state(static_cast<int8_t>(65));
    entry.__set_serviceType(static_cast<int8_t>(-1));
    // Unset required strings print as empty, and an unset required i32 prints as 0.
    EXPECT_EQ(printedLine(entry),
              "TExternalServiceEntry(serviceName=, className=, state=65, dataNodeId=0, "
              "serviceType=-1)");

    // Lists of bytes too; the generated code prints them with its own printer, not Thrift's
    // container printer (see byte_print_test.cpp).
    TSInsertTabletReq req;
    // -128 is the lowest int8_t value, so the element printer must keep the sign.
    req.__set_columnCategories({0, 65, -128});
    EXPECT_NE(printedLine(req).find("columnCategories=[0, 65, -128], "), std::string::npos)
        << printedLine(req);
}

TEST(WireStruct, LoginPasswordIsNeverPrinted) {
    TSOpenSessionReq req;
    req.__set_username("root");
    EXPECT_NE(printedLine(req).find("username=root, password=<null>, "), std::string::npos);

    // The empty password checks that even "" prints as <hidden> once set. The search for the
    // password itself runs only when it is non-empty, since finding "" always succeeds.
    for (const std::string password : {"s3cr3t-value", ""}) {
        req.__set_password(password);
        const std::string line = printedLine(req);
        EXPECT_NE(line.find("password=<hidden>, "), std::string::npos) << line;
        if (!password.empty()) {
            EXPECT_EQ(line.find(password), std::string::npos) << line;
        }
    }
}

TEST(WireStruct, UnnamedEnumerationValuesAreKept) {
    // Run under UndefinedBehaviorSanitizer too: a value outside the named ones is read,
    // copied, compared, swapped, printed and written back without undefined behaviour.
    for (int32_t value :
         {7, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        TConsensusGroupId id;
        // Spreads the value into four big-endian bytes by hand, so that even INT32_MIN and
        // INT32_MAX reach the type field unchanged.
        const uint32_t bits = static_cast<uint32_t>(value);
        const std::string be = {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                                static_cast<char>(bits >> 8), static_cast<char>(bits)};
        // The value becomes field 1, type, and field 2, id, is set to 1, so the read has both
        // required fields.
        readBytes(id, unhex("08 00 01") + be + unhex("08 00 02 00 00 00 01 00"));
        EXPECT_EQ(static_cast<int32_t>(id.type), value);
        TConsensusGroupId copy(id);
        TConsensusGroupId other;
        EXPECT_TRUE(copy == id);
        // After the swap, other holds the read value and copy holds a default object.
        swap(copy, other);
        EXPECT_TRUE(other == id);
        EXPECT_EQ(printedLine(id), "TConsensusGroupId(type=" + std::to_string(value) + ", id=1)");
        EXPECT_EQ(to_string(id.type), std::to_string(value));
        // The swapped-in object must write the same bytes as the original.
        EXPECT_EQ(writeBytes(other), writeBytes(id));
    }
}

TEST(WireStruct, SkipsUnknownAndMistypedFields) {
    struct Case {
        const char* what;
        std::string bytes;
        bool fails;
        const char* printed;
    };
    // Each case gives the body bytes, whether the read must throw, and the expected print when it
    // does not.
    const Case cases[] = {
        {"unknown id holding a nested struct with a list",
         "0C 00 63, 0F 00 01 0B 00 00 00 02 00 00 00 01 41 00 00 00 00, 00, 08 00 01 00 00 00 07, "
         "00",
         false,
         "TSStatus(code=7, message=<null>, subStatus=<null>, redirectNode=<null>, "
         "needRetry=<null>, "
         "responseData=<null>)"},
        {"known optional id with another wire type",
         "08 00 01 00 00 00 07, 08 00 02 00 00 00 09, 00", false,
         "TSStatus(code=7, message=<null>, subStatus=<null>, redirectNode=<null>, "
         "needRetry=<null>, "
         "responseData=<null>)"},
        {"required id with another wire type", "0A 00 01 00 00 00 00 00 00 00 07, 00", true, ""},
        {"required field absent", "0B 00 02 00 00 00 01 78, 00", true, ""},
        {"empty body", "00", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSStatus s;
        if (c.fails) {
            // Each failing case must throw INVALID_DATA, not some other protocol error.
            EXPECT_EQ(readFailure(unhex(c.bytes), s), TProtocolException::INVALID_DATA);
        } else {
            EXPECT_EQ(readBytes(s, unhex(c.bytes)), 0u);
            EXPECT_EQ(printedLine(s), c.printed);
        }
    }

    TEndPoint ipOnly;
    try {
        readBytes(ipOnly, unhex("0B 00 01 00 00 00 01 61 00"));
        ADD_FAILURE() << "read did not fail";
    } catch (const TProtocolException& e) {
        // Checks the exact message text as well as the exception type.
        EXPECT_STREQ(e.what(), "TProtocolException: Invalid data");
    }
    // The exception leaves ip as it was read, so a caller cannot assume the object is untouched
    // after a failed read.
    EXPECT_EQ(ipOnly.ip, "a") << "fields read before the failure stay";
}

TEST(WireStruct, ReadingOverwritesOnlyWhatArrives) {
    TSStatus s = status(1);
    s.__set_message("kept");
    s.__set_subStatus({status(5), status(6)});
    // code again, then subStatus twice: the second list replaces the first, and message stays.
    readBytes(s, unhex("08 00 01 00 00 00 02, "
                       "0F 00 03 0C 00 00 00 01 08 00 01 00 00 00 03 00, "
                       "0F 00 03 0C 00 00 00 01 08 00 01 00 00 00 04 00, "
                       "08 00 01 00 00 00 09, 00"));
    // code arrives twice, 2 and then 9, so the later value wins.
    EXPECT_EQ(s.code, 9);
    EXPECT_TRUE(s.__isset.message);
    EXPECT_EQ(s.message, "kept");
    ASSERT_EQ(s.subStatus.size(), 1u);
    // The second subStatus list replaced the first as a whole; its elements were not appended.
    EXPECT_EQ(s.subStatus[0].code, 4);
}

TEST(WireStruct, EqualityCopyAssignSwap) {
    TSStatus a = status(200), b = status(200);
    a.message = "x";
    b.message = "y";
    // Neither message flag is set, so the differing values are not compared.
    EXPECT_TRUE(a == b) << "unset optional values do not count";
    a.__isset.message = true;
    b.message = "x";
    EXPECT_FALSE(a == b) << "same value, one flag set";
    b.__isset.message = true;
    EXPECT_TRUE(a == b);
    b.__set_responseData(std::string("\0\1", 2));
    a.__set_responseData(std::string("\0\2", 2));
    // The two values differ only in their second byte, after a zero byte.
    EXPECT_FALSE(a == b) << "binary compares byte by byte past a zero byte";

    TSStatus full = status(302);
    full.__set_message("m");
    full.__set_subStatus({status(1)});
    full.__set_redirectNode(endPoint("h", 1));
    full.__set_needRetry(true);
    TSStatus copy(full);
    EXPECT_TRUE(copy == full);
    EXPECT_TRUE(copy.__isset.redirectNode);
    TSStatus assigned;
    assigned = full;
    // Self-assignment must leave every value and flag intact.
    assigned = assigned;
    EXPECT_TRUE(assigned == full);

    TSStatus empty;
    // swap exchanges the values together with their isset flags.
    swap(copy, empty);
    EXPECT_TRUE(empty == full);
    EXPECT_EQ(printedLine(copy), kDefaultStatusLine);
}

// A status nested `levels` deep through subStatus, the outermost counting as one.
TSStatus nested(int levels) {
    // Built from the inside out: the innermost status carries code levels, and the codes count
    // down to 1 at the outermost. For example, nested(3) gives codes 1, 2 and 3 from outside in.
    TSStatus s = status(levels);
    for (int i = 1; i < levels; ++i) {
        TSStatus outer = status(levels - i);
        outer.__set_subStatus({s});
        s = outer;
    }
    return s;
}

// Returns UNKNOWN when the write does not throw, so a test expecting DEPTH_LIMIT then fails.
TProtocolException::TProtocolExceptionType writeFailure(const TSStatus& s) {
    try {
        writeBytes(s);
    } catch (const TProtocolException& e) {
        return e.getType();
    }
    return TProtocolException::UNKNOWN;
}

TEST(WireStruct, NestingLimitIs64OnWriteAndRead) {
    // 64 levels is the most that writes and reads back under the default settings.
    const std::string deepest = writeBytes(nested(64));
    TSStatus back;
    EXPECT_EQ(readBytes(back, deepest), 0u);
    EXPECT_TRUE(back == nested(64));
    // One level more makes the write itself throw DEPTH_LIMIT.
    EXPECT_EQ(writeFailure(nested(65)), TProtocolException::DEPTH_LIMIT);

    // Bytes for 65 levels can only come from a writer with a higher limit, such as a peer's.
    auto roomy = std::make_shared<TConfiguration>();
    // A configuration with a limit of 100 lets this buffer's protocol write all 65 levels.
    roomy->setRecursionLimit(100);
    auto buffer = std::make_shared<TMemoryBuffer>(roomy);
    nested(65).write(orvex::newProtocol(buffer).get());
    TSStatus tooDeep;
    // readBytes uses the default limit, so the reader rejects bytes that a more permissive writer
    // produced.
    EXPECT_EQ(readFailure(buffer->getBufferAsString(), tooDeep), TProtocolException::DEPTH_LIMIT);
}

}  // namespace
