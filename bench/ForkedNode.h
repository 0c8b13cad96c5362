#ifndef ORVEX_BENCH_FORKED_NODE_H
#define ORVEX_BENCH_FORKED_NODE_H

// A test node in a child process of its own, so that what the benchmark's process measures
// (CPU, page faults, resident memory) is the client's alone. Made before the parent starts
// any thread of its own: the child runs nothing of the parent's but the node.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/TestCluster.h"

namespace orvex {
namespace bench {

class ForkedNode {
public:
    using Script = std::function<void(orvex::cluster::TestCluster&)>;

    // `setUp` scripts the node (delays, holds) before it is reported ready; `every`, when
    // given, runs every half second after that (to top up scripted answers, say).
    ForkedNode(orvex::cluster::ClusterOptions options, const Script& setUp,
               const Script& every = nullptr) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(fds[0]);
            serve(fds[1], options, setUp, every);
        }
        ::close(fds[1]);
        const bool told = ::read(fds[0], &port_, sizeof(port_)) == sizeof(port_);
        ::close(fds[0]);
        if (!told) throw std::runtime_error("the child node did not start");
    }
    ~ForkedNode() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ForkedNode(const ForkedNode&) = delete;
    ForkedNode& operator=(const ForkedNode&) = delete;

    int port() const { return port_; }
    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // Moves the child to the cores its parent may not use, when there are any: a benchmark
    // pinned to some cores (taskset) then measures its own threads on them, and the node's
    // threads run beside them rather than in their place.
    static void awayFromParent() {
        cpu_set_t parent;
        CPU_ZERO(&parent);
        if (::sched_getaffinity(0, sizeof(parent), &parent) != 0) return;
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        cpu_set_t rest;
        CPU_ZERO(&rest);
        for (long cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &parent)) CPU_SET(cpu, &rest);
        }
        if (CPU_COUNT(&rest) > 0) ::sched_setaffinity(0, sizeof(rest), &rest);
    }

    [[noreturn]] static void serve(int fd, const orvex::cluster::ClusterOptions& options,
                                   const Script& setUp, const Script& every) {
        awayFromParent();
        orvex::cluster::ignoreSigpipe();
        orvex::cluster::TestCluster cluster(options);
        setUp(cluster);
        const int port = cluster.port(0);
        if (::write(fd, &port, sizeof(port)) != sizeof(port)) ::_exit(1);
        for (;;) {  // until the parent kills it
            if (!every) {
                ::pause();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            every(cluster);
        }
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_FORKED_NODE_H
