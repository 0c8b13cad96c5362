#ifndef ORVEX_TEST_CLUSTER_OPTIONS_H
#define ORVEX_TEST_CLUSTER_OPTIONS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SessionDefaults.h"
#include "support/ResultBlocks.h"

namespace orvex {
namespace cluster {

// Files of a TLS node. With `clientCa` set the node also demands a client certificate
// signed by it.
struct TlsServerFiles {
    std::string certificate;
    std::string privateKey;
    std::string clientCa;
};

struct ClusterOptions {
    size_t nodes = 1;        // 1 to 3
    std::vector<int> ports;  // fixed ports per node; missing entries are ephemeral
    std::optional<TlsServerFiles> tls;
    bool discardWrites = false;    // acknowledge writes without decoding or storing them
    bool logRequestBodies = true;  // keep a copy of each request in the request log
    int defaultFetchSize = 5000;   // rows of a first batch when the request names none
    BlockOptions blocks;
    // Logins the nodes accept, user -> password; any other is refused like a node refuses a
    // wrong password. By default the library's own default login, so that sessions left at
    // their defaults log in; empty accepts anyone.
    std::map<std::string, std::string> users{{kDefaultUser, kDefaultPassword}};
};

}  // namespace cluster
}  // namespace orvex

#endif
