// Endpoint and status converters, and the three forms of RedirectException.

#include <gtest/gtest.h>

#include "RedirectException.h"
#include "rpc/WireConverters.h"

namespace {

// Built through the __set_ methods, the same way endpointToThrift fills its result, as the
// round-trip check shows.
TEndPoint node(const std::string& ip, int32_t port) {
    TEndPoint e;
    e.__set_ip(ip);
    e.__set_port(port);
    return e;
}

// Equality by ip and port only, given here so the tests can compare endpoints.
bool operator==(const Endpoint& a, const Endpoint& b) { return a.ip == b.ip && a.port == b.port; }

}  // namespace

TEST(EndpointConvertersTest, ListsAndMapsKeepOrderAndKeys) {
    EXPECT_TRUE(endpointListFromThrift({}).empty());
    // An empty ip with port 0 is kept in its place, not dropped.
    auto list = endpointListFromThrift({node("a", 1), node("", 0), node("c", 3)});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ip, "a");
    EXPECT_EQ(list[1].port, 0);
    EXPECT_EQ(list[2].port, 3);

    EXPECT_TRUE(endpointMapFromThrift({}).empty());
    // Entries come out ordered by key: "root.a" comes first although it was given second.
    auto map = endpointMapFromThrift({{"root.b", node("b", 2)}, {"root.a", node("a", 1)}});
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, "root.a");
    EXPECT_EQ(map.at("root.b").ip, "b");
}

TEST(EndpointConvertersTest, RoundTripAndSetters) {
    TEndPoint wire = endpointToThrift(Endpoint());
    EXPECT_EQ(wire.ip, "");
    EXPECT_EQ(wire.port, 0);
    EXPECT_TRUE(endpointFromThrift(wire) == Endpoint());
    // Written through the setters, so it compares equal to one built the same way.
    EXPECT_EQ(endpointToThrift(Endpoint{" host ", -5}), node(" host ", -5));
}

TEST(EndpointConvertersTest, StatusKeepsOnlyCodeAndMessage) {
    TSStatus s;
    s.__set_code(500);
    // The sub-status list is dropped, and an unset message becomes an empty string.
    s.__set_subStatus({TSStatus()});
    Status converted = statusFromThrift(s);
    EXPECT_EQ(converted.code, 500);
    EXPECT_EQ(converted.message, "");
    s.__set_message("m");
    EXPECT_EQ(statusFromThrift(s).message, "m");
}

TEST(RedirectExceptionTest, EachConstructorFillsOneMember) {
    // Each of the three forms fills only its own member; for example, the single-endpoint form
    // leaves the list and the map empty.
    RedirectException single("200: ok", Endpoint{"n", 7});
    EXPECT_STREQ(single.what(), "200: ok");
    EXPECT_TRUE(single.deviceEndPointMap.empty());
    EXPECT_TRUE(single.endPointList.empty());

    RedirectException list("302: ",
                           std::vector<Endpoint>{Endpoint{"a", 1}, Endpoint{}, Endpoint{"c", 3}});
    ASSERT_EQ(list.endPointList.size(), 3u);
    EXPECT_TRUE(list.endPointList[1] == Endpoint());  // kept in its place
    // The list form leaves endPoint at its default, an empty ip with port 0.
    EXPECT_EQ(list.endPoint.ip, "");
    EXPECT_EQ(list.endPoint.port, 0);

    RedirectException map("400: ", std::map<std::string, Endpoint>{{"d", Endpoint{"x", 2}}});
    EXPECT_EQ(map.deviceEndPointMap.size(), 1u);
    EXPECT_TRUE(map.endPointList.empty());

    RedirectException copy(list);
    EXPECT_STREQ(copy.what(), "302: ");
    EXPECT_TRUE(copy.endPointList[2] == list.endPointList[2]);

    // Caught as the library's base exception.
    try {
        throw RedirectException("200: x", Endpoint{"h", 1});
    } catch (const OrvexException& e) {
        EXPECT_STREQ(e.what(), "200: x");
    }
}
