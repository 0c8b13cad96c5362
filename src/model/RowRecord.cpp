/*
 * Renders a RowRecord as one text line: the timestamp unless it is -1, then each field, all
 * separated by tabs and ended by a newline.
 */
#include "RowRecord.h"
#include "model/DateText.h"

#include <cstdio>

namespace {

std::string formatFixed(double v) {
    char buffer[400];  // "%f" of the largest double needs 317 characters
    // Prints six decimals, so 1.5 becomes 1.500000; should snprintf report more characters than
    // fit, the length is clamped to what the buffer holds without its terminator.
    int n = std::snprintf(buffer, sizeof(buffer), "%f", v);
    if (n < 0) {
        return std::string();
    }
    size_t len =
        static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1;
    return std::string(buffer, len);
}

void appendCell(std::string& out, const Field& field) {
    if (field.dataType == TSDataType::OBJECT) {
        // OBJECT counts as null in isNull() but still shows the bytes it holds.
        out += field.stringValue.is_initialized() ? field.stringValue.value() : "null";
        return;
    }
    // A kind without storage gives an empty cell, which still keeps its tab separators.
    if (orvex::storageKindOf(field.dataType) == orvex::StorageKind::None) {
        return;
    }
    // Only non-null fields reach the switch below, which reads each kind's value without checking
    // that it is set.
    if (field.isNull()) {
        out += "null";
        return;
    }
    switch (orvex::storageKindOf(field.dataType)) {
        case orvex::StorageKind::Boolean:
            out += field.boolValue.value() ? "true" : "false";
            break;
        case orvex::StorageKind::Int32:
            out += std::to_string(field.intValue.value());
            break;
        case orvex::StorageKind::Int64:
            out += std::to_string(field.longValue.value());
            break;
        case orvex::StorageKind::Float:
            out += formatFixed(static_cast<double>(field.floatValue.value()));
            break;
        case orvex::StorageKind::Double:
            out += formatFixed(field.doubleValue.value());
            break;
        case orvex::StorageKind::ByteString:
            out += field.stringValue.value();
            break;
        case orvex::StorageKind::Date:
            out += orvex::dateText(field.dateValue.value());
            break;
        case orvex::StorageKind::None:
            break;
    }
}

}  // namespace

std::string RowRecord::toString() const {
    std::string out;
    // -1 marks a record without a timestamp; its line then begins with the first field.
    if (timestamp != -1) {
        out += std::to_string(timestamp);
        out += '\t';
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += '\t';
        }
        appendCell(out, fields[i]);
    }
    out += '\n';
    return out;
}
