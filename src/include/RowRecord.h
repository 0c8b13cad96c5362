#ifndef ORVEX_ROW_RECORD_H
#define ORVEX_ROW_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

#include "Field.h"
#include "OrvexExport.h"

// One result row: its time (-1 when it has none) and its cells in column order. In a
// tree-model result the time is not among the fields: fields[0] is the first column after
// "Time" (0-based). In a table-model result the time is a column like the others: fields[i]
// is the result's column i, so in a SELECT * fields[0] is the "time" column.
class ORVEX_EXPORT RowRecord {
public:
    RowRecord() = default;
    explicit RowRecord(int64_t ts) : timestamp(ts) {}
    explicit RowRecord(const std::vector<Field>& fs) : fields(fs) {}
    RowRecord(int64_t ts, const std::vector<Field>& fs) : timestamp(ts), fields(fs) {}

    void addField(const Field& f) { fields.push_back(f); }

    // Tab-separated cells behind the timestamp (omitted when -1), ending in a newline.
    std::string toString() const;

    int64_t timestamp = -1;
    std::vector<Field> fields;
};

#endif  // ORVEX_ROW_RECORD_H
