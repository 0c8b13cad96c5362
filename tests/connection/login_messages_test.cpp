// What the failure of an opening says about the node it could not log in to: each text
// names what the README promises it names, so that the reader knows what to fix.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "support/ClusterFixture.h"
#include "support/Promptly.h"
#include "support/TestCluster.h"

namespace orvex {
namespace {

using cluster::ClosingPort;
using cluster::ClusterFixture;
using cluster::ClusterOptions;
using cluster::SilentPort;

// Connect time-out for every opening here. It keeps the silent peer's time-out short enough for
// endsPromptly.
constexpr int kConnectTimeoutMs = 300;

// Adds the user "writer", so the wrong-password case reaches the node as a known user and fails on
// the password alone.
class LoginMessagesTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.users["writer"] = "s3cret";
        return o;
    }
};

// The failure of opening a session without node discovery on `url` as `user`.
std::string openingFailure(const std::string& url, const std::string& user,
                           const std::string& password) {
    AbstractSessionBuilder builder;
    builder.host = "";
    builder.nodeUrls = {url};
    // Discovery off means the opening logs in only at `url`, so the failure names that node rather
    // than a refresh of the node list.
    builder.enableAutoFetch = false;
    builder.username = user;
    builder.password = password;
    builder.connectTimeoutMs = kConnectTimeoutMs;
    Session session(&builder);
    // Stays "(opened)" when open() succeeds, which then fails every case's prefix check.
    std::string failure = "(opened)";
    EXPECT_TRUE(test::endsPromptly([&] {
        try {
            session.open();
        } catch (const OrvexException& e) {
            failure = e.what();
        }
    }));
    return failure;
}

TEST_F(LoginMessagesTest, EachFailureNamesTheNodeAndWhatToCheck) {
    SilentPort silent;
    ClosingPort closing;
    const std::string silentUrl = "127.0.0.1:" + std::to_string(silent.port());
    const std::string closingUrl = "127.0.0.1:" + std::to_string(closing.port());
    const std::string nothingFrom = "Nothing came back from ";
    const std::string notANode = "the port may not be the RPC port of a node of this database";
    const std::string expectsTls = "or the node may expect TLS";
    // Each case gives the text's required start and the parts it must contain somewhere. The
    // silent peer must say "timed out". The closing peer's reason after "failed: " is not fixed.
    const struct {
        const char* name;
        std::string url;
        std::string password;
        std::string startsWith;
        std::vector<std::string> names;  // each part the text must hold
    } cases[] = {
        {"a peer that accepts and never answers",
         silentUrl,
         "s3cret",
         "Login at " + silentUrl + " failed: timed out",
         {nothingFrom + silentUrl, notANode, expectsTls}},
        {"a peer that closes at once",
         closingUrl,
         "s3cret",
         "Login at " + closingUrl + " failed: ",
         {nothingFrom + closingUrl, notANode, expectsTls}},
        {"a wrong password",
         cluster().url(0),
         "wrong-password",
         "801: Authentication failed.",
         {"user 'writer'", cluster().url(0)}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const std::string failure = openingFailure(t.url, "writer", t.password);
        // rfind(prefix, 0) can only match at position 0, so this checks that the text starts with
        // the prefix.
        EXPECT_EQ(failure.rfind(t.startsWith, 0), 0u) << failure;
        for (const std::string& part : t.names) {
            EXPECT_NE(failure.find(part), std::string::npos) << part << " in: " << failure;
        }
        // Checked for every case, including the wrong password, which must not be echoed back in
        // the failure text.
        EXPECT_EQ(failure.find(t.password), std::string::npos) << "password in: " << failure;
    }
}

}  // namespace
}  // namespace orvex
