/*
 * Encodes one record's typed values into the byte layout that typed record requests carry. Each
 * value becomes a type byte followed by its payload. Fixed-width kinds are copied in wire byte
 * order, dates are sent as a 4-byte big-endian integer, and strings are sent as a 4-byte
 * big-endian length plus their bytes. Callers run checkRecordValues first, either through
 * putValuesIntoBuffer or on their own, so a malformed record is refused before any byte is
 * appended.
 */
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "Exceptions.h"
#include "OrvexDate.h"
#include "model/ByteOrder.h"
#include "model/Counted.h"
#include "model/KindTraits.h"
#include "model/StringLength.h"
#include "model/TypeNames.h"
#include "session/WritePath.h"

namespace {

// True when the type maps to a storage kind. Only such types need a non-null value and get a
// payload.
bool carriesValue(TSDataType::TSDataType type) {
    return orvex::storageKindOf(type) != orvex::StorageKind::None;
}

}  // namespace

int8_t WritePath::getDataTypeNumber(TSDataType::TSDataType type) {
    // Types with no storage kind are written as -1, so the reader sees a marker byte with nothing
    // after it.
    return carriesValue(type) ? static_cast<int8_t>(type) : static_cast<int8_t>(-1);
}

void WritePath::appendValues(std::string& buffer, const char* value, int length) {
    // A zero or negative width appends nothing.
    if (length <= 0) return;
    if (orvex::kHostIsBigEndian) {
        buffer.append(value, static_cast<size_t>(length));
        return;
    }
    // Reversed copy: bytes 01 02 03 04 in memory are appended as 04 03 02 01.
    for (int i = length - 1; i >= 0; --i) buffer.push_back(value[i]);
}

void WritePath::checkRecordValues(const std::string& deviceId,
                                  const std::vector<std::string>& measurements,
                                  const std::vector<TSDataType::TSDataType>& types,
                                  const std::vector<char*>& values) {
    // The measurement count is not checked here, so measurements may be shorter than values.
    if (types.size() != values.size()) {
        throw OrvexException("A record of device " + deviceId +
                             " needs one type per value, got " +
                             orvex::counted(types.size(), "type", "types") + " for " +
                             orvex::counted(values.size(), "value", "values"));
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == nullptr && carriesValue(types[i])) {
            // When there are fewer measurement names than values, the message names only the
            // device.
            const std::string which = i < measurements.size()
                                          ? "measurement " + measurements[i] + " of device "
                                          : std::string("device ");
            throw OrvexException("Value " + std::to_string(i) + " of type " +
                                 orvex::typeText(types[i]) + " (" + which + deviceId + ") is null");
        }
    }
}

void WritePath::putValuesIntoBuffer(const std::string& deviceId,
                                    const std::vector<std::string>& measurements,
                                    const std::vector<TSDataType::TSDataType>& types,
                                    const std::vector<char*>& values, std::string& buffer) {
    // Checked before anything is appended, so a refused record leaves the buffer as it was.
    checkRecordValues(deviceId, measurements, types, values);
    for (size_t i = 0; i < values.size(); ++i) {
        const TSDataType::TSDataType type = types[i];
        const char* value = values[i];
        // Every value, including one with no storage kind, starts with its type byte. A kind with
        // no encoder runs the empty lambda and adds nothing more.
        buffer.push_back(static_cast<char>(getDataTypeNumber(type)));
        orvex::visitKind(
            orvex::storageKindOf(type),
            [&](auto traits) {
                using Traits = decltype(traits);
                using Cell = orvex::CellOf<Traits>;
                if constexpr (Traits::kPlainWire) {
                    // A plain kind of kWireWidth 8 adds 8 bytes after the type byte, 9 in total.
                    appendValues(buffer, value, static_cast<int>(Traits::kWireWidth));
                } else if constexpr (std::is_same_v<Cell, OrvexDate>) {
                    const int32_t date =
                        parseDateExpressionToInt(*reinterpret_cast<const OrvexDate*>(value));
                    char bytes[4];
                    orvex::storeBigEndian32(bytes, static_cast<uint32_t>(date));
                    buffer.append(bytes, sizeof(bytes));
                } else {
                    // Any kind that is neither plain nor a date must hold std::string cells, or
                    // the build fails.
                    static_assert(std::is_same_v<Cell, std::string>, "a kind without an encoder");
                    // strlen requires a NUL-terminated value, and the terminator is not sent.
                    const size_t length = std::strlen(value);
                    char prefix[4];
                    orvex::storeBigEndian32(prefix,
                                            orvex::stringLengthField(length, "record value"));
                    buffer.append(prefix, sizeof(prefix));
                    buffer.append(value, length);
                }
            },
            [] {});
    }
}
