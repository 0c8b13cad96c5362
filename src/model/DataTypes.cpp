/*
 * Maps type names to TSDataType codes and back through one shared table, scanned front to back in
 * both directions. A name not in the table gives UNKNOWN, and a code not in it gives a null name,
 * which typeText turns into a numbered phrase.
 */
#include "DataTypes.h"

#include <string>

#include "model/TypeNames.h"

namespace {

struct TypeName {
    const char* name;
    TSDataType::TSDataType type;
};

// Both scans return the first match, so each name and each code is meant to appear once here;
// their order does not affect the results.
constexpr TypeName kTypeNames[] = {
    {"BOOLEAN", TSDataType::BOOLEAN},     {"INT32", TSDataType::INT32},
    {"INT64", TSDataType::INT64},         {"FLOAT", TSDataType::FLOAT},
    {"DOUBLE", TSDataType::DOUBLE},       {"TEXT", TSDataType::TEXT},
    {"TIMESTAMP", TSDataType::TIMESTAMP}, {"DATE", TSDataType::DATE},
    {"BLOB", TSDataType::BLOB},           {"STRING", TSDataType::STRING},
    {"OBJECT", TSDataType::OBJECT},
};

}  // namespace

TSDataType::TSDataType getDataTypeByStr(const std::string& typeStr) {
    for (const TypeName& entry : kTypeNames) {
        if (typeStr == entry.name) {
            return entry.type;
        }
    }
    return TSDataType::UNKNOWN;
}

TSDataType::TSDataType getTSDataTypeFromString(const std::string& typeStr) {
    return getDataTypeByStr(typeStr);
}

// A code not in the table, say 99, reads as "of code 99" instead of a name.
std::string orvex::typeText(int32_t code) {
    const char* name = typeNameOf(code);
    return name != nullptr ? std::string(name) : "of code " + std::to_string(code);
}

const char* orvex::typeNameOf(int32_t code) {
    for (const TypeName& entry : kTypeNames) {
        if (code == entry.type) {
            return entry.name;
        }
    }
    return nullptr;
}
