// Session builders: the merge of the TLS settings, the login a build makes, the checks of
// build, the dialect it sets, and what a failed build leaves behind.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionDefaults.h"
#include "TableSession.h"
#include "client_types.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/OrvexMessage.h"

using namespace orvex::cluster;
using orvex::test::eventually;
using orvex::test::orvexMessage;

namespace {

// Text of the refusal when node urls are combined with a host or port that differs from the
// defaults.
const char* const kConflict =
    "Session builder does not support setting node urls and host/rpcPort at the same time.";

class SessionBuilderTest : public ClusterFixture {
protected:
    // The cluster knows only the default user with the default password, so any other password
    // fails the login.
    ClusterOptions clusterOptions() const override {
        ClusterOptions options;
        options.users = {{orvex::kDefaultUser, orvex::kDefaultPassword}};
        return options;
    }
    // Decodes every openSession request the cluster recorded, node discovery logins included.
    std::vector<TSOpenSessionReq> logins() {
        std::vector<TSOpenSessionReq> out;
        for (const auto& record : cluster().requests("openSession")) {
            out.push_back(*record.as<TSOpenSessionReq>());
        }
        return out;
    }
};

TEST(SessionBuilderTls, SslConfigMergesTheOlderSwitches) {
    struct Case {
        bool oldUse;
        std::string oldTrust;
        bool use;
        std::string trust;
        bool wantUse;
        std::string wantTrust;
    };
    // The merged switch is on when either switch is on. The trust path is the new one when it is
    // set and the older one otherwise, so a trust file alone does not turn TLS on. The client
    // certificate is always taken from sslConfig.
    const Case cases[] = {
        {false, "", false, "", false, ""},
        {true, "", false, "", true, ""},
        {false, "", true, "", true, ""},
        {false, "old.pem", false, "", false, "old.pem"},
        {true, "old.pem", true, "new.pem", true, "new.pem"},
    };
    for (const Case& c : cases) {
        AbstractSessionBuilder b;
        b.useSSL = c.oldUse;
        b.trustCertFilePath = c.oldTrust;
        b.sslConfig.useSSL = c.use;
        b.sslConfig.trustCertFilePath = c.trust;
        b.sslConfig.clientCertificateFilePath = "c.pem";
        const SslConfig merged = b.getSslConfig();
        EXPECT_EQ(merged.useSSL, c.wantUse) << c.oldTrust << "/" << c.trust;
        EXPECT_EQ(merged.trustCertFilePath, c.wantTrust);
        EXPECT_EQ(merged.clientCertificateFilePath, "c.pem");
        // getSslConfig returns the merge without writing it back into the builder's own sslConfig.
        EXPECT_EQ(b.sslConfig.trustCertFilePath, c.trust) << "the builder itself is unchanged";
    }
}

TEST_F(SessionBuilderTest, BuildLogsInWithTheDefaultUserAndTheTableDialect) {
    cluster().store().createDatabase("db1");
    TableSessionBuilder b;
    b.nodeUrls({cluster().url(0)})->database("db1");
    // Each build opens a new session, so two builds give two distinct objects, and the builder's
    // own dialect field reads "table" afterwards.
    std::shared_ptr<TableSession> first = b.build();
    EXPECT_EQ(static_cast<AbstractSessionBuilder&>(b).sqlDialect, "table");
    std::shared_ptr<TableSession> second = b.build();
    EXPECT_NE(first, second);

    // Node discovery logs in too; every login carries the same settings.
    const auto requests = logins();
    ASSERT_GE(requests.size(), 2u);
    for (const TSOpenSessionReq& login : requests) {
        EXPECT_EQ(login.username, orvex::kDefaultUser);
        EXPECT_EQ(login.password, orvex::kDefaultPassword);
    }
    size_t tableLogins = 0;
    // Only logins that carry the table dialect are checked for the database; the others, such as
    // discovery logins, may carry no configuration.
    for (const TSOpenSessionReq& login : requests) {
        auto dialect = login.configuration.find("sql_dialect");
        if (dialect != login.configuration.end() && dialect->second == "table") {
            ++tableLogins;
            EXPECT_EQ(login.configuration.at("db"), "db1");
        }
    }
    EXPECT_GE(tableLogins, 2u);
    first->close();
    second->close();
}

TEST_F(SessionBuilderTest, NodeUrlsWithAHostOrPortOfTheirOwnAreRefusedBeforeConnecting) {
    struct Case {
        std::string host;
        int port;
        bool conflict;
    };
    // Only a host or port that differs from localhost:6667 counts as a conflict, since the
    // defaults cannot be told apart from values set explicitly.
    const Case cases[] = {
        {"localhost", 6667, false},  // set explicitly to the defaults: not a conflict
        {"localhost", 6668, true},
        {"127.0.0.1", 6667, true},
    };
    for (const Case& c : cases) {
        TableSessionBuilder b;
        b.nodeUrls({cluster().url(0)})->host(c.host)->rpcPort(c.port);
        const int64_t connectionsBefore = cluster().counters().connections;
        std::shared_ptr<TableSession> session;
        const std::string message = orvexMessage([&] { session = b.build(); });
        if (c.conflict) {
            EXPECT_EQ(message, kConflict) << c.host << ":" << c.port;
            // An unchanged connection count shows the conflict is found before any socket is
            // opened.
            EXPECT_EQ(cluster().counters().connections, connectionsBefore);
        } else {
            EXPECT_EQ(message, "");
            ASSERT_NE(session, nullptr);
            session->close();
        }
    }
}

TEST_F(SessionBuilderTest, FailedBuildRaisesTheLoginFailureAndLeavesNothingOpen) {
    TableSessionBuilder b;
    // The wrong password makes the login fail; auto-fetch is turned off through the base-class
    // fields, which the chained setters do not reach here.
    b.nodeUrls({cluster().url(0)})->password("wrong");
    AbstractSessionBuilder& fields = b;
    fields.enableAutoFetch = false;
    const std::string message = orvexMessage([&] { b.build(); });
    EXPECT_NE(message, "");
    // After the failed build no session stays open on the server, and its socket closes later, so
    // it is polled for.
    EXPECT_EQ(cluster().counters().openSessions, 0);
    EXPECT_EQ(cluster().waitUntilNothingOpen(), "");
    // The server notices a closed socket on its own time.
    EXPECT_TRUE(eventually("the failed session closed its socket",
                           [&] { return cluster().counters().liveConnections == 0; }));

    // The same builder works once the setting is right.
    b.password(orvex::kDefaultPassword);
    // The builder keeps no state from the failed build: correcting the password alone is enough
    // for the next build.
    b.build()->close();
}

TEST_F(SessionBuilderTest, InvalidTlsSettingsRaiseTheirOwnTextWithoutConnecting) {
    struct Case {
        const char* name;
        void (*set)(AbstractSessionBuilder&);
        const char* message;
    };
    // The first two cases need a trust file whichever switch enables TLS; the third has a trust
    // file but a client certificate without its private key.
    const Case cases[] = {
        {"older switch, no trust file", [](AbstractSessionBuilder& b) { b.useSSL = true; },
         "trustCertFilePath is required when SSL is enabled"},
        {"config switch, no trust file",
         [](AbstractSessionBuilder& b) { b.sslConfig.useSSL = true; },
         "trustCertFilePath is required when SSL is enabled"},
        {"certificate without key",
         [](AbstractSessionBuilder& b) {
             b.useSSL = true;
             b.trustCertFilePath = "ca.pem";
             b.sslConfig.clientCertificateFilePath = "client.pem";
         },
         "clientCertificateFilePath and clientPrivateKeyFilePath must be configured together"},
    };
    for (const Case& c : cases) {
        TableSessionBuilder b;
        b.nodeUrls({cluster().url(0)});
        c.set(b);
        try {
            b.build();
            ADD_FAILURE() << c.name << ": built";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        AbstractSessionBuilder& fields = b;
        // Building a Session straight from the same fields applies the same checks.
        EXPECT_THROW(Session{&fields}, std::invalid_argument) << c.name;
    }
    // No case opened a connection, so every check runs before connecting.
    EXPECT_EQ(cluster().counters().connections, 0);
}

TEST(SessionFromBuilder, NullBuilderIsRefused) {
    // A null builder is refused with std::invalid_argument.
    EXPECT_THROW(Session{static_cast<AbstractSessionBuilder*>(nullptr)}, std::invalid_argument);
}

}  // namespace
