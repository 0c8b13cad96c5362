// Queries of a tree-model session, data set handles and row record handles.

#include <memory>
#include <string>
#include <vector>

#include "OrvexDate.h"
#include "Session.h"
#include "capi/Conversions.h"
#include "capi/Frame.h"
#include "capi/Handles.h"
#include "capi/SessionGuard.h"
#include "orvex_c.h"

using namespace orvex::capi;

namespace {

// The field at `index`, or nullptr when the handle, its row or the index is not usable.
const Field* fieldAt(const CRowRecord_* record, int index) noexcept {
    // A negative index is refused before the cast, since -1 cast to size_t would wrap to the
    // largest value.
    if (record == nullptr || !record->record || index < 0) return nullptr;
    const std::vector<Field>& fields = record->record->fields;
    if (static_cast<size_t>(index) >= fields.size()) return nullptr;
    return &fields[static_cast<size_t>(index)];
}

template <class T>
T slotValue(const Field* field, const Optional<T> Field::*slot, T neutral) noexcept {
    // The member pointer selects which Optional to read. A missing field or an unset slot gives
    // `neutral`, so reading a field through a getter whose slot it does not fill returns 0, false
    // or 0.0 rather than failing.
    if (field == nullptr || !(field->*slot).is_initialized()) return neutral;
    return (field->*slot).value();
}

// Clears the last error and refuses a handle without a data set; then runs `body`, storing
// the text of any failure. Returns `neutral` whenever it cannot answer.
template <class T, class Body>
T iterate(CSessionDataSet_* dataSet, T neutral, Body&& body) noexcept {
    clearLastError();
    if (dataSet == nullptr) {
        setLastError("dataSet is null");
        return neutral;
    }
    // Kept apart from a NULL handle by its message, both returning `neutral`.
    if (!dataSet->dataSet) {
        setLastError("dataSet is not initialized");
        return neutral;
    }
    // Catches every exception, not only std::exception, since the function is noexcept.
    try {
        return body(*dataSet->dataSet);
    } catch (...) {
        statusOfCurrentException();
        return neutral;
    }
}

// Returns "" rather than NULL for any unusable input, and, unlike iterate, does not touch the last
// error. A valid entry is copied into the buffer kept for its kind (column names or column types).
const char* columnEntry(CSessionDataSet_* dataSet, int index, Buffer buffer) noexcept {
    if (dataSet == nullptr || !dataSet->dataSet || index < 0) return "";
    const std::vector<std::string>& list = buffer == Buffer::ColumnName
                                               ? dataSet->dataSet->getColumnNames()
                                               : dataSet->dataSet->getColumnTypeList();
    if (static_cast<size_t>(index) >= list.size()) return "";
    return keepInBuffer(buffer, list[static_cast<size_t>(index)]);
}

}  // namespace

// ---- Queries ----

int64_t ts_session_execute_query(CSession_* session, const char* sql, CSessionDataSet_** dataSet) {
    // The SQL is converted inside the lambda, so a NULL sql throws within the guard and becomes a
    // status like any other failure.
    return onSession(session, [&](Session& s) {
        return runQuery(dataSet, [&] { return s.executeQueryStatement(toText(sql, "sql")); });
    });
}

int64_t ts_session_execute_query_with_timeout(CSession_* session, const char* sql,
                                              int64_t timeoutInMs, CSessionDataSet_** dataSet) {
    // timeoutInMs is passed to the session unchecked.
    return onSession(session, [&](Session& s) {
        return runQuery(dataSet,
                        [&] { return s.executeQueryStatement(toText(sql, "sql"), timeoutInMs); });
    });
}

int64_t ts_session_execute_raw_data_query(CSession_* session, int pathCount, const char** paths,
                                          int64_t startTime, int64_t endTime,
                                          CSessionDataSet_** dataSet) {
    // pathCount is checked in toStringVector: a negative count gives length_error, and a NULL path
    // array with a positive count gives invalid_argument.
    return onSession(session, [&](Session& s) {
        return runQuery(dataSet, [&] {
            return s.executeRawDataQuery(toStringVector(paths, pathCount, "paths"), startTime,
                                         endTime);
        });
    });
}

int64_t ts_session_execute_last_data_query(CSession_* session, int pathCount, const char** paths,
                                           CSessionDataSet_** dataSet) {
    return onSession(session, [&](Session& s) {
        return runQuery(dataSet, [&] {
            return s.executeLastDataQuery(toStringVector(paths, pathCount, "paths"));
        });
    });
}

int64_t ts_session_execute_last_data_query_with_time(CSession_* session, int pathCount,
                                                     const char** paths, int64_t lastTime,
                                                     CSessionDataSet_** dataSet) {
    return onSession(session, [&](Session& s) {
        return runQuery(dataSet, [&] {
            return s.executeLastDataQuery(toStringVector(paths, pathCount, "paths"), lastTime);
        });
    });
}

// ---- Data sets ----

bool ts_dataset_has_next(CSessionDataSet_* dataSet) {
    // A failure also gives false, so the end of the data and an error are told apart only by the
    // last error, which iterate clears first.
    return iterate(dataSet, false, [](SessionDataSet& d) { return d.hasNext(); });
}

