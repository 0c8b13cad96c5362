#include "connection/UrlUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UrlUtilsTest, ParsesHostAndPortAtTheLastColon) {
    struct Case {
        std::string text;
        std::string ip;
        int port;
    } cases[] = {
        {"h:6667", "h", 6667},
        {"127.0.0.1:6667", "127.0.0.1", 6667},
        {"[::1]:6667", "::1", 6667},
        {"[]:1", "", 1},                        // brackets go even around nothing
        {"[h:1", "[h", 1},                      // an unclosed bracket stays
        {"h", "h", 0},                          // no port
        {"h:x", "h:x", 0},                      // no digits: the whole text
        {"h:", "h:", 0},                        // empty port text
        {"h:2147483648", "h:2147483648", 0},    // beyond int32
        {"h:-2147483649", "h:-2147483649", 0},  // below int32
        {"h:99999999999999999999", "h:99999999999999999999", 0},
        {"h: 12ab", "h", 12},  // blanks skipped, trailing text ignored
        {"h:+7", "h", 7},
        {"h:-1", "h", -1},  // no range check
        {"h:2147483647", "h", 2147483647},
        {"::1", ":", 1},  // an unbracketed IPv6 address splits at its last colon
        {"", "", 0},
    };
    for (const auto& c : cases) {
        TEndPoint e = UrlUtils::parseTEndPointIpv4AndIpv6Url(c.text);
        EXPECT_EQ(e.ip, c.ip) << "'" << c.text << "'";
        EXPECT_EQ(e.port, c.port) << "'" << c.text << "'";
    }
}

TEST(UrlUtilsTest, RecognisesWildcardAddresses) {
    struct Case {
        std::string text;
        bool wildcard;
    } cases[] = {
        {"0.0.0.0", true}, {"[0.0.0.0]", true},  {"::", true},
        {"[::]", true},    {"0:0::0", true},     {"0:0:0:0:0:0:0:0", true},
        {":", true},       {"", false},          {"0", false},
        {"[]", false},     {"00.0.0.0", false},  {"0.0.0.0:1", false},
        {"::1", false},    {"127.0.0.1", false}, {"[::", false},
        {"[[::]]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlUtils::isWildcardAddress(c.text), c.wildcard) << "'" << c.text << "'";
    }
}

// Spellings of one numeric address compare equal; names are compared as given.
TEST(UrlUtilsTest, CanonicalAddressesNameTheNodeOnce) {
    struct Case {
        std::string text;
        std::string canonical;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.01", "127.0.0.1"},
        {"127.0.0.001", "127.0.0.1"},
        {"127.000.000.001", "127.0.0.1"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"0000:0000::0001", "::1"},
        {"FE80:0:0::A", "fe80::a"},
        {"localhost", "localhost"},  // a name: no lookup
        {"node-1.example", "node-1.example"},
        {"[::1]", "[::1]"},  // brackets are not an address
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlUtils::canonicalAddress(c.text), c.canonical) << "'" << c.text << "'";
    }
    TEndPoint spelled;
    spelled.__set_ip("127.000.0.01");
    spelled.__set_port(6667);
    const TEndPoint canonical = UrlUtils::canonicalEndPoint(spelled);
    EXPECT_EQ(canonical.ip, "127.0.0.1");
    EXPECT_EQ(canonical.port, 6667);
}

}  // namespace
