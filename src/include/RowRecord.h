#ifndef ORVEX_ROW_RECORD_H
#define ORVEX_ROW_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

#include "Field.h"
#include "OrvexExport.h"

// One result row: its time and its cells in column order. A row a query returns always has
// the time the server gave it in the result block, also when the result has no "Time"
// column: a table-model row, or a row of a listing such as SHOW DATABASES (time 0 there).
// -1 stands only in a row made without a time (the constructors that take none). In a
// tree-model result the time is not among the fields: fields[0] is the first column after
// "Time" (0-based). In a table-model result the time is a column like the others: fields[i]
// is the result's column i, so in a SELECT * fields[0] is the "time" column, and toString
// shows that time twice, as the row's time and as that field.
class ORVEX_EXPORT RowRecord {
public:
    RowRecord() = default;
    explicit RowRecord(int64_t ts) : timestamp(ts) {}
    explicit RowRecord(const std::vector<Field>& fs) : fields(fs) {}
    RowRecord(int64_t ts, const std::vector<Field>& fs) : timestamp(ts), fields(fs) {}

    void addField(const Field& f) { fields.push_back(f); }

    // The timestamp and a tab (both left out when the timestamp is -1), then the cells
    // separated by tabs, then a newline: a SHOW DATABASES row starts "0\t".
    std::string toString() const;

    int64_t timestamp = -1;
    std::vector<Field> fields;
};

#endif  // ORVEX_ROW_RECORD_H
