/*
 * Builds the single static table of C++ call names that tablet refusals quote. It holds fixed
 * strings for the timestamp call and the row count. It also holds three functions: one names the
 * value call, one says what a column of a given storage kind accepts, and one spells the call that
 * marks a cell null.
 */
#include "model/TabletCallNames.h"

namespace orvex {

namespace {

const char* cppAddValue(StorageKind) { return "addValue"; }

// Any kind outside the seven listed, such as None, falls to the default and gets a hint that no
// value fits.
std::string cppValueHint(StorageKind kind) {
    switch (kind) {
        case StorageKind::Boolean:
            return "pass a value of type bool";
        case StorageKind::Int32:
            return "pass a value of type int32_t";
        case StorageKind::Int64:
            return "pass a value of type int64_t or int32_t, converting it first if need be";
        case StorageKind::Float:
            return "pass a value of type float or int32_t, converting it first if need be";
        case StorageKind::Double:
            return "pass a value of type double, float, int64_t or int32_t, converting it "
                   "first if need be";
        case StorageKind::ByteString:
            return "pass a value of type std::string or a character string";
        case StorageKind::Date:
            return "pass a value of type OrvexDate";
        default:
            return "no value type fits it";
    }
}

std::string cppMarkNull(size_t column, size_t row) {
    return "bitMaps[" + std::to_string(column) + "].mark(" + std::to_string(row) + ")";
}

}  // namespace

const TabletCallNames& cppTabletCalls() {
    // A function-local static is built once, on the first call, so every tablet can keep a pointer
    // to it for the rest of the program.
    static const TabletCallNames names{"addTimestamp", "rowSize", cppAddValue, cppValueHint,
                                       cppMarkNull};
    return names;
}

}  // namespace orvex
