// The status check: which statuses pass, which exception each failing one raises, and which
// redirect form a passing one raises.

#include <gtest/gtest.h>

#include <functional>

#include "Exceptions.h"
#include "RedirectException.h"
#include "rpc/RpcUtils.h"

namespace {

// Sets the code always but the message only when one is given, so `status(500)` leaves the message
// unset; the table's expected text "500: " shows an unset message prints as empty after the code.
TSStatus status(int32_t code, const std::string& message = "") {
    TSStatus s;
    s.__set_code(code);
    if (!message.empty()) s.__set_message(message);
    return s;
}

// The parent's message is always "parent", which is why a redirect raised from such a parent reads
// "200: parent".
TSStatus withSubs(int32_t code, std::vector<TSStatus> subs) {
    TSStatus s = status(code, "parent");
    s.__set_subStatus(subs);
    return s;
}

TEndPoint node(const std::string& ip, int32_t port) {
    TEndPoint e;
    e.__set_ip(ip);
    e.__set_port(port);
    return e;
}

// The message is always "moved", so a failing redirected status raises with text such as "500:
// moved".
TSStatus redirected(int32_t code, const TEndPoint& to) {
    TSStatus s = status(code, "moved");
    s.__set_redirectNode(to);
    return s;
}

// Which of the three exception types a check raised, or Pass when it returned normally.
enum class Outcome { Pass, Execution, Batch, Redirect };

// Runs the check and maps the exception type it throws to an Outcome, copying `what()` into
// `message` only on a throw; on Pass the caller's string keeps its old value. Any other exception
// type leaves this function and fails the test.
Outcome outcomeOf(const std::function<void()>& check, std::string* message = nullptr) {
    try {
        check();
        return Outcome::Pass;
    } catch (const ExecutionException& e) {
        if (message) *message = e.what();
        return Outcome::Execution;
    } catch (const BatchExecutionException& e) {
        if (message) *message = e.what();
        return Outcome::Batch;
    } catch (const RedirectException& e) {
        if (message) *message = e.what();
        return Outcome::Redirect;
    }
}

}  // namespace

