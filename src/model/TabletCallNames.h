#ifndef ORVEX_MODEL_TABLET_CALL_NAMES_H
#define ORVEX_MODEL_TABLET_CALL_NAMES_H

#include <cstddef>
#include <string>

#include "DataTypes.h"

namespace orvex {

// The calls a tablet's refusals tell the caller to make. A tablet is filled through
// different calls from C++ (addTimestamp, addValue, bitMaps) and from the C interface
// (ts_tablet_*), and a refusal names the ones its caller has. Tables are static: a tablet
// keeps a pointer to one.
struct TabletCallNames {
    // The call that gives a row its time: "addTimestamp".
    const char* addTimestamp;
    // What the row count is called: "rowSize".
    const char* rowCount;
    // The call that writes a cell of a column of this kind: "addValue".
    const char* (*addValue)(StorageKind kind);
    // What to pass to a column of this kind, as the end of a sentence: "pass a value of type
    // double, float, int64_t or int32_t, ...".
    std::string (*valueHint)(StorageKind kind);
    // The call that marks a cell null: "bitMaps[1].mark(4)".
    std::string (*markNull)(size_t column, size_t row);
};

// The names of the C++ calls, used unless a tablet is given others.
const TabletCallNames& cppTabletCalls();

}  // namespace orvex

#endif  // ORVEX_MODEL_TABLET_CALL_NAMES_H
