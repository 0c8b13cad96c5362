#ifndef ORVEX_TEST_RESULT_BLOCKS_H
#define ORVEX_TEST_RESULT_BLOCKS_H

// Cuts the rows of a query answer into the TsBlocks of one batch, as the test server sends
// them (encoded with TsBlockBuilder).

#include <string>
#include <vector>

#include "support/ClusterStore.h"

namespace orvex {
namespace cluster {

struct BlockOptions {
    int rowsPerBlock = 1000;  // a batch is cut into blocks of at most this many rows
    bool runLength = true;    // columns whose rows are all alike go out run-length encoded
    bool emptyBlock = false;  // every batch also carries one block without rows
};

// One block of rows [begin, end) of `rs`.
std::string encodeTsBlock(const ResultSet& rs, size_t begin, size_t end, bool runLength);

// The blocks of one batch, rows [begin, end): the ones prepared for `begin` when there are.
std::vector<std::string> encodeBatch(const ResultSet& rs, size_t begin, size_t end,
                                     const BlockOptions& options);

}  // namespace cluster
}  // namespace orvex

#endif
