/*
 * Maps wire type codes to upper-case names and back, and renders a stored Value as text by reading
 * the field its type uses.
 */
#include "support/ClusterValue.h"

#include <sstream>

namespace orvex {
namespace cluster {

const char* typeName(int type) {
    switch (type) {
        case kBoolean:
            return "BOOLEAN";
        case kInt32:
            return "INT32";
        case kInt64:
            return "INT64";
        case kFloat:
            return "FLOAT";
        case kDouble:
            return "DOUBLE";
        case kText:
            return "TEXT";
        case kTimestamp:
            return "TIMESTAMP";
        case kDate:
            return "DATE";
        case kBlob:
            return "BLOB";
        case kString:
            return "STRING";
        case kObject:
            return "OBJECT";
        default:
            return "UNKNOWN";
    }
}

int typeFromName(const std::string& name) {
    // Looks names up through typeName so both directions agree; kNoType is not listed, so its name
    // and any unknown name give -1.
    for (int t : {kBoolean, kInt32, kInt64, kFloat, kDouble, kText, kTimestamp, kDate, kBlob,
                  kString, kObject}) {
        if (name == typeName(t)) return t;
    }
    return -1;
}

std::string Value::toString() const {
    // Null prints "null" whatever its type, before any field is read.
    if (isNull) return "null";
    std::ostringstream out;
    switch (type) {
        case kBoolean:
            return i ? "true" : "false";
        case kFloat:
        case kDouble:
            out << d;
            return out.str();
        default:
            // Binary types return their bytes unchanged; other integers, dates included, print i
            // in decimal.
            if (isBinaryType(type)) return s;
            out << i;
            return out.str();
    }
}

}  // namespace cluster
}  // namespace orvex
