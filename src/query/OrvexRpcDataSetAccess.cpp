// Column lookups and typed reads of the current row of the query cursor. Nothing here moves
// the cursor; the reads only set lastReadWasNull.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "query/OrvexRpcDataSet.h"
#include "query/TimestampText.h"

namespace {

// "%f" always writes six digits after the decimal point and no exponent, so 2.5 reads "2.500000"
// and 1e20 reads "100000000000000000000.000000"; snprintf would truncate rather than overrun if
// the text were longer.
std::string fixedSixDigits(double value) {
    char text[512];  // "%f" of the largest double is 316 characters
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

// What follows "unknown column name: <name>": the columns the result has (the first few
// dozen), and, for a short name, the full path it may stand for.
std::string unknownColumnHint(const std::string& name, const std::vector<std::string>& columns) {
    // Only the first 32 names are listed; for 40 columns the list ends with " and 8 more", and for
    // none it reads " (this result's columns are none)".
    constexpr size_t kListed = 32;
    std::string text = " (this result's columns are ";
    for (size_t i = 0; i < columns.size() && i < kListed; ++i) {
        text += (i == 0 ? "" : ", ") + columns[i];
    }
    if (columns.size() > kListed) {
        text += " and " + std::to_string(columns.size() - kListed) + " more";
    }
    if (columns.empty()) text += "none";
    text += ")";
    // A column matches when it ends with "." plus the name, so "s1" finds "root.sg.d1.s1"; the
    // strict size test needs at least one character before the dot, and the first match in column
    // order wins and returns at once.
    const std::string suffix = "." + name;
    for (const std::string& column : columns) {
        if (column.size() > suffix.size() &&
            column.compare(column.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return text + "; a tree-model result names a series by its full path: use " + column;
        }
    }
    // This is reached only when no column matched; a dotted name that matched nothing gets the
    // column list alone, without the path example.
    if (name.find('.') == std::string::npos) {
        text += "; a tree-model result names a series by its full path, like root.sg.d1.s1";
    }
    return text;
}

}  // namespace

// ---- Lookups ---------------------------------------------------------------------------

int32_t OrvexRpcDataSet::findColumn(const std::string& columnName) const {
    // Returns -1 for an unknown name instead of throwing, and uses a map separate from the one the
    // typed getters resolve names through.
    auto it = columnOrdinalByName_.find(columnName);
    return it == columnOrdinalByName_.end() ? -1 : it->second;
}

std::string OrvexRpcDataSet::findColumnNameByIndex(int32_t columnIndex) const {
    // Column indexes count from 1, so 0 and negatives are rejected before the upper bound is
    // checked.
    if (columnIndex <= 0) {
        throw OrvexException("column index should start from 1");
    }
    if (static_cast<size_t>(columnIndex) > columnNameList_.size()) {
        throw OrvexException("Column index " + std::to_string(columnIndex) +
                             " is out of range. Valid range is 0 to " +
                             std::to_string(static_cast<uint64_t>(columnNameList_.size()) - 1));
    }
    // Shifts to the vector's zero-based position: index 1 reads element 0 and index n reads
    // element n-1.
    return columnNameList_[static_cast<size_t>(columnIndex) - 1];
}

int32_t OrvexRpcDataSet::getTsBlockColumnIndexForColumnName(const std::string& columnName) const {
    // Names resolve through tsBlockColumnByName_; an unknown name throws with the hint built
    // above, e.g. "unknown column name: s1 (this result's columns are Time, root.sg.d1.s1); a
    // tree-model result names a series by its full path: use root.sg.d1.s1".
    auto it = tsBlockColumnByName_.find(columnName);
    if (it == tsBlockColumnByName_.end()) {
        throw OrvexException("unknown column name: " + columnName +
                             unknownColumnHint(columnName, columnNameList_));
    }
    return it->second;
}

int32_t OrvexRpcDataSet::getTsBlockColumnIndexForColumnIndex(int32_t columnIndex) const {
    const size_t size = columnIndex2TsBlockColumnIndexList_.size();
    // Accepts 1..size; with an empty list every index fails and the message says the result has
    // none.
    if (columnIndex < 1 || static_cast<size_t>(columnIndex) > size) {
        const std::string counting =
            "getters by index count the columns from 1" +
            (size > 0 ? " to " + std::to_string(size) : std::string(" (this result has none)"));
        // Only the index the caller passed is named: a zero-based form would name one the
        // caller never passed (11 for 12, -1 for 0) and a range ([0, n)) the getters do not
        // take.
        throw std::out_of_range("column index " + std::to_string(columnIndex) + " was given, but " +
                                counting);
    }
    // The mapped entry may be negative, which the readers below take as the time column rather
    // than a value column.
    return columnIndex2TsBlockColumnIndexList_[static_cast<size_t>(columnIndex) - 1];
}

TSDataType::TSDataType OrvexRpcDataSet::getDataTypeByTsBlockColumnIndex(
    int32_t tsBlockColumnIndex) const {
    // A negative TsBlock index stands for the time column, whose type is TIMESTAMP without
    // consulting tsBlockColumnTypes_.
    if (tsBlockColumnIndex < 0) {
        return TSDataType::TIMESTAMP;
    }
    if (static_cast<size_t>(tsBlockColumnIndex) >= tsBlockColumnTypes_.size()) {
        throw OrvexException("TsBlock column index " + std::to_string(tsBlockColumnIndex) +
                             " is not a column of this result");
    }
    return tsBlockColumnTypes_[static_cast<size_t>(tsBlockColumnIndex)];
}

// Both lookups resolve first, so an unknown name or out-of-range index throws before any type is
// read, and a column mapped to the time column reports TIMESTAMP.
TSDataType::TSDataType OrvexRpcDataSet::getDataType(const std::string& columnName) const {
    return getDataTypeByTsBlockColumnIndex(getTsBlockColumnIndexForColumnName(columnName));
}

TSDataType::TSDataType OrvexRpcDataSet::getDataTypeByIndex(int32_t columnIndex) const {
    return getDataTypeByTsBlockColumnIndex(getTsBlockColumnIndexForColumnIndex(columnIndex));
}

// ---- Current row -----------------------------------------------------------------------

void OrvexRpcDataSet::requireRecord() const {
    // The state checks run in order: moved_ false means next() was never called, then ended_ means
    // the cursor ran past the last row, and anything else is a failed advance.
    if (!checkRecord()) {
        if (!moved_) {
            throw OrvexException(
                "no record remains: call next() first; the getters read the row it moves to");
        }
        if (ended_) {
            throw OrvexException("no current row: next() has returned false");
        }
        throw OrvexException("no current row: the last next() failed");
    }
}

// A negative index cast to size_t becomes a huge value, so it also fails the bound check here
// instead of reading anything.
const Column& OrvexRpcDataSet::valueColumn(int32_t tsBlockColumnIndex) const {
    // Every index of the result's own list is below the value column count of any block
    // made current; only a caller's own TsBlock column index can miss.
    if (static_cast<size_t>(tsBlockColumnIndex) >= currentColumns_.size()) {
        throw OrvexException("TsBlock column index " + std::to_string(tsBlockColumnIndex) +
                             " is beyond the block's " + std::to_string(currentColumns_.size()) +
                             " value columns");
    }
    return *currentColumns_[static_cast<size_t>(tsBlockColumnIndex)];
}

bool OrvexRpcDataSet::valueIsNull(int32_t tsBlockColumnIndex) const {
    // Tests the cursor's current row only and does not call requireRecord itself, so callers check
    // for a record first.
    return valueColumn(tsBlockColumnIndex).isNull(rowView_.row);
}

// The return type follows the read lambda; throwUnsupported always throws, so the catch never
// falls off the end of a non-void function.
template <typename Read>
auto OrvexRpcDataSet::readColumn(int32_t c, Read read) const
    -> decltype(read(std::declval<const Column&>())) {
    const Column& column = valueColumn(c);
    try {
        return read(column);
    } catch (const UnsupportedColumnRead& refusal) {
        throwUnsupported(refusal, c);
    }
}

void OrvexRpcDataSet::throwUnsupported(const UnsupportedColumnRead& refusal, int32_t c) const {
    // The first column of the result read through TsBlock column c.
    for (size_t i = 0; i < columnIndex2TsBlockColumnIndexList_.size(); ++i) {
        if (columnIndex2TsBlockColumnIndexList_[i] == c && i < columnNameList_.size()) {
            throw OrvexException(std::string(refusal.what()) + " on column \"" +
                                 columnNameList_[i] + "\" of type " + columnTypeList_[i]);
        }
    }
    // Reached when no result column maps to c, so only the raw TsBlock index can be given.
    throw OrvexException(std::string(refusal.what()) + " on TsBlock column " + std::to_string(c));
}

bool OrvexRpcDataSet::isNull(int32_t tsBlockColumnIndex, int32_t rowIndex) const {
    // The time column has a value on every row, so it answers false before requireRecord, even
    // when there is no current row.
    if (tsBlockColumnIndex < 0) {
        return false;
    }
    requireRecord();
    // Any row of the current block may be tested, not just the cursor's row, as long as it lies in
    // 0..rowCount-1.
    if (rowIndex < 0 || rowIndex >= rowView_.rowCount) {
        throw OrvexException("row index " + std::to_string(rowIndex) +
                             " is outside the current block");
    }
    return valueColumn(tsBlockColumnIndex).isNull(rowIndex);
}

bool OrvexRpcDataSet::isNullByColumnName(const std::string& columnName) const {
    // Both forms test the cursor's own row, after resolving the name or index, which throws for
    // unknown ones.
    return isNull(getTsBlockColumnIndexForColumnName(columnName), rowView_.row);
}

bool OrvexRpcDataSet::isNullByIndex(int32_t columnIndex) const {
    return isNull(getTsBlockColumnIndexForColumnIndex(columnIndex), rowView_.row);
}

// ---- Typed reads by TsBlock column index -----------------------------------------------

template <typename Result, typename Read>
Result OrvexRpcDataSet::readValueCell(int32_t c, const char* timeColumnRefusal, Read read) {
    // requireRecord comes first, so a missing row is reported ahead of a time-column refusal; a
    // null cell sets lastReadWasNull and returns an empty Result (an empty Optional, or a null
    // shared_ptr for Binary) without calling read.
    requireRecord();
    if (c < 0) {
        throw OrvexException(timeColumnRefusal);
    }
    if (valueIsNull(c)) {
        rowView_.lastReadWasNull = true;
        return Result();
    }
    rowView_.lastReadWasNull = false;
    return readColumn(c, read);
}

Optional<bool> OrvexRpcDataSet::getBooleanByTsBlockColumnIndex(int32_t c) {
    return readValueCell<Optional<bool>>(
        c, "Cannot read boolean from time column",
        [this](const Column& column) { return column.getBoolean(rowView_.row); });
}

Optional<int32_t> OrvexRpcDataSet::getIntByTsBlockColumnIndex(int32_t c) {
    return readValueCell<Optional<int32_t>>(
        c, "Cannot read int32 from time column", [this, c](const Column& column) {
            // An INT64 cell is narrowed by keeping its low 32 bits: 4294967297 reads 1 and
            // 2147483648 reads -2147483648; any other type goes to getInt, whose refusal
            // readColumn turns into a named error.
            if (currentColumnTypes_[static_cast<size_t>(c)] == TSDataType::INT64) {
                // The low 32 bits.
                return static_cast<int32_t>(static_cast<uint32_t>(column.getLong(rowView_.row)));
            }
            return column.getInt(rowView_.row);
        });
}

Optional<int64_t> OrvexRpcDataSet::getLongByTsBlockColumnIndex(int32_t c) {
    // Unlike the other typed reads, this one accepts the time column and returns the current row's
    // timestamp from the block, which is never null.
    requireRecord();
    if (c < 0) {
        rowView_.lastReadWasNull = false;
        return currentTsBlock_->getTimeByIndex(rowView_.row);
    }
    if (valueIsNull(c)) {
        rowView_.lastReadWasNull = true;
        return Optional<int64_t>();
    }
    rowView_.lastReadWasNull = false;
    return readColumn(c, [this, c](const Column& column) {
        // An INT32 cell is sign-extended, so -5 reads -5; the type is taken from
        // currentColumnTypes_, the current block's list.
        if (currentColumnTypes_[static_cast<size_t>(c)] == TSDataType::INT32) {
            return static_cast<int64_t>(column.getInt(rowView_.row));
        }
        return column.getLong(rowView_.row);
    });
}

Optional<float> OrvexRpcDataSet::getFloatByTsBlockColumnIndex(int32_t c) {
    return readValueCell<Optional<float>>(
        c, "Cannot read float from time column",
        [this](const Column& column) { return column.getFloat(rowView_.row); });
}

Optional<double> OrvexRpcDataSet::getDoubleByTsBlockColumnIndex(int32_t c) {
    return readValueCell<Optional<double>>(
        c, "Cannot read double from time column",
        [this](const Column& column) { return column.getDouble(rowView_.row); });
}

std::shared_ptr<Binary> OrvexRpcDataSet::getBinaryByTsBlockColumnIndex(int32_t c) {
    return readValueCell<std::shared_ptr<Binary>>(
        c, "Cannot read binary from time column",
        [this](const Column& column) { return column.getBinary(rowView_.row); });
}

Optional<std::string> OrvexRpcDataSet::getStringByTsBlockColumnIndex(int32_t c) {
    requireRecord();
    // The time column gives the timestamp as plain decimal text, e.g. 42 gives "42", not the
    // zone-formatted text used for TIMESTAMP value columns.
    if (c < 0) {
        return std::to_string(currentTsBlock_->getTimeByIndex(rowView_.row));
    }
    if (valueIsNull(c)) {
        rowView_.lastReadWasNull = true;
        return Optional<std::string>();
    }
    rowView_.lastReadWasNull = false;
    // The type is taken from tsBlockColumnTypes_, the result's list, whereas getInt and getLong
    // consult the current block's currentColumnTypes_.
    return getStringByTsBlockColumnIndexAndDataType(c, getDataTypeByTsBlockColumnIndex(c));
}

Optional<OrvexDate> OrvexRpcDataSet::getDateByTsBlockColumnIndex(int32_t c) {
    // A date is stored as an int32 cell, so a null cell gives an empty date and the time column
    // throws the int32 refusal.
    Optional<int32_t> value = getIntByTsBlockColumnIndex(c);
    if (!value.is_initialized()) {
        return Optional<OrvexDate>();
    }
    return parseIntToDate(value.value());
}

std::string OrvexRpcDataSet::getStringByTsBlockColumnIndexAndDataType(
    int32_t c, TSDataType::TSDataType dataType) const {
    // Runs no record or null check and leaves lastReadWasNull alone; getStringByTsBlockColumnIndex
    // does both before calling it.
    return readColumn(c,
                      [this, dataType](const Column& column) { return textOf(column, dataType); });
}

std::string OrvexRpcDataSet::textOf(const Column& column, TSDataType::TSDataType dataType) const {
    switch (dataType) {
        case TSDataType::BOOLEAN:
            // A boolean is written as "1" or "0", not "true" or "false".
            return column.getBoolean(rowView_.row) ? "1" : "0";
        case TSDataType::INT32:
            return std::to_string(column.getInt(rowView_.row));
        case TSDataType::INT64:
            return std::to_string(column.getLong(rowView_.row));
        case TSDataType::FLOAT:
            // A float is widened to double before formatting, so 2.5f gives "2.500000", and 0.1f
            // rounds to "0.100000".
            return fixedSixDigits(static_cast<double>(column.getFloat(rowView_.row)));
        case TSDataType::DOUBLE:
            return fixedSixDigits(column.getDouble(rowView_.row));
        case TSDataType::TEXT:
        case TSDataType::BLOB:
        case TSDataType::STRING:
        case TSDataType::OBJECT:
            return column.getBinaryText(rowView_.row);
        case TSDataType::TIMESTAMP:
            // A TIMESTAMP cell holds an int64 that is rendered through the result's time factor
            // and zone, not as a bare number.
            return timestampText(column.getLong(rowView_.row));
        case TSDataType::DATE:
            // A DATE cell holds an int32 that parseIntToDate turns into a date written in ISO
            // extended form.
            return parseIntToDate(column.getInt(rowView_.row)).toIsoExtendedString();
        default:
            // Any other type yields an empty string rather than an error.
            return std::string();
    }
}

std::string OrvexRpcDataSet::timestampText(int64_t value) const {
    return orvex::formatTimestampText(value, timeFactor_, zoneId_);
}

// ---- Typed reads by name and by column index -------------------------------------------

Optional<bool> OrvexRpcDataSet::getBoolean(const std::string& columnName) {
    // Each getter here resolves its name (which throws with the hint for an unknown name) or its
    // 1-based index (which throws out_of_range outside 1..n), then reads through the TsBlock-index
    // form of the same type.
    return getBooleanByTsBlockColumnIndex(getTsBlockColumnIndexForColumnName(columnName));
}
Optional<bool> OrvexRpcDataSet::getBooleanByIndex(int32_t columnIndex) {
    return getBooleanByTsBlockColumnIndex(getTsBlockColumnIndexForColumnIndex(columnIndex));
}
Optional<int32_t> OrvexRpcDataSet::getInt(const std::string& columnName) {
    return getIntByTsBlockColumnIndex(getTsBlockColumnIndexForColumnName(columnName));
}
Optional<int32_t> OrvexRpcDataSet::getIntByIndex(int32_t columnIndex) {
    return getIntByTsBlockColumnIndex(getTsBlockColumnIndexForColumnIndex(columnIndex));
}
// Only the long and string getters accept a name or index that maps to the time column; the others
// throw a "from time column" error.
Optional<int64_t> OrvexRpcDataSet::getLong(const std::string& columnName) {
    return getLongByTsBlockColumnIndex(getTsBlockColumnIndexForColumnName(columnName));
}
Optional<int64_t> OrvexRpcDataSet::getLongByIndex(int32_t columnIndex) {
    return getLongByTsBlockColumnIndex(getTsBlockColumnIndexForColumnIndex(columnIndex));
}
Optional<float> OrvexRpcDataSet::getFloat(const std::string& columnName) {
    return getFloatByTsBlockColumnIndex(getTsBlockColumnIndexForColumnName(columnName));
}
Optional<float> OrvexRpcDataSet::getFloatByIndex(int32_t columnIndex) {
    return getFloatByTsBlockColumnIndex(getTsBlockColumnIndexForColumnIndex(columnIndex));
}
Optional<double> OrvexRpcDataSet::getDouble(const std::string& columnName) {
    return getDoubleByTsBlockColumnIndex(getTsBlockColumnIndexForColumnName(columnName));
}
Optional<double> OrvexRpcDataSet::getDoubleByIndex(int32_t columnIndex) {
    return getDoubleByTsBlockColumnIndex(getTsBlockColumnIndexForColumnIndex(columnIndex));
}
// A null cell comes back as a null shared_ptr, not an empty Optional.
std::shared_ptr<Binary> OrvexRpcDataSet::getBinary(const std::string& columnName) {
    return getBinaryByTsBlockColumnIndex(getTsBlockColumnIndexForColumnName(columnName));
}
std::shared_ptr<Binary> OrvexRpcDataSet::getBinaryByIndex(int32_t columnIndex) {
    return getBinaryByTsBlockColumnIndex(getTsBlockColumnIndexForColumnIndex(columnIndex));
}
Optional<std::string> OrvexRpcDataSet::getString(const std::string& columnName) {
    return getStringByTsBlockColumnIndex(getTsBlockColumnIndexForColumnName(columnName));
}
Optional<std::string> OrvexRpcDataSet::getStringByIndex(int32_t columnIndex) {
    return getStringByTsBlockColumnIndex(getTsBlockColumnIndexForColumnIndex(columnIndex));
}
// The date is read as an int32 and converted, so a name mapped to the time column throws the int32
// refusal.
Optional<OrvexDate> OrvexRpcDataSet::getDate(const std::string& columnName) {
    return getDateByTsBlockColumnIndex(getTsBlockColumnIndexForColumnName(columnName));
}
Optional<OrvexDate> OrvexRpcDataSet::getDateByIndex(int32_t columnIndex) {
    return getDateByTsBlockColumnIndex(getTsBlockColumnIndexForColumnIndex(columnIndex));
}
