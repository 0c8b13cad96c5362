#ifndef ORVEX_TEST_CLUSTER_VALUE_H
#define ORVEX_TEST_CLUSTER_VALUE_H

#include <cstdint>
#include <string>

namespace orvex {
namespace cluster {

// Type codes as they travel on the wire; the test server keeps its own copy so that it
// does not depend on the library's data-model headers for decoding what clients send.
enum TypeCode : int {
    kBoolean = 0,
    kInt32 = 1,
    kInt64 = 2,
    kFloat = 3,
    kDouble = 4,
    kText = 5,
    kTimestamp = 8,
    kDate = 9,
    kBlob = 10,
    kString = 11,
    kObject = 12,
    kNoType = 255,  // a record value sent without a type: stored as null
};

inline bool isBinaryType(int type) {
    return type == kText || type == kBlob || type == kString || type == kObject;
}
inline bool is32BitType(int type) { return type == kInt32 || type == kFloat || type == kDate; }
inline bool is64BitType(int type) {
    return type == kInt64 || type == kDouble || type == kTimestamp;
}
inline bool isKnownType(int type) {
    return type == kBoolean || is32BitType(type) || is64BitType(type) || isBinaryType(type);
}

const char* typeName(int type);             // "INT32", ...; "UNKNOWN" for anything else
int typeFromName(const std::string& name);  // -1 when unknown

// One cell of the in-memory store. Integers (booleans as 0/1, dates as yyyymmdd) live in
// `i`, floating point numbers in `d`, byte strings in `s`.
struct Value {
    int type = kNoType;
    bool isNull = true;
    int64_t i = 0;
    double d = 0;
    std::string s;

    static Value null(int type) {
        Value v;
        v.type = type;
        return v;
    }
    static Value integer(int type, int64_t x) {
        Value v = null(type);
        v.isNull = false;
        v.i = x;
        return v;
    }
    static Value real(int type, double x) {
        Value v = null(type);
        v.isNull = false;
        v.d = x;
        return v;
    }
    static Value bytes(int type, std::string x) {
        Value v = null(type);
        v.isNull = false;
        v.s = std::move(x);
        return v;
    }

    // Text form used by SHOW results and the example's expectations.
    std::string toString() const;
    bool operator==(const Value& o) const {
        return type == o.type && isNull == o.isNull && i == o.i && d == o.d && s == o.s;
    }
};

}  // namespace cluster
}  // namespace orvex

#endif