// A NULL row from next() is returned as NULL without setting an error. The handle holds the row
// through its shared pointer and stays in a unique_ptr until release().
CRowRecord_* ts_dataset_next(CSessionDataSet_* dataSet) {
    return iterate(dataSet, static_cast<CRowRecord_*>(nullptr),
                   [](SessionDataSet& d) -> CRowRecord_* {
                       std::shared_ptr<RowRecord> row = d.next();
                       if (!row) return nullptr;
                       auto handle = std::make_unique<CRowRecord_>();
                       handle->record = std::move(row);
                       return handle.release();
                   });
}

// The count is taken from the column names list; a NULL or empty handle gives 0 and sets no error.
int ts_dataset_get_column_count(CSessionDataSet_* dataSet) {
    if (dataSet == nullptr || !dataSet->dataSet) return 0;
    return static_cast<int>(dataSet->dataSet->getColumnNames().size());
}

const char* ts_dataset_get_column_name(CSessionDataSet_* dataSet, int index) {
    return columnEntry(dataSet, index, Buffer::ColumnName);
}

const char* ts_dataset_get_column_type(CSessionDataSet_* dataSet, int index) {
    return columnEntry(dataSet, index, Buffer::ColumnType);
}

// The size is passed through unchecked, and a failure of setFetchSize is swallowed by the guard.
void ts_dataset_set_fetch_size(CSessionDataSet_* dataSet, int fetchSize) {
    if (dataSet == nullptr || !dataSet->dataSet) return;
    guardedValue(0, [&] {
        dataSet->dataSet->setFetchSize(fetchSize);
        return 0;
    });
}

void ts_dataset_destroy(CSessionDataSet_* dataSet) {
    if (dataSet == nullptr) return;
    if (dataSet->dataSet) {
        // A failed close is dropped: the handle is released all the same.
        guardedValue(0, [&] {
            // Closed with false before the handle is deleted; the handle is freed whether or not
            // the close succeeds.
            dataSet->dataSet->closeOperationHandle(false);
            return 0;
        });
    }
    delete dataSet;  // ~SessionDataSet never raises
}

// ---- Row records ----

void ts_row_record_destroy(CRowRecord_* record) { delete record; }

// -1 for a NULL or empty handle.
int64_t ts_row_record_get_timestamp(CRowRecord_* record) {
    if (record == nullptr || !record->record) return -1;
    return record->record->timestamp;
}

int ts_row_record_get_field_count(CRowRecord_* record) {
    if (record == nullptr || !record->record) return 0;
    return static_cast<int>(record->record->fields.size());
}

// TS_TYPE_NONE for a missing handle, a missing row or an index out of range.
int ts_row_record_get_data_type(CRowRecord_* record, int index) {
    const Field* field = fieldAt(record, index);
    return field == nullptr ? TS_TYPE_NONE : static_cast<int>(field->dataType);
}

bool ts_row_record_get_bool(CRowRecord_* record, int index) {
    return slotValue(fieldAt(record, index), &Field::boolValue, false);
}

int32_t ts_row_record_get_int32(CRowRecord_* record, int index) {
    return slotValue(fieldAt(record, index), &Field::intValue, int32_t{0});
}

int64_t ts_row_record_get_int64(CRowRecord_* record, int index) {
    return slotValue(fieldAt(record, index), &Field::longValue, int64_t{0});
}

float ts_row_record_get_float(CRowRecord_* record, int index) {
    return slotValue(fieldAt(record, index), &Field::floatValue, 0.0f);
}

double ts_row_record_get_double(CRowRecord_* record, int index) {
    return slotValue(fieldAt(record, index), &Field::doubleValue, 0.0);
}

const char* ts_row_record_get_string(CRowRecord_* record, int index) {
    const Field* field = fieldAt(record, index);
    // "" for an unusable field or one with no string. The text is copied into the string value
    // buffer.
    if (field == nullptr || !field->stringValue.is_initialized()) return "";
    return keepInBuffer(Buffer::StringValue, field->stringValue.value());
}

int64_t ts_row_record_get_string_byte_length(CRowRecord_* record, int index) {
    const Field* field = fieldAt(record, index);
    // The byte count of the stored string, so a caller can read text holding NUL bytes together
    // with ts_row_record_get_string.
    if (field == nullptr || !field->stringValue.is_initialized()) return 0;
    return static_cast<int64_t>(field->stringValue.value().size());
}

int32_t ts_row_record_get_date_int32(CRowRecord_* record, int index) {
    const Field* field = fieldAt(record, index);
    // Only a DATE field holding a real date is converted; every other case gives 0.
    if (field == nullptr || field->dataType != TSDataType::DATE ||
        !field->dateValue.is_initialized() || field->dateValue.value().is_not_a_date()) {
        return 0;
    }
    // A year outside 1000..9999 is refused by the conversion: 0 as well.
    return guardedValue(int32_t{0},
                        [&] { return parseDateExpressionToInt(field->dateValue.value()); });
}

bool ts_row_record_is_null(CRowRecord_* record, int index) {
    const Field* field = fieldAt(record, index);
    // An unusable handle or an index out of range also counts as null, so true does not mean the
    // field exists.
    return field == nullptr || field->isNull();
}
