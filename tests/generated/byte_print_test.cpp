// Wire bytes print as numbers whatever the translation unit that prints them has seen. This
// file includes no header of the library besides the generated ones and instantiates Thrift's
// own printers for bytes, which stream them as characters: the instantiations are weak
// symbols that the linker may pick for every caller, so generated code that still called them
// would print characters here.

#include "client_types.h"
#include "common_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <thrift/TToString.h>

namespace {

template <typename T>
std::string printed(const T& value) {
    std::ostringstream out;
    value.printTo(out);
    return out.str();
}

TEST(BytePrintTest, ThisUnitInstantiatesThriftsCharacterPrinters) {
    // Shows that the competing definitions exist in this program and print characters.
    EXPECT_EQ(apache::thrift::to_string(std::vector<int8_t>{65, 66}), "[A, B]");
    EXPECT_EQ(apache::thrift::to_string(static_cast<int8_t>(65)), "A");
}

TEST(BytePrintTest, ByteFieldsPrintAsNumbers) {
    TSInsertTabletReq req;
    req.__set_columnCategories({65, 66});
    req.__set_encodingTypes({-128, 0, 127});
    req.__set_compressType(65);
    const std::string text = printed(req);
    EXPECT_NE(text.find("columnCategories=[65, 66], "), std::string::npos) << text;
    EXPECT_NE(text.find("encodingTypes=[-128, 0, 127], "), std::string::npos) << text;
    EXPECT_NE(text.find("compressType=65)"), std::string::npos) << text;

    TSInsertTabletReq empty;
    empty.__set_columnCategories({});
    EXPECT_NE(printed(empty).find("columnCategories=[], "), std::string::npos) << printed(empty);

    TExternalServiceEntry entry;
    entry.state = 65;
    entry.serviceType = -1;
    EXPECT_NE(printed(entry).find("state=65, "), std::string::npos) << printed(entry);
    EXPECT_NE(printed(entry).find("serviceType=-1)"), std::string::npos) << printed(entry);

    // The stream operator and Thrift's generic to_string of a struct go through printTo.
    std::ostringstream streamed;
    streamed << entry;
    EXPECT_EQ(streamed.str(), printed(entry));
    EXPECT_EQ(apache::thrift::to_string(entry), printed(entry));
}

}  // namespace
