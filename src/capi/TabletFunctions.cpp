// Tablet handles: creation, filling row by row, row count, reset and destruction.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrvexDate.h"
#include "Tablet.h"
#include "capi/Conversions.h"
#include "capi/Frame.h"
#include "capi/Handles.h"
#include "capi/SessionGuard.h"
#include "model/Counted.h"
#include "model/TabletCallNames.h"
#include "orvex_c.h"

using namespace orvex::capi;

namespace {

// A C index as the tablet's unsigned index: a negative one becomes huge and so out of range.
size_t widen(int index) { return static_cast<size_t>(static_cast<int64_t>(index)); }

// A C tablet's refusals name the C calls that fill it.
const char* cAddValue(orvex::StorageKind kind) {
    switch (kind) {
        case orvex::StorageKind::Boolean:
            return "ts_tablet_add_value_bool";
        case orvex::StorageKind::Int32:
            return "ts_tablet_add_value_int32";
        case orvex::StorageKind::Int64:
            return "ts_tablet_add_value_int64";
        case orvex::StorageKind::Float:
            return "ts_tablet_add_value_float";
        case orvex::StorageKind::Double:
            return "ts_tablet_add_value_double";
        case orvex::StorageKind::ByteString:
            return "ts_tablet_add_value_string";
        case orvex::StorageKind::Date:
            return "ts_tablet_add_value_date";
        default:
            return "ts_tablet_add_value_*";
    }
}

std::string cValueHint(orvex::StorageKind kind) {
    return std::string("write it with ") + cAddValue(kind);
}

std::string cMarkNull(size_t column, size_t row) {
    return "ts_tablet_add_null(tablet, " + std::to_string(column) + ", " + std::to_string(row) +
           ")";
}

const orvex::TabletCallNames kCTabletCalls{"ts_tablet_add_timestamp", "the row count", cAddValue,
                                           cValueHint, cMarkNull};

// "3 columns (0 to 2)": a count with the indexes it allows.
std::string countedIndexes(size_t count, const char* one, const char* many) {
    const std::string text = orvex::counted(count, one, many);
    if (count == 0) return text;
    if (count == 1) return text + " (0)";
    return text + " (0 to " + std::to_string(count - 1) + ")";
}

// Why C setter `call` cannot reach cell (columnIndex, rowIndex) of `tablet`, in the order
// Tablet::addValue checks (column, capacity, row count) but in the C caller's terms: the C
// calls and the indexes as the caller passed them. Empty when the cell is there to write.
std::string missingCell(const char* call, const Tablet& tablet, int columnIndex, int rowIndex) {
    const std::string head = std::string(call) + ": ";
    if (widen(columnIndex) >= tablet.schemas.size()) {
        return head + "column " + std::to_string(columnIndex) + " does not exist; the tablet has " +
               countedIndexes(tablet.schemas.size(), "column", "columns");
    }
    if (widen(rowIndex) >= tablet.maxRowNumber) {
        return head + "row " + std::to_string(rowIndex) + " does not exist; the tablet has room for " +
               countedIndexes(tablet.maxRowNumber, "row", "rows") + ", as given to ts_tablet_new";
    }
    if (widen(rowIndex) >= tablet.rowSize) {
        return head + "row " + std::to_string(rowIndex) + " is not in use yet (the row count is " +
               std::to_string(tablet.rowSize) + "); give it a time with ts_tablet_add_timestamp" +
               "(tablet, " + std::to_string(rowIndex) +
               ", time) first, or raise the row count with ts_tablet_set_row_count";
    }
    return std::string();
}

CTablet_* newTablet(const char* deviceId, int columnCount, const char** columnNames,
                    const int* dataTypes, const int* categories, bool withCategories,
                    int maxRowNumber) noexcept {
    return guardedHandle([&]() -> CTablet_* {
        const std::vector<std::string> names =
            toStringVector(columnNames, columnCount, "columnNames");
        const std::vector<TSDataType::TSDataType> types =
            toEnumVector<TSDataType::TSDataType>(dataTypes, columnCount, "dataTypes");
        std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
        schemas.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i) schemas.emplace_back(names[i], types[i]);
        std::vector<ColumnCategory> columnCategories =
            withCategories ? toEnumVector<ColumnCategory>(categories, columnCount, "categories")
                           : std::vector<ColumnCategory>(names.size(), ColumnCategory::FIELD);
        Tablet tablet(toText(deviceId, "deviceId"), schemas, columnCategories, widen(maxRowNumber),
                      false, Tablet::WithoutValueColumnsTag{});
        tablet.createColumns();
        // C fills a tablet through the setters alone, so every row and cell can be checked.
        tablet.requireSetterFilling();
        tablet.setCallNames(kCTabletCalls);
        return new CTablet_(std::move(tablet));
    });
}