TEST(RpcUtilsTest, SingleStatusTable) {
    // A sub-status list that is set but empty must behave like no list at all.
    TSStatus presentButEmpty = status(302);
    presentButEmpty.__set_subStatus({});
    // Per case: passing codes are 200, 400 and a 302 whose sub-statuses are absent, empty or all
    // 200. Any other code raises ExecutionException with text "code: message". A 302 with a
    // failing sub raises BatchExecutionException carrying that sub's own message, without a code
    // prefix.
    const struct {
        const char* name;
        TSStatus status;
        Outcome outcome;
        std::string message;
    } cases[] = {
        {"200", status(200), Outcome::Pass, ""},
        {"400", status(400, "ignored"), Outcome::Pass, ""},
        {"302 without sub-statuses", status(302), Outcome::Pass, ""},
        {"302 with an empty list", presentButEmpty, Outcome::Pass, ""},
        {"302 all 200", withSubs(302, {status(200), status(200)}), Outcome::Pass, ""},
        {"302 first failure is the 400",
         withSubs(302, {status(200, "a"), status(400, "b"), status(500, "c")}), Outcome::Batch,
         "b"},
        {"500 with message", status(500, "boom"), Outcome::Execution, "500: boom"},
        {"500 without message", status(500), Outcome::Execution, "500: "},
        {"negative code", status(-1, "x"), Outcome::Execution, "-1: x"},
        {"0", status(0, "zero"), Outcome::Execution, "0: zero"},
        {"301", status(301, "m"), Outcome::Execution, "301: m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh per case, so the empty expected message of a passing case proves nothing was
        // written.
        std::string message;
        EXPECT_EQ(outcomeOf([&] { RpcUtils::verifySuccess(c.status); }, &message), c.outcome);
        EXPECT_EQ(message, c.message);
    }
}

// The exception's status keeps the raw fields, while `what()` (checked in the table) adds the
// "code: " prefix.
TEST(RpcUtilsTest, FailuresCarryTheirStatuses) {
    try {
        RpcUtils::verifySuccess(status(500, "M"));
        FAIL();
    } catch (const ExecutionException& e) {
        EXPECT_EQ(e.status.code, 500);
        EXPECT_EQ(e.status.message, "M");  // without the code prefix
    }
    try {
        RpcUtils::verifySuccess(
            withSubs(302, {status(200, "a"), status(400, "b"), status(500, "c")}));
        FAIL();
    } catch (const BatchExecutionException& e) {
        ASSERT_EQ(e.statusList.size(), 3u);  // every sub-status, the successful ones included
        EXPECT_EQ(e.statusList[0].code, 200);
        EXPECT_EQ(e.statusList[1].message, "b");
        EXPECT_EQ(e.statusList[2].code, 500);
    }
}

// The vector overload is stricter than the single form: 400 and 302 both fail here, only 200
// passes, and an empty vector passes. The text is the failing entry's bare message, e.g. "bad".
TEST(RpcUtilsTest, ListFormAcceptsOnly200) {
    EXPECT_EQ(outcomeOf([] { RpcUtils::verifySuccess(std::vector<TSStatus>{}); }), Outcome::Pass);
    EXPECT_EQ(outcomeOf([] {
                  RpcUtils::verifySuccess({status(200), status(200)});
              }),
              Outcome::Pass);
    for (int32_t code : {400, 302, 500}) {
        SCOPED_TRACE(code);
        std::string message;
        EXPECT_EQ(outcomeOf(
                      [&] {
                          RpcUtils::verifySuccess({status(200), status(code, "bad")});
                      },
                      &message),
                  Outcome::Batch);
        EXPECT_EQ(message, "bad");
    }
}

TEST(RpcUtilsTest, RedirectionForms) {
    // The redirect node wins over sub-statuses.
    TSStatus both = withSubs(200, {redirected(200, node("x", 1))});
    // The parent's own node makes `endPoint` the parent's, even though a sub-status also names a
    // node; the list and the map stay empty.
    both.__set_redirectNode(node("10.0.0.1", 6667));
    try {
        RpcUtils::verifySuccessWithRedirection(both);
        FAIL();
    } catch (const RedirectException& e) {
        EXPECT_STREQ(e.what(), "200: parent");
        EXPECT_EQ(e.endPoint.ip, "10.0.0.1");
        EXPECT_EQ(e.endPoint.port, 6667);
        EXPECT_TRUE(e.endPointList.empty());
        EXPECT_TRUE(e.deviceEndPointMap.empty());
    }
    // Sub-statuses give one entry each; an entry without a node is empty ip and port 0.
    try {
        // One list entry per sub-status in order: entry 0 comes from a plain status(200) and so is
        // empty ip, port 0; entry 1 is "b". A 302 fills only the list, never `endPoint`.
        RpcUtils::verifySuccessWithRedirection(
            withSubs(302, {status(200), redirected(200, node("b", 2))}));
        FAIL();
    } catch (const RedirectException& e) {
        ASSERT_EQ(e.endPointList.size(), 2u);
        EXPECT_EQ(e.endPointList[0].ip, "");
        EXPECT_EQ(e.endPointList[0].port, 0);
        EXPECT_EQ(e.endPointList[1].ip, "b");
        EXPECT_EQ(e.endPoint.ip, "");
    }
    // 400 with a node redirects too; a failing status never does.
    EXPECT_EQ(
        outcomeOf([] { RpcUtils::verifySuccessWithRedirection(redirected(400, node("a", 1))); }),
        Outcome::Redirect);
    // A 500 raises ExecutionException although it carries a node: failure is checked before any
    // redirect is built.
    std::string message;
    EXPECT_EQ(
        outcomeOf([] { RpcUtils::verifySuccessWithRedirection(redirected(500, node("a", 1))); },
                  &message),
        Outcome::Execution);
    EXPECT_EQ(message, "500: moved");
    // Even with a parent node and a redirecting sub, the failing sub wins: the result is a batch
    // failure whose text is the sub's message.
    TSStatus failingSub = withSubs(302, {redirected(200, node("a", 1)), status(500, "sub failed")});
    failingSub.__set_redirectNode(node("b", 2));
    EXPECT_EQ(outcomeOf([&] { RpcUtils::verifySuccessWithRedirection(failingSub); }, &message),
              Outcome::Batch);
    EXPECT_EQ(message, "sub failed");
    // Nothing to recommend.
    TSStatus emptyList = status(200);
    emptyList.__set_subStatus({});
    EXPECT_EQ(outcomeOf([&] { RpcUtils::verifySuccessWithRedirection(emptyList); }), Outcome::Pass);
    EXPECT_EQ(outcomeOf([] { RpcUtils::verifySuccessWithRedirection(status(200)); }),
              Outcome::Pass);
}

TEST(RpcUtilsTest, MultiDeviceRedirection) {
    // 400 always raises, with an empty map when nothing is recommended.
    try {
        // A 400 with neither node nor sub-statuses still raises; with no message the text is "400:
        // ".
        RpcUtils::verifySuccessWithRedirectionForMultiDevices(status(400), {"d1", "d2"});
        FAIL();
    } catch (const RedirectException& e) {
        EXPECT_STREQ(e.what(), "400: ");
        EXPECT_TRUE(e.deviceEndPointMap.empty());
        EXPECT_TRUE(e.endPointList.empty());
    }
    // Three sub-statuses, two devices: only the first two pair up; the status's own node is
    // not consulted for 302.
    TSStatus three = withSubs(302, {redirected(200, node("a", 1)), redirected(200, node("b", 2)),
                                    redirected(200, node("c", 3))});
    // The parent's node is set only to show it is ignored for 302: `endPoint` stays empty and the
    // map is built from sub-statuses.
    three.__set_redirectNode(node("own", 9));
    try {
        RpcUtils::verifySuccessWithRedirectionForMultiDevices(three, {"d1", "d2"});
        FAIL();
    } catch (const RedirectException& e) {
        // Subs pair with devices by position, so three subs and two devices give two entries:
        // d1→a:1, d2→b:2; c:3 is dropped.
        ASSERT_EQ(e.deviceEndPointMap.size(), 2u);
        EXPECT_EQ(e.deviceEndPointMap.at("d1").ip, "a");
        EXPECT_EQ(e.deviceEndPointMap.at("d2").port, 2);
        EXPECT_EQ(e.endPoint.ip, "");
    }
    // A device named twice keeps its first node.
    try {
        RpcUtils::verifySuccessWithRedirectionForMultiDevices(
            withSubs(302, {redirected(200, node("first", 1)), redirected(200, node("second", 2))}),
            {"d", "d"});
        FAIL();
    } catch (const RedirectException& e) {
        // The map keeps the first node for a repeated device key, so "d" maps to "first", not
        // "second".
        ASSERT_EQ(e.deviceEndPointMap.size(), 1u);
        EXPECT_EQ(e.deviceEndPointMap.at("d").ip, "first");
    }
    // 200 behaves as the single-status redirection.
    try {
        RpcUtils::verifySuccessWithRedirectionForMultiDevices(redirected(200, node("n", 5)), {"d"});
        FAIL();
    } catch (const RedirectException& e) {
        EXPECT_EQ(e.endPoint.ip, "n");
        EXPECT_TRUE(e.deviceEndPointMap.empty());
    }
    // A 200 with no node and no subs passes; a 500 fails even with an empty device list.
    EXPECT_EQ(outcomeOf([] {
                  RpcUtils::verifySuccessWithRedirectionForMultiDevices(status(200), {"d"});
              }),
              Outcome::Pass);
    EXPECT_EQ(
        outcomeOf([] { RpcUtils::verifySuccessWithRedirectionForMultiDevices(status(500), {}); }),
        Outcome::Execution);
    // A 302 with a failing sub-status fails before any map is built.
    std::string message;
    EXPECT_EQ(outcomeOf(
                  [] {
                      RpcUtils::verifySuccessWithRedirectionForMultiDevices(
                          withSubs(302, {redirected(200, node("a", 1)), status(400, "partly")}),
                          {"d1", "d2"});
                  },
                  &message),
              Outcome::Batch);
    EXPECT_EQ(message, "partly");
}

// `getStatus(code)` leaves the message unset, while `getStatus(code, "")` marks an empty message
// as set, unlike the test helper `status`. The response builders fill only the status (queryId
// stays unset), and the fetch builder accepts either a whole status or a bare code. A
// default-constructed RpcUtils holds a success status of 200 with no message.
TEST(RpcUtilsTest, Builders) {
    TSStatus codeOnly = RpcUtils::getStatus(static_cast<TSStatusCode>(200));
    EXPECT_EQ(codeOnly.code, 200);
    EXPECT_FALSE(codeOnly.__isset.message);
    TSStatus emptyMessage = RpcUtils::getStatus(500, "");
    EXPECT_TRUE(emptyMessage.__isset.message);

    auto execute = RpcUtils::getTSExecuteStatementResp(static_cast<TSStatusCode>(301), "why");
    EXPECT_EQ(execute->status.code, 301);
    EXPECT_EQ(execute->status.message, "why");
    EXPECT_FALSE(execute->__isset.queryId);
    auto fetch = RpcUtils::getTSFetchResultsResp(status(200, "ok"));
    EXPECT_EQ(fetch->status.message, "ok");
    EXPECT_EQ(RpcUtils::getTSFetchResultsResp(static_cast<TSStatusCode>(400))->status.code, 400);

    RpcUtils utils;
    EXPECT_EQ(utils.successStatus->code, 200);
    EXPECT_FALSE(utils.successStatus->__isset.message);
}
