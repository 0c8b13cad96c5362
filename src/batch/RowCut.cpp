#include "batch/RowCut.h"

#include <algorithm>
#include <cstring>

#include "batch/RequestSize.h"

namespace orvex {
namespace batch {

namespace {

// A piece is cut when its tablet would hold more than this many times the cells its rows
// carry (plus a little): a device whose column set grows far beyond a row's starts a new
// tablet instead of sending a wall of nulls.
constexpr size_t kPaddingFactor = 8;
constexpr size_t kPaddingAllowance = 4096;
// What a tablet costs beyond its bytes when two ways of cutting are weighed: the fewer tablets
// of one device, the fewer calls.
constexpr size_t kPieceCost = 512;

// Digits of the radix order: 11 bits, so that a count table stays in the first-level cache.
constexpr unsigned kRadixBits = 11;
constexpr size_t kRadixBuckets = size_t{1} << kRadixBits;
// Past this many passes a comparison sort is the cheaper one.
constexpr unsigned kRadixMaxPasses = 3;

// Fills `order` (n entries) with the row numbers 0..n-1 ordered by time, rows of one time in
// row order, by a least-significant-digit radix sort of the times' offsets from the
// smallest; false, leaving `order` unspecified, when the times span too wide a range for
// that to be cheaper than a comparison sort.
bool radixOrder(const std::vector<int64_t>& times, std::vector<uint32_t>& order,
                std::vector<uint32_t>& spare, std::vector<uint32_t>& counts) {
    const size_t n = order.size();
    const auto range = std::minmax_element(times.begin(), times.begin() + n);
    const int64_t low = *range.first;
    // The span as an unsigned offset: wraps correctly for any two int64 values.
    const uint64_t span = static_cast<uint64_t>(*range.second) - static_cast<uint64_t>(low);
    unsigned passes = 0;
    for (uint64_t left = span; left != 0; left >>= kRadixBits) ++passes;
    if (passes > kRadixMaxPasses) return false;
    for (uint32_t r = 0; r < n; ++r) order[r] = r;
    spare.resize(n);
    counts.resize(kRadixBuckets);
    for (unsigned pass = 0; pass < passes; ++pass) {
        const unsigned shift = pass * kRadixBits;
        auto digit = [&](uint32_t r) {
            return static_cast<size_t>(
                ((static_cast<uint64_t>(times[r]) - static_cast<uint64_t>(low)) >> shift) &
                (kRadixBuckets - 1));
        };
        std::fill(counts.begin(), counts.end(), 0);
        for (size_t k = 0; k < n; ++k) ++counts[digit(order[k])];
        uint32_t total = 0;
        for (uint32_t& count : counts) {
            const uint32_t here = count;
            count = total;
            total += here;
        }
        // Stable: rows of one digit keep the order of the previous pass.
        for (size_t k = 0; k < n; ++k) spare[counts[digit(order[k])]++] = order[k];
        order.swap(spare);
    }
    return true;
}

// Records where each row is stored and what the cut needs of it, and orders the rows by
// (time, add order): of two rows with one time the later added stays later, so it is the one
// the node keeps.
void indexRows(const StoredRows& store, SendOrder& order, CutScratch& scratch) {
    const size_t n = store.rows();
    std::vector<const char*>& rows = order.rows;
    rows.reserve(n);
    // One pass over the store, in the order it was written: what the cut needs of each row
    // is then read from small arrays, not from rows scattered by the sort.
    std::vector<size_t>& texts = scratch.texts;
    std::vector<uint32_t>& shapes = scratch.shapes;
    std::vector<int64_t>& times = scratch.times;
    texts.resize(n);
    shapes.resize(n);
    times.resize(n);
    store.forEachRow([&](const char* at, size_t text) {
        const size_t r = rows.size();
        rows.push_back(at);
        times[r] = StoredRows::timeOf(at);
        shapes[r] = StoredRows::shapeOf(at);
        texts[r] = text;
    });
    if (store.inOrder()) return;
    order.order.resize(n);
    if (!radixOrder(times, order.order, scratch.spare, scratch.counts)) {
        std::vector<std::pair<int64_t, uint32_t>>& keyed = scratch.keyed;
        keyed.resize(n);
        for (uint32_t r = 0; r < n; ++r) keyed[r] = {times[r], r};
        std::sort(keyed.begin(), keyed.end());
        for (size_t k = 0; k < n; ++k) order.order[k] = keyed[k].second;
    }
}

void cutByRows(const StoredRows& store, const SendOrder& order, size_t target, size_t index,
               std::vector<Piece>& out, CutScratch& scratch) {
    const size_t n = store.rows();
    const std::vector<size_t>& texts = scratch.texts;
    const std::vector<uint32_t>& shapes = scratch.shapes;
    const Columns* columns = store.columns();
    std::vector<uint64_t>& marks = scratch.columnMarks;
    marks.assign(columns != nullptr ? columns->size() : 0, 0);
    uint64_t stamp = 0;
    Piece piece;
    size_t width = 0, nameBytes = 0, rowWidth = 0, textBytes = 0, cells = 0;
    uint32_t pieceShape = 0;  // the shape of every row of the piece so far, if one
    bool oneShape = false;
    auto start = [&](size_t k) {
        piece = Piece();
        piece.buffer = index;
        piece.from = k;
        width = nameBytes = rowWidth = textBytes = cells = 0;
        oneShape = false;
        ++stamp;
    };
    auto finish = [&](size_t k) {
        piece.to = k;
        piece.bytes =
            tabletBytes(store.key().size(), width, nameBytes, k - piece.from, rowWidth, textBytes);
        piece.full = oneShape && cells == (k - piece.from) * width;
        // Rows without a single value carry nothing to store.
        if (!piece.columns.empty()) out.push_back(std::move(piece));
    };
    start(0);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t r = order.at(k);
        const uint32_t shape = shapes[r];
        const size_t rowCells = store.shapeSize(shape);
        size_t addColumns = 0, addNames = 0, addWidth = 0;
        auto measure = [&](uint32_t c) {
            if (marks[c] == stamp) return;
            ++addColumns;
            addNames += (*columns)[c].name.size();
            addWidth += (*columns)[c].width;
        };
        // A row of the piece's one shape adds no column.
        const bool sameShape = oneShape && shape == pieceShape;
        if (!sameShape) store.forEachColumn(shape, measure);
        const size_t rowsAfter = k - piece.from + 1;
        if (rowsAfter > 1) {
            const size_t bytes =
                tabletBytes(store.key().size(), width + addColumns, nameBytes + addNames, rowsAfter,
                            rowWidth + addWidth, textBytes + texts[r]);
            const size_t tabletCells = rowsAfter * (width + addColumns);
            const size_t carried = cells + rowCells;
            if (bytes > target || tabletCells > kPaddingFactor * carried + kPaddingAllowance) {
                finish(k);
                start(k);
                addColumns = addNames = addWidth = 0;
                store.forEachColumn(shape, measure);
            }
        }
        if (!sameShape || k == piece.from) {
            store.forEachColumn(shape, [&](uint32_t c) {
                if (marks[c] == stamp) return;
                marks[c] = stamp;
                piece.columns.push_back(c);
            });
            oneShape = k == piece.from;
            pieceShape = shape;
        }
        width += addColumns;
        nameBytes += addNames;
        rowWidth += addWidth;
        textBytes += texts[r];
        cells += rowCells;
    }
    finish(n);
}

// Emits the rows at `picks` (ascending) as pieces of the columns `group`.
void emitGroup(const StoredRows& store, const SendOrder& order, size_t target, size_t index,
               const std::vector<uint32_t>& group, std::vector<uint32_t>& picks, size_t nameBytes,
               size_t rowWidth, std::vector<Piece>& out, const CutScratch& scratch) {
    std::sort(picks.begin(), picks.end());
    // A row's text bytes are taken whole: an upper bound of those its cells of the group hold.
    Piece piece;
    size_t textBytes = 0;
    auto finish = [&] {
        piece.buffer = index;
        piece.from = 0;
        piece.to = piece.picks.size();
        piece.columns = group;
        piece.bytes =
            tabletBytes(store.key().size(), group.size(), nameBytes, piece.to, rowWidth, textBytes);
        out.push_back(std::move(piece));
        piece = Piece();
        textBytes = 0;
    };
    for (uint32_t k : picks) {
        const size_t text = scratch.texts[order.at(k)];
        if (!piece.picks.empty() &&
            tabletBytes(store.key().size(), group.size(), nameBytes, piece.picks.size() + 1,
                        rowWidth, textBytes + text) > target) {
            finish();
        }
        piece.picks.push_back(k);
        textBytes += text;
    }
    finish();
}

void cutByColumns(const StoredRows& store, const SendOrder& order, size_t target, size_t index,
                  std::vector<Piece>& out, CutScratch& scratch) {
    const size_t n = store.rows();
    const Columns& columns = *store.columns();
    const size_t width = columns.size();
    // The rows of each column, in time order, and the text bytes each column holds.
    std::vector<uint32_t>& start = scratch.columnStart;
    std::vector<uint32_t>& rowsOf = scratch.columnRows;
    std::vector<size_t>& textOf = scratch.columnText;
    start.assign(width + 1, 0);
    textOf.assign(width, 0);
    for (size_t k = 0; k < n; ++k) {
        store.forEachColumn(scratch.shapes[order.at(k)], [&](uint32_t c) { ++start[c + 1]; });
    }
    for (size_t c = 0; c < width; ++c) start[c + 1] += start[c];
    rowsOf.resize(start[width]);
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (size_t k = 0; k < n; ++k) {
        const char* at = order.row(k);
        const uint32_t shape = StoredRows::shapeOf(at);
        const char* p = StoredRows::cellsOf(at);
        store.forEachColumn(shape, [&](uint32_t c) {
            rowsOf[next[c]++] = static_cast<uint32_t>(k);
            if (columns[c].kind == StorageKind::ByteString) {
                uint32_t length;
                std::memcpy(&length, p, sizeof(length));
                textOf[c] += length;
                p += sizeof(length) + length;
            } else {
                p += columns[c].width;
            }
        });
    }
    // Greedy over the columns in order of first appearance: a column joins the group when
    // the group's times and values stay within 1.5 times those of its cells alone.
    std::vector<uint64_t>& marks = scratch.rowMarks;
    marks.assign(n, 0);
    uint64_t stamp = 1;
    std::vector<uint32_t> group, picks;
    size_t groupWidth = 0, groupNames = 0, groupText = 0, groupAlone = 0;
    auto flush = [&] {
        if (group.empty()) return;
        emitGroup(store, order, target, index, group, picks, groupNames, groupWidth, out, scratch);
        group.clear();
        picks.clear();
        groupWidth = groupNames = groupText = groupAlone = 0;
        ++stamp;
    };
    for (uint32_t c = 0; c < width; ++c) {
        const size_t cells = start[c + 1] - start[c];
        if (cells == 0) continue;
        const size_t alone = cells * (8 + columns[c].width) + textOf[c];
        size_t added = 0;
        for (size_t i = start[c]; i < start[c + 1]; ++i) added += marks[rowsOf[i]] != stamp;
        const size_t merged =
            (picks.size() + added) * (8 + groupWidth + columns[c].width) + groupText + textOf[c];
        if (!group.empty() && 2 * merged > 3 * (groupAlone + alone)) flush();
        for (size_t i = start[c]; i < start[c + 1]; ++i) {
            const uint32_t k = rowsOf[i];
            if (marks[k] == stamp) continue;
            marks[k] = stamp;
            picks.push_back(k);
        }
        group.push_back(c);
        groupWidth += columns[c].width;
        groupNames += columns[c].name.size();
        groupText += textOf[c];
        groupAlone += alone;
    }
    flush();
}

}  // namespace

SendOrder cutRows(const StoredRows& store, size_t target, size_t index, std::vector<Piece>& out,
                  CutScratch& scratch) {
    SendOrder order;
    if (store.rows() == 0) return order;
    indexRows(store, order, scratch);
    const size_t before = out.size();
    cutByRows(store, order, target, index, out, scratch);
    size_t carried = 0;
    for (size_t r = 0; r < store.rows(); ++r) carried += store.shapeSize(scratch.shapes[r]);
    size_t tabletCells = 0;
    for (size_t p = before; p < out.size(); ++p) {
        tabletCells += (out[p].to - out[p].from) * out[p].columns.size();
    }
    if (tabletCells <= 2 * carried) return order;
    // Rows carrying few of the columns: cutting by columns may send far fewer bytes.
    std::vector<Piece>& other = scratch.other;
    other.clear();
    cutByColumns(store, order, target, index, other, scratch);
    auto cost = [](const Piece* from, const Piece* to) {
        size_t bytes = 0;
        for (const Piece* p = from; p != to; ++p) bytes += p->bytes + kPieceCost;
        return bytes;
    };
    if (cost(other.data(), other.data() + other.size()) <
        cost(out.data() + before, out.data() + out.size())) {
        out.resize(before);
        for (Piece& piece : other) out.push_back(std::move(piece));
    }
    other.clear();
    return order;
}

}  // namespace batch
}  // namespace orvex
