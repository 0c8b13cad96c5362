/*
 * Turns the C API's arguments into library values: texts, lists, enum codes, key–value maps, TLS
 * settings and typed record values. Each converter validates before it builds anything and throws
 * std::invalid_argument or std::length_error, leaving the conversion into a status to the caller's
 * guard. Enum codes are cast straight through, which the static_asserts tie to the C header's
 * constants at build time. TypedValueCopies::copy owns a per-call copy of each value and returns
 * pointers into those copies, which is why its object must outlive every use of the list.
 */
#include "capi/Conversions.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "OrvexDate.h"
#include "capi/Frame.h"
#include "model/KindTraits.h"
#include "model/TypeNames.h"
#include "orvex_c.h"

namespace orvex {
namespace capi {

namespace {

// The codes of orvex_c.h are the library's own, passed through unchanged.
constexpr bool same(int cCode, int libraryCode) { return cCode == libraryCode; }
// If a code in orvex_c.h ever differs, the build fails here, instead of toEnumVector's plain cast
// silently turning a C type into another library type.
static_assert(
    same(TS_TYPE_BOOLEAN, TSDataType::BOOLEAN) && same(TS_TYPE_INT32, TSDataType::INT32) &&
        same(TS_TYPE_INT64, TSDataType::INT64) && same(TS_TYPE_FLOAT, TSDataType::FLOAT) &&
        same(TS_TYPE_DOUBLE, TSDataType::DOUBLE) && same(TS_TYPE_TEXT, TSDataType::TEXT) &&
        same(TS_TYPE_UNKNOWN, TSDataType::UNKNOWN) &&
        same(TS_TYPE_TIMESTAMP, TSDataType::TIMESTAMP) && same(TS_TYPE_DATE, TSDataType::DATE) &&
        same(TS_TYPE_BLOB, TSDataType::BLOB) && same(TS_TYPE_STRING, TSDataType::STRING) &&
        same(TS_TYPE_OBJECT, TSDataType::OBJECT),
    "orvex_c.h type codes differ from TSDataType");
static_assert(same(TS_COLUMN_TAG, TAG) && same(TS_COLUMN_FIELD, FIELD),
              "orvex_c.h column categories differ from ColumnCategory");

// A NULL array with count 0 is accepted, so callers may pass NULL, 0 for an empty list.
void checkArray(const void* array, int count, const char* what) {
    if (array == nullptr && count > 0) throw std::invalid_argument(std::string(what) + " is null");
}

}  // namespace

void checkCount(int count, const char* what) {
    if (count < 0) {
        throw std::length_error(std::string(what) + ": count must not be negative, got " +
                                std::to_string(count));
    }
}

std::string toText(const char* text, const char* what) {
    if (text == nullptr) throw std::invalid_argument(std::string(what) + " is null");
    return std::string(text);
}

std::string toTextOrEmpty(const char* text) { return text == nullptr ? std::string() : text; }

// The count is checked before the array and before reserve. A negative count cast to size_t would
// become enormous, so -1 must throw length_error first. A NULL element throws invalid_argument
// naming `what`.
std::vector<std::string> toStringVector(const char* const* array, int count, const char* what) {
    checkCount(count, what);
    checkArray(array, count, what);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(toText(array[i], what));
    return out;
}

// Codes are cast without a check against the enum's listed values. An unlisted int passes through
// as it is.
template <class Enum>
std::vector<Enum> toEnumVector(const int* codes, int count, const char* what) {
    checkCount(count, what);
    checkArray(codes, count, what);
    std::vector<Enum> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(static_cast<Enum>(codes[i]));
    return out;
}

// Explicit instantiations matching the extern template declarations in the header; these are the
// only enum types other units can use.
template std::vector<TSDataType::TSDataType> toEnumVector(const int*, int, const char*);
template std::vector<TSEncoding::TSEncoding> toEnumVector(const int*, int, const char*);
template std::vector<CompressionType::CompressionType> toEnumVector(const int*, int, const char*);
template std::vector<ColumnCategory> toEnumVector(const int*, int, const char*);

// Here count 0 or below returns before the arrays are read, so a negative count is not an error,
// unlike in toStringVector. For example, keys {"a","a"} with values {"1","2"} give a→"2".
std::map<std::string, std::string> toStringMap(int count, const char* const* keys,
                                               const char* const* values) {
    std::map<std::string, std::string> out;
    if (count <= 0) return out;
    checkArray(keys, count, "keys");
    checkArray(values, count, "values");
    for (int i = 0; i < count; ++i) out[toText(keys[i], "key")] = toText(values[i], "value");
    return out;
}

// Both checks run before `out` is written, so a refused combination leaves it unchanged. Failures
// are returned through fail rather than thrown.
int64_t makeSslConfig(SslConfig& out, const char* trustCertFilePath,
                      const char* clientCertificateFilePath, const char* clientPrivateKeyFilePath) {
    if (trustCertFilePath == nullptr) return fail(kInvalidArgument, "trustCertFilePath is null");
    if ((clientCertificateFilePath == nullptr) != (clientPrivateKeyFilePath == nullptr)) {
        return fail(kInvalidArgument,
                    "clientCertificateFilePath and clientPrivateKeyFilePath must both be null or "
                    "both be set");
    }
    out.useSSL = true;
    out.trustCertFilePath = trustCertFilePath;
    out.clientCertificateFilePath = toTextOrEmpty(clientCertificateFilePath);
    out.clientPrivateKeyFilePath = toTextOrEmpty(clientPrivateKeyFilePath);
    return kOk;
}

// Room for any one value: the scalar kinds in `scalar` (aligned for int64_t and double), a
// date in `date`, text in `text`.
struct TypedValueCopies::Copy {
    // Zero-filled, so a cell shorter than 8 bytes (a bool or an int32) leaves the rest of the slot
    // zero.
    alignas(8) char scalar[8] = {};
    OrvexDate date;
    std::string text;
};

// Defined here, where Copy is complete, since destroying unique_ptr<Copy> needs the full type.
TypedValueCopies::TypedValueCopies() = default;
TypedValueCopies::~TypedValueCopies() = default;

// Two passes: the first only refuses, so a refused record allocates no copy; the second copies.
// types[i] is read for every value, values[i] only when its kind stores something.
std::vector<char*> TypedValueCopies::copy(const int* types, void* const* values, int count,
                                          const Record& record, Nulls nulls) {
    checkCount(count, "values");
    checkArray(types, count, "types");
    checkArray(values, count, "values");
    for (int i = 0; i < count; ++i) {
        // Under Refuse, NULL is an error only when the type carries a value. The measurement is
        // named only when the converted list reaches position i.
        if (nulls == Nulls::Refuse && values[i] == nullptr &&
            storageKindOf(types[i]) != StorageKind::None) {
            const size_t at = static_cast<size_t>(i);
            const std::string which =
                at < record.measurements.size()
                    ? "measurement " + record.measurements[at] + " of device "
                    : std::string("device ");
            throw std::invalid_argument("value " + std::to_string(i) + " of record " +
                                        std::to_string(record.index) + " (" + which +
                                        record.device + ") is null but its type " +
                                        orvex::typeText(types[i]) + " needs a value");
        }
    }
    std::vector<char*> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const StorageKind kind = storageKindOf(types[i]);
        // A kind that stores nothing, or a NULL under AsNull, gives NULL, and no Copy is made for
        // it.
        if (kind == StorageKind::None || values[i] == nullptr) {
            out.push_back(nullptr);
            continue;
        }
        // Owned before its address is handed out, so nothing leaks if a later step throws.
        copies_.push_back(std::make_unique<Copy>());
        Copy& c = *copies_.back();
        const void* value = values[i];
        visitKind(
            kind,
            [&](auto traits) {
                using Traits = decltype(traits);
                using Cell = CellOf<Traits>;
                // Plain wire cells are copied byte for byte by cell size; an INT64 copies 8 bytes,
                // a FLOAT 4.
                if constexpr (Traits::kPlainWire) {
                    static_assert(sizeof(Cell) <= sizeof(c.scalar), "a scalar cell fits");
                    std::memcpy(c.scalar, value, sizeof(Cell));
                    out.push_back(c.scalar);
                } else if constexpr (std::is_same_v<Cell, OrvexDate>) {
                    // A C date is three int32: year, month, day.
                    int32_t ymd[3];
                    std::memcpy(ymd, value, sizeof(ymd));
                    // The three ints are handed to OrvexDate as they are; no range is checked
                    // here.
                    c.date = OrvexDate(ymd[0], ymd[1], ymd[2]);
                    out.push_back(reinterpret_cast<char*>(&c.date));
                } else {
                    static_assert(std::is_same_v<Cell, std::string>, "a kind without a copy");
                    // Reads up to the first NUL. &c.text[0] points into the string owned by the
                    // Copy; for empty text it points at the terminating NUL.
                    c.text = static_cast<const char*>(value);
                    out.push_back(&c.text[0]);
                }
            },
            [] {});
    }
    return out;
}

}  // namespace capi
}  // namespace orvex
