/*
 * Tells whether a Field holds no value by testing the optional member that its data type uses.
 * Several types share one member, and a date counts as null when it is unset or is not a date.
 */
#include "Field.h"

bool Field::isNull() const {
    switch (dataType) {
        case TSDataType::BOOLEAN:
            return !boolValue.is_initialized();
        case TSDataType::INT32:
            return !intValue.is_initialized();
        case TSDataType::INT64:
        case TSDataType::TIMESTAMP:
            return !longValue.is_initialized();
        case TSDataType::FLOAT:
            return !floatValue.is_initialized();
        case TSDataType::DOUBLE:
            return !doubleValue.is_initialized();
        case TSDataType::TEXT:
        case TSDataType::BLOB:
        case TSDataType::STRING:
            return !stringValue.is_initialized();
        case TSDataType::DATE:
            return !dateValue.is_initialized() || dateValue.value().is_not_a_date();
        // Any other type, UNKNOWN included, reads as null.
        default:
            return true;
    }
}
