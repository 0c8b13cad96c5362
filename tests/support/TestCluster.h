#ifndef ORVEX_TEST_TEST_CLUSTER_H
#define ORVEX_TEST_TEST_CLUSTER_H

// A cluster of 1 to 3 server nodes on 127.0.0.1 that share one in-memory store, for tests,
// benchmarks and the example. Every node speaks the client RPC service over our framed
// transport and binary protocol (TLS when ClusterOptions::tls is set). Statements it
// understands are listed in ClusterStatements.h.
//
//   orvex::cluster::TestCluster cluster({/*nodes=*/2});
//   cluster.script(0, "insertTablet", Scripted::withStatus(500, "disk full"));
//   cluster.setLeader("root.sg.d1", 1);      // writes of d1 on node 0 are redirected to 1
//   ... connect to cluster.port(0) ...
//   EXPECT_EQ(cluster.requests("insertTablet").size(), 1u);
//   HeldCall held = cluster.hold(0, "insertTablet");   // the next one waits for release()
//
// Destroying the cluster stops its nodes.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ClusterOptions.h"
#include "support/ClusterRecords.h"
#include "support/ClusterScript.h"
#include "support/ClusterStore.h"
#include "support/HeldCall.h"

namespace orvex {
namespace cluster {

class ClusterNode;
class ClusterState;

class TestCluster {
public:
    explicit TestCluster(ClusterOptions options = {});
    ~TestCluster();
    TestCluster(const TestCluster&) = delete;
    TestCluster& operator=(const TestCluster&) = delete;

    size_t size() const;
    int port(size_t node = 0) const;
    TEndPoint endpoint(size_t node = 0) const;
    std::string url(size_t node = 0) const;  // "127.0.0.1:<port>"
    std::vector<std::string> urls() const;

    // A stopped node refuses connections and has cut its open ones; started again it
    // listens on the same port. Sessions and queries of a stopped node end with it.
    void stopNode(size_t node);
    void startNode(size_t node);
    bool isRunning(size_t node) const;

    ClusterStore& store();

    // Queues `action` for the next call of `op` ("*": any operation) on `node`.
    void script(size_t node, const std::string& op, const Scripted& action);
    // Holds the next call of `op` ("*": any operation) on `node` in its handler until the
    // returned latch releases it (see HeldCall.h).
    HeldCall hold(size_t node, const std::string& op);
    // Writes of `deviceKey` (a tree device path, or a table name followed by its tag values,
    // joined by '.') reaching another node are stored and answered with a redirect to `node`.
    void setLeader(const std::string& deviceKey, size_t node);
    void clearScripts();  // scripts and leader rules

    std::vector<RequestRecord> requests(const std::string& op = "") const;
    void clearRequests();
    Counters counters() const;

    // Waits up to `timeoutMs` for every session and query to end (clients close their
    // connections asynchronously) and returns what is still open, or "" when nothing is.
    std::string waitUntilNothingOpen(int timeoutMs = 5000) const;

private:
    std::shared_ptr<ClusterState> state_;
    std::vector<std::unique_ptr<ClusterNode>> nodes_;
};

// A port on 127.0.0.1 that refuses every connection for as long as the object lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that accepts TCP connections (the kernel completes the handshake)
// and never reads or answers anything, for as long as the object lives.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that accepts every TCP connection and closes it at once, without
// sending a byte, for as long as the object lives.
class ClosingPort {
public:
    ClosingPort();
    ~ClosingPort();
    ClosingPort(const ClosingPort&) = delete;
    ClosingPort& operator=(const ClosingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port on 127.0.0.1 that answers every connection, whatever it asks, with `prefix` at once
// and then one zero byte every `intervalMs`, for as long as the object lives: a reply that is
// always on its way and never complete. A prefix of a frame header announcing a large frame
// makes a login reply that never ends; a TLS record header, a handshake that never ends.
class TricklingPort {
public:
    TricklingPort(std::string prefix, int intervalMs);
    ~TricklingPort();
    TricklingPort(const TricklingPort&) = delete;
    TricklingPort& operator=(const TricklingPort&) = delete;
    int port() const { return port_; }
    // A frame header announcing a frame of 1 MB.
    static std::string largeFrameHeader() { return std::string("\x00\x10\x00\x00", 4); }

private:
    void serve();

    int fd_ = -1;
    int port_ = 0;
    const std::string prefix_;
    const int intervalMs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Test processes must survive writes to closed peers (a TLS write raises SIGPIPE).
void ignoreSigpipe();

}  // namespace cluster
}  // namespace orvex

#endif
