// A test cluster as a program of its own: `orvex_test_node [--port P] [--nodes N]
// [--discard-writes]` serves N nodes (default 1) on 127.0.0.1:P, P+1, ... (P 0: ephemeral
// ports), prints one line "ready <port> ..." when they accept connections, and stops them on
// SIGINT or SIGTERM. With --discard-writes every write is acknowledged (status 200) without
// being decoded or stored, so that a client's sending speed is measured, not the store's.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "support/TestCluster.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: orvex_test_node [--port P] [--nodes N] [--discard-writes]\n");
    return 2;
}

bool parseInt(const char* text, int lo, int hi, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 6667;
    int nodes = 1;
    bool discardWrites = false;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--port") == 0 && k + 1 < argc) {
            if (!parseInt(argv[++k], 0, 65535, port)) return usage();
        } else if (std::strcmp(argv[k], "--nodes") == 0 && k + 1 < argc) {
            if (!parseInt(argv[++k], 1, 3, nodes)) return usage();
        } else if (std::strcmp(argv[k], "--discard-writes") == 0) {
            discardWrites = true;
        } else {
            return usage();
        }
    }

    // Blocked before any thread starts, so that every server thread inherits the mask and
    // only sigwait below receives the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        orvex::cluster::ClusterOptions options;
        options.nodes = static_cast<size_t>(nodes);
        options.logRequestBodies = false;
        options.discardWrites = discardWrites;
        for (int n = 0; n < nodes; ++n) options.ports.push_back(port == 0 ? 0 : port + n);
        orvex::cluster::TestCluster cluster(options);
        std::string line = "ready";
        for (size_t n = 0; n < cluster.size(); ++n) line += " " + std::to_string(cluster.port(n));
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&stopSignals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex_test_node: %s\n", e.what());
        return 1;
    }
    return 0;
}
