#ifndef ORVEX_TEST_TEST_ENDPOINT_H
#define ORVEX_TEST_TEST_ENDPOINT_H

#include <string>

#include "common_types.h"

namespace orvex {
namespace test {

// A wire endpoint with both fields set, for tables of node lists.
inline TEndPoint endpoint(const std::string& ip, int port) {
    TEndPoint e;
    e.__set_ip(ip);
    e.__set_port(port);
    return e;
}

inline TEndPoint loopback(int port) { return endpoint("127.0.0.1", port); }

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_TEST_ENDPOINT_H
