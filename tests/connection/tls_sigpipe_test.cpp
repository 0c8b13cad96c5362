// A TLS write to a peer that has gone must fail with an exception, not end the process with
// SIGPIPE. Each case runs in a child process that keeps SIGPIPE's default disposition, so a
// raised SIGPIPE would kill the child; the parent reads how the child ended.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <thrift/transport/TSSLSocket.h>

#include "IClientRPCService.h"
#include "rpc/ThriftFactory.h"
#include "support/Promptly.h"
#include "support/TestCertificates.h"
#include "support/TestCluster.h"

namespace orvex {
namespace {

using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TTransport;
using cluster::ClusterOptions;
using cluster::TestCertificates;
using cluster::TestCluster;

enum ChildExit { kSurvived = 0, kNeverFailed = 2, kSignalStateChanged = 3, kSetupFailed = 4 };

bool sigpipeStateUntouched() {
    struct sigaction action;
    sigaction(SIGPIPE, nullptr, &action);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigset_t pending;
    sigpending(&pending);
    return action.sa_handler == SIG_DFL && !sigismember(&mask, SIGPIPE) &&
           !sigismember(&pending, SIGPIPE);
}

// In the child: a TLS node, one completed call over `makeTransport`'s transport, then the
// node goes away and the client keeps calling until a call fails, then closes.
int talkToAVanishingPeer(
    const std::function<std::shared_ptr<TTransport>(int port, const SslConfig&)>& makeTransport) {
    try {
        const TestCertificates& certs = TestCertificates::get();
        ClusterOptions options;
        options.tls = certs.serverFiles();
        TestCluster cluster(options);
        signal(SIGPIPE, SIG_DFL);  // the cluster ignores SIGPIPE for its own process

        auto transport = makeTransport(cluster.port(0), certs.clientConfig());
        transport->open();
        IClientRPCServiceClient client(newProtocol(transport));
        ServerProperties properties;
        client.getProperties(properties);  // handshake done, the stream works

        cluster.stopNode(0);
        const bool failed = test::holdsWithin(test::kPromptly, [&] {
            try {
                client.getProperties(properties);
                return false;
            } catch (const apache::thrift::TException&) {
                return true;
            }
        });
        try {
            transport->close();
        } catch (const apache::thrift::TException&) {
        }
        transport.reset();
        if (!failed) return kNeverFailed;
        return sigpipeStateUntouched() ? kSurvived : kSignalStateChanged;
    } catch (...) {
        return kSetupFailed;
    }
}

// Runs `body` in a child process and returns its wait status.
int inChild(const std::function<int()>& body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

class TlsSigpipeTest : public ::testing::Test {
protected:
    // Certificates are made before forking, so that each child only reads them.
    static void SetUpTestSuite() { TestCertificates::get(); }
};

// The library's TLS socket sends through a BIO of its own with MSG_NOSIGNAL.
TEST_F(TlsSigpipeTest, TheLibrarysTlsTransportSurvivesAPeerThatWentAway) {
    const int status = inChild([] {
        return talkToAVanishingPeer([](int port, const SslConfig& ssl) {
            return newClientTransport("127.0.0.1", port, 3000, ssl);
        });
    });
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kSurvived);
}

// The same exchange over Thrift's bare TLS socket shows that the scenario does raise SIGPIPE.
TEST_F(TlsSigpipeTest, ABareTlsSocketWouldBeKilled) {
    const int status = inChild([] {
        return talkToAVanishingPeer(
            [](int port, const SslConfig& ssl) -> std::shared_ptr<TTransport> {
                auto factory = std::make_shared<TSSLSocketFactory>();
                configureSslSocketFactory(factory, ssl);
                auto socket = factory->createSocket("127.0.0.1", port);
                // The factory must outlive its sockets.
                struct Holder {
                    std::shared_ptr<TSSLSocketFactory> factory;
                };
                static Holder holder;
                holder.factory = factory;
                return newFramedTransport(socket);
            });
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

}  // namespace
}  // namespace orvex
