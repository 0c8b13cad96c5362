/*
 * Runs a cluster of nodes that all share one ClusterState, which holds the options, the store,
 * scripts, leader rules, request records and latches. Each node starts on the port given for it in
 * the options, or on port 0. The cluster's controls check the node index and then pass the call on
 * to that shared state. The file also defines fake servers for failure tests: ports that refuse,
 * stay silent, close at once, or trickle bytes forever. All of them sit on loopback ports chosen
 * by the kernel through bindLoopback.
 */
#include "support/TestCluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/ClusterNode.h"
#include "support/ClusterState.h"
#include "support/Promptly.h"

namespace orvex {
namespace cluster {

// call_once sets the handler only once, however many clusters or ports run. Ignoring SIGPIPE
// process-wide makes a write to a closed peer fail with EPIPE instead of ending the test process.
void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

TestCluster::TestCluster(ClusterOptions options) {
    ignoreSigpipe();
    // Checked before any state or thread is created, so a bad count leaves nothing to clean up.
    if (options.nodes < 1 || options.nodes > 3) {
        throw std::invalid_argument("a test cluster has 1 to 3 nodes");
    }
    state_ = std::make_shared<ClusterState>(std::move(options));
    // Node n takes ports[n] when the list has that many entries, else 0; with nodes 3 and ports
    // {6667}, node 0 gets 6667 and nodes 1 and 2 get 0.
    for (size_t n = 0; n < state_->options.nodes; ++n) {
        nodes_.push_back(std::make_unique<ClusterNode>(state_, n));
        nodes_.back()->start(n < state_->options.ports.size() ? state_->options.ports[n] : 0);
    }
}

// Stops every node explicitly before the members nodes_ and state_ are released.
TestCluster::~TestCluster() {
    for (auto& node : nodes_) node->stop();
}

size_t TestCluster::size() const { return nodes_.size(); }
int TestCluster::port(size_t node) const { return nodes_.at(node)->port(); }
TEndPoint TestCluster::endpoint(size_t node) const { return state_->endpoint(node); }
std::string TestCluster::url(size_t node) const {
    return "127.0.0.1:" + std::to_string(port(node));
}

std::vector<std::string> TestCluster::urls() const {
    std::vector<std::string> out;
    for (size_t n = 0; n < size(); ++n) out.push_back(url(n));
    return out;
}

void TestCluster::stopNode(size_t node) { nodes_.at(node)->stop(); }
// Restarts on the port the node reported, so url() and endpoint() stay valid across a stop and a
// start.
void TestCluster::startNode(size_t node) { nodes_.at(node)->start(nodes_.at(node)->port()); }
bool TestCluster::isRunning(size_t node) const { return nodes_.at(node)->running(); }
ClusterStore& TestCluster::store() { return state_->store; }

void TestCluster::script(size_t node, const std::string& op, const Scripted& action) {
    if (node >= size()) throw std::out_of_range("no node " + std::to_string(node));
    state_->script(node, op, action);
}

HeldCall TestCluster::hold(size_t node, const std::string& op) {
    if (node >= size()) throw std::out_of_range("no node " + std::to_string(node));
    // The latch exists before the script that refers to it is queued; HeldCall shares the state so
    // it can release that latch.
    const size_t latch = state_->newLatch();
    state_->script(node, op, Scripted::hold(latch));
    return HeldCall(state_, latch);
}

void TestCluster::setLeader(const std::string& deviceKey, size_t node) {
    if (node >= size()) throw std::out_of_range("no node " + std::to_string(node));
    state_->setLeader(deviceKey, node);
}

void TestCluster::clearScripts() {
    state_->clearScripts();
    state_->clearLeaders();
}

std::vector<RequestRecord> TestCluster::requests(const std::string& op) const {
    return state_->requests(op);
}
void TestCluster::clearRequests() { state_->clearRequests(); }
Counters TestCluster::counters() const { return state_->counters(); }

// Polls openLeftovers() until it is empty or the time runs out; on a timeout the caller gets the
// last description seen.
std::string TestCluster::waitUntilNothingOpen(int timeoutMs) const {
    std::string open;
    test::holdsWithin(std::chrono::milliseconds(timeoutMs), [&] {
        open = state_->openLeftovers();
        return open.empty();
    });
    return open;
}

namespace {

// A TCP socket bound to an ephemeral port of 127.0.0.1 (listening when `listening`).
int bindLoopback(bool listening, int* port) {
    // Shared by every fake port below; on failure the socket is closed and the error thrown.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname reads the chosen port back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The || chain calls listen only for listening sockets and reads the name only after every
    // earlier step succeeded.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd, 16) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind: ") + std::strerror(err));
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

RefusingPort::RefusingPort() {
    // A socket that is bound but never listens owns the port; connections to it are
    // answered with a reset, and no other process can take the port meanwhile.
    fd_ = bindLoopback(false, &port_);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

// Listening but never accepting: the kernel completes handshakes into the backlog of 16, and
// whatever clients send stays unread.
SilentPort::SilentPort() { fd_ = bindLoopback(true, &port_); }

SilentPort::~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
}

ClosingPort::ClosingPort() {
    fd_ = bindLoopback(true, &port_);
    // The 20 ms poll timeout lets the thread see stop_ regularly; each connection it accepts is
    // closed at once.
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd listening{fd_, POLLIN, 0};
            if (::poll(&listening, 1, 20) != 1) continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client >= 0) ::close(client);
        }
    });
}

// stop_ is set before the join so the loop ends within about one poll interval. The socket is
// closed only after the join, so the thread never polls a closed descriptor.
ClosingPort::~ClosingPort() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

TricklingPort::TricklingPort(std::string prefix, int intervalMs)
    : prefix_(std::move(prefix)), intervalMs_(intervalMs) {
    ignoreSigpipe();
    fd_ = bindLoopback(true, &port_);
    thread_ = std::thread([this] { serve(); });
}

TricklingPort::~TricklingPort() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

// Keeps every accepted client open until stop. Each client gets the prefix once on arrival, and
// then every client gets one zero byte per interval.
void TricklingPort::serve() {
    std::vector<int> clients;
    auto nextByte = std::chrono::steady_clock::now();
    while (!stop_) {
        pollfd listening{fd_, POLLIN, 0};
        if (::poll(&listening, 1, 20) == 1) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client >= 0) {
                ::send(client, prefix_.data(), prefix_.size(), MSG_NOSIGNAL);
                clients.push_back(client);
            }
        }
        // nextByte advances by the interval instead of being reset from now. With 100 ms, bytes go
        // out at the start, then at start+100, start+200, and so on; a loop that runs late sends
        // again on its next passes to catch up.
        if (std::chrono::steady_clock::now() < nextByte) continue;
        nextByte += std::chrono::milliseconds(intervalMs_);
        const char zero = 0;
        // MSG_DONTWAIT keeps a peer that never reads, and so has a full buffer, from blocking the
        // loop for everyone else.
        for (int client : clients) ::send(client, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Clients are closed only here, once stop_ ends the loop.
    for (int client : clients) ::close(client);
}

}  // namespace cluster
}  // namespace orvex