// The setters: `value` gives the C++ value to store, made only once the cell is known to
// exist (a string setter's NULL is refused after the indexes).
template <class Value>
int64_t addValue(const char* call, CTablet_* tablet, int columnIndex, int rowIndex,
                 Value&& value) noexcept {
    return onHandle(tablet, "tablet is null", [&](CTablet_& t) {
        const std::string missing = missingCell(call, t.tablet, columnIndex, rowIndex);
        if (!missing.empty()) return fail(kInvalidArgument, missing.c_str());
        t.tablet.addValue(widen(columnIndex), widen(rowIndex), value());
        return kOk;
    });
}

}  // namespace

CTablet_* ts_tablet_new(const char* deviceId, int columnCount, const char** columnNames,
                        const int* dataTypes, int maxRowNumber) {
    return newTablet(deviceId, columnCount, columnNames, dataTypes, nullptr, false, maxRowNumber);
}

CTablet_* ts_tablet_new_with_category(const char* deviceId, int columnCount,
                                      const char** columnNames, const int* dataTypes,
                                      const int* categories, int maxRowNumber) {
    return newTablet(deviceId, columnCount, columnNames, dataTypes, categories, true, maxRowNumber);
}

void ts_tablet_destroy(CTablet_* tablet) { delete tablet; }

int64_t ts_tablet_add_timestamp(CTablet_* tablet, int rowIndex, int64_t timestamp) {
    return onHandle(tablet, "tablet is null", [&](CTablet_& t) {
        t.tablet.addTimestamp(widen(rowIndex), timestamp);
        return kOk;
    });
}

int64_t ts_tablet_add_value_bool(CTablet_* tablet, int columnIndex, int rowIndex, bool value) {
    return addValue("ts_tablet_add_value_bool", tablet, columnIndex, rowIndex,
                    [&] { return value; });
}

int64_t ts_tablet_add_value_int32(CTablet_* tablet, int columnIndex, int rowIndex, int32_t value) {
    return addValue("ts_tablet_add_value_int32", tablet, columnIndex, rowIndex,
                    [&] { return value; });
}

int64_t ts_tablet_add_value_int64(CTablet_* tablet, int columnIndex, int rowIndex, int64_t value) {
    return addValue("ts_tablet_add_value_int64", tablet, columnIndex, rowIndex,
                    [&] { return value; });
}

int64_t ts_tablet_add_value_float(CTablet_* tablet, int columnIndex, int rowIndex, float value) {
    return addValue("ts_tablet_add_value_float", tablet, columnIndex, rowIndex,
                    [&] { return value; });
}

int64_t ts_tablet_add_value_double(CTablet_* tablet, int columnIndex, int rowIndex, double value) {
    return addValue("ts_tablet_add_value_double", tablet, columnIndex, rowIndex,
                    [&] { return value; });
}

int64_t ts_tablet_add_value_string(CTablet_* tablet, int columnIndex, int rowIndex,
                                   const char* value) {
    return addValue("ts_tablet_add_value_string", tablet, columnIndex, rowIndex,
                    [&] { return toText(value, "value"); });
}

int64_t ts_tablet_add_value_date(CTablet_* tablet, int columnIndex, int rowIndex, int32_t year,
                                 int32_t month, int32_t day) {
    // As the typed C values elsewhere: a set date of the three numbers, not checked here.
    return addValue("ts_tablet_add_value_date", tablet, columnIndex, rowIndex,
                    [&] { return OrvexDate(year, month, day); });
}

int64_t ts_tablet_add_null(CTablet_* tablet, int columnIndex, int rowIndex) {
    return onHandle(tablet, "tablet is null", [&](CTablet_& t) {
        // The same bounds as a value of that cell: the column exists and the row is in use.
        const std::string missing =
            missingCell("ts_tablet_add_null", t.tablet, columnIndex, rowIndex);
        if (!missing.empty()) return fail(kInvalidArgument, missing.c_str());
        const size_t column = widen(columnIndex);
        const size_t row = widen(rowIndex);
        if (column >= t.tablet.bitMaps.size() || !t.tablet.bitMaps[column].mark(row)) {
            return fail(kInvalidArgument,
                        "ts_tablet_add_null: the column's null mask is too short");
        }
        return kOk;
    });
}

int64_t ts_tablet_set_row_count(CTablet_* tablet, int rowCount) {
    return onHandle(tablet, "tablet is null", [&](CTablet_& t) {
        if (rowCount < 0 || static_cast<size_t>(rowCount) > t.tablet.maxRowNumber) {
            return fail(kInvalidArgument, "rowCount out of range [0, maxRowNumber]");
        }
        t.tablet.rowSize = static_cast<size_t>(rowCount);
        return kOk;
    });
}

int ts_tablet_get_row_count(CTablet_* tablet) {
    return tablet == nullptr ? 0 : static_cast<int>(tablet->tablet.rowSize);
}

void ts_tablet_reset(CTablet_* tablet) {
    if (tablet != nullptr) tablet->tablet.reset();
}
