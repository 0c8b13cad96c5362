#ifndef ORVEX_SESSION_ENCODED_TABLET_H
#define ORVEX_SESSION_ENCODED_TABLET_H

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// One tree-model tablet already in the form an entry of a multi-tablet request carries it:
// its device, its columns' names and type codes, its cells and its times encoded as the wire
// holds them, and its row count. A request is built by moving these fields in, never copying.
struct EncodedTablet {
    std::string device;
    std::vector<std::string> measurements;
    std::vector<int32_t> types;
    std::string values;
    std::string timestamps;
    int32_t rows = 0;
};

}  // namespace orvex

#endif  // ORVEX_SESSION_ENCODED_TABLET_H
