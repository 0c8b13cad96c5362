#ifndef ORVEX_FIELD_H
#define ORVEX_FIELD_H

#include <cstdint>
#include <string>

#include "DataTypes.h"
#include "Optional.h"
#include "OrvexDate.h"
#include "OrvexExport.h"

// One typed cell of a result row. Only the optional belonging to dataType is meant to be
// set; a NULL cell has type UNKNOWN and no value.
class ORVEX_EXPORT Field {
public:
    Field() = default;
    explicit Field(TSDataType::TSDataType type) : dataType(type) {}
    Field(const Field&) = default;
    Field(Field&&) noexcept = default;
    Field& operator=(const Field&) = default;
    Field& operator=(Field&&) noexcept = default;
    ~Field() = default;

    // OBJECT cells always count as null here, even with bytes in stringValue.
    bool isNull() const;

    TSDataType::TSDataType dataType = TSDataType::UNKNOWN;
    Optional<bool> boolValue;
    Optional<int32_t> intValue;
    Optional<OrvexDate> dateValue;
    Optional<int64_t> longValue;
    Optional<float> floatValue;
    Optional<double> doubleValue;
    Optional<std::string> stringValue;
};

#endif  // ORVEX_FIELD_H
