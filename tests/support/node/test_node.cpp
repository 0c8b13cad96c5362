// A test cluster as a program of its own, for trying the library and for integration tests
// of its users; its help text below says what it does and understands.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "SessionDefaults.h"
#include "support/TestCluster.h"

namespace {

// Kept in step with the README's section on the test node.
const std::string kHelp =
    std::string() +
    "usage: orvex_test_node [--port P] [--nodes N] [--user U] [--password W]\n"
    "                       [--discard-writes] [--help]\n"
    "\n"
    "An in-memory test cluster for trying orvex_session: N nodes (1 to 3, default 1) on\n"
    "127.0.0.1 ports P, P+1, ... (default 6667; 0 picks free ports). It keeps everything\n"
    "in memory and stops on SIGINT or SIGTERM (Ctrl-C).\n"
    "It accepts one login, user U with password W (default: the library's default user\n"
    "and password, \"" +
    orvex::kDefaultUser + "\" and \"" + orvex::kDefaultPassword +
    "\", so that sessions left at their defaults log in),\n"
    "and refuses any other with status 801. A login that names a database the node does\n"
    "not have (a table session's database) is refused with status 904, as USE of it is.\n"
    "When the nodes accept connections it prints one line on standard output:\n"
    "  ready <port> [<port> ...]\n"
    "--discard-writes acknowledges every write without storing it (for benchmarks).\n"
    "\n"
    "Statements (keywords in any case, a trailing ';' ignored, names as written):\n"
    "  SELECT * FROM <device|table> [WHERE time <op> <n> [AND time <op> <n>]]\n"
    "      <op> is >, >=, <, <= or =. No column list: read the columns you want by name.\n"
    "  SHOW DATABASES | SHOW TIMESERIES <path or prefix.**> | SHOW AVAILABLE URLS\n"
    "  SHOW NODES IN DEVICE TEMPLATE <name>\n"
    "  CREATE DATABASE <name> | DROP DATABASE <name> | USE <database>\n"
    "Anything else is answered with status 700 \"Unsupported statement: <text>\".\n"
    "Writes (records, tablets, table tablets), schema and template calls, raw-data and\n"
    "last-data queries are served as calls, not statements.\n";

// What was wrong with the command line, then the help, on standard error.
int usage(const std::string& fault) {
    // The returned status 2 is passed straight out of main as the exit status for a bad command
    // line.
    std::fprintf(stderr, "orvex_test_node: %s\n\n", fault.c_str());
    std::fputs(kHelp.c_str(), stderr);
    return 2;
}

// Only a whole decimal number in [lo, hi] is accepted: strtol's end pointer must have moved and
// reached the terminator, so "", "12x" and "7 " are refused. Out-of-range input that strtol clamps
// also falls outside [lo, hi].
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
    std::string user = orvex::kDefaultUser;
    std::string password = orvex::kDefaultPassword;
    // Options are handled left to right, so a repeated option keeps its last value, and --help
    // returns at once wherever it appears.
    for (int k = 1; k < argc; ++k) {
        const std::string option = argv[k];
        if (option == "--user" || option == "--password") {
            // An option that needs a value has nothing to read when it is the last argument.
            if (k + 1 == argc) return usage("option " + option + " needs a value");
            (option == "--user" ? user : password) = argv[++k];
        } else if (option == "--port" || option == "--nodes") {
            if (k + 1 == argc) return usage("option " + option + " needs a value");
            const bool isPort = option == "--port";
            const std::string value = argv[++k];
            // Ports take 0 to 65535 and node counts take 1 to 3; both the bounds and the variable
            // written depend on which option was given.
            if (!parseInt(value.c_str(), isPort ? 0 : 1, isPort ? 65535 : 3,
                          isPort ? port : nodes)) {
                return usage("option " + option + " takes " + (isPort ? "0 to 65535" : "1 to 3") +
                             ", not '" + value + "'");
            }
        } else if (option == "--discard-writes") {
            discardWrites = true;
        } else if (option == "--help" || option == "-h") {
            std::fputs(kHelp.c_str(), stdout);
            return 0;
        } else {
            return usage("unknown option '" + option + "'");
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
        options.users = {{user, password}};
        // With port 0, every node asks for a free port; otherwise the nodes take consecutive
        // ports, so --port 7000 --nodes 3 uses 7000, 7001 and 7002.
        for (int n = 0; n < nodes; ++n) options.ports.push_back(port == 0 ? 0 : port + n);
        // The cluster is built inside the try, so a failure to start is reported on standard error
        // with exit status 1.
        orvex::cluster::TestCluster cluster(options);
        std::string line = "ready";
        // Ports are read back from the running cluster rather than the options, so with port 0 the
        // line shows the ports actually chosen.
        for (size_t n = 0; n < cluster.size(); ++n) line += " " + std::to_string(cluster.port(n));
        std::printf("%s\n", line.c_str());
        // Flushed at once because a process reading standard output through a pipe would otherwise
        // not see the ready line until the buffer fills or the program ends.
        std::fflush(stdout);
        int received = 0;
        // The main thread blocks here until SIGINT or SIGTERM arrives; leaving the try scope then
        // destroys the cluster before main returns 0.
        sigwait(&stopSignals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex_test_node: %s\n", e.what());
        return 1;
    }
    return 0;
}
