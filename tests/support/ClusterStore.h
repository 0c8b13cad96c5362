#ifndef ORVEX_TEST_CLUSTER_STORE_H
#define ORVEX_TEST_CLUSTER_STORE_H

// The in-memory data of a test cluster, shared by all its nodes: databases, time series
// (tree model, keyed by device path), schema templates and tables (table model). All
// members lock one mutex; results are snapshots that the caller owns.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ClusterValue.h"
#include "support/WireDecoding.h"

namespace orvex {
namespace cluster {

// Status codes the test server answers with besides 200 (the client library gives them no
// names and treats all of them as failures).
enum StatusCode : int {
    kSuccess = 200,
    kRedirectionRecommended = 400,
    kMultipleStatus = 302,
    kSyntaxError = 700,
    kPathNotExist = 508,
    kTemplateNotExist = 327,
    kDatabaseAlreadyExists = 903,
    kDatabaseNotExist = 904,
    kNotLoggedIn = 601,
    kWrongLogin = 801,
    kQueryNotFound = 708,
    kTypeMismatch = 507,
    kTimeseriesAlreadyExists = 501,
    kTemplateAlreadyExists = 328,
    kInternalError = 305,  // a request the node could not decode or serve
};

struct StoreError : std::runtime_error {
    StoreError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

// A query answer before it is cut into batches: row-major cells under named columns.
struct ResultSet {
    std::vector<std::string> columns;
    std::vector<int> types;
    bool ignoreTimeStamp = false;
    std::vector<int64_t> times;
    std::vector<std::vector<Value>> rows;  // rows[r][c]
    // Blocks prepared ahead, by the first row of the batch they carry: such a batch is sent
    // as these blocks instead of being encoded from `rows` (whose count still sets the
    // batches), so that a benchmark's server does no encoding while the clock runs.
    std::map<size_t, std::vector<std::string>> preparedBlocks;
    // A hostile answer that never ends: batches cycle through `rows` and every one reports
    // more data (with no rows it ends like any empty answer).
    bool endless = false;

    void addColumn(std::string name, int type) {
        columns.push_back(std::move(name));
        types.push_back(type);
    }
};

struct SeriesInfo {
    int type = kText;
    int encoding = 0;
    int compressor = 0;
    std::string alias;
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> attributes;
};

struct TimeRange {
    int64_t start = INT64_MIN;  // inclusive
    int64_t end = INT64_MAX;    // exclusive
    bool contains(int64_t t) const { return t >= start && t < end; }
};

class ClusterStore {
public:
    // Databases.
    void createDatabase(const std::string& name);
    void dropDatabases(const std::vector<std::string>& names);  // data below them goes too
    bool hasDatabase(const std::string& name) const;
    ResultSet showDatabases() const;

    // Tree model.
    void createTimeseries(const std::string& path, const SeriesInfo& info);
    void deleteTimeseries(const std::vector<std::string>& paths);
    void deleteData(const std::vector<std::string>& paths, int64_t start, int64_t end);
    // One row of one device; values without a type (kNoType) are skipped, and a null value
    // stores nothing (a value already at that time stays). A value whose type differs from
    // its measurement's (an existing series, else the template set above the device) refuses
    // the whole row before anything is stored.
    void writeRow(const std::string& device, const std::vector<std::string>& measurements,
                  int64_t time, const std::vector<Value>& values);
    // The rows of one tablet (columns[c][row]), all of them or, refused as writeRow refuses
    // a row, none.
    void writeRows(const std::string& device, const std::vector<std::string>& measurements,
                   const std::vector<int64_t>& times,
                   const std::vector<std::vector<Value>>& columns);
    // Values given as text take the type of an existing series, else that of the template
    // set above the device, else TEXT; one that does not parse as that type is refused.
    void writeTextRow(const std::string& device, const std::vector<std::string>& measurements,
                      int64_t time, const std::vector<std::string>& values);
    ResultSet selectDevice(const std::string& device, const TimeRange& range) const;
    ResultSet rawData(const std::vector<std::string>& paths, const TimeRange& range) const;
    ResultSet lastData(const std::vector<std::string>& paths, int64_t minTime) const;
    // Exact series paths, or a prefix followed by ".**" for everything below it.
    ResultSet showTimeseries(const std::string& pattern) const;
    size_t pointCount(const std::string& seriesPath) const;

    // Schema templates.
    void createTemplate(const DecodedTemplate& t);
    void appendToTemplate(const std::string& name, bool aligned,
                          const std::vector<std::string>& measurements,
                          const std::vector<int32_t>& types, const std::vector<int32_t>& encodings,
                          const std::vector<int32_t>& compressors);
    void pruneTemplate(const std::string& name, const std::string& path);
    void dropTemplate(const std::string& name);
    void setTemplate(const std::string& name, const std::string& prefixPath);
    void unsetTemplate(const std::string& prefixPath, const std::string& name);
    std::vector<std::string> templateMeasurements(const std::string& name,
                                                  const std::string& pattern) const;
    bool templateHas(const std::string& name, const std::string& path, bool measurementOnly) const;
    ResultSet showTemplateNodes(const std::string& name) const;

    // Table model. `table` is already qualified with its database when it has one.
    void writeTableRow(const std::string& table, const std::vector<std::string>& columns,
                       const std::vector<int8_t>& categories, int64_t time,
                       const std::vector<Value>& values);
    ResultSet selectTable(const std::string& table, const TimeRange& range) const;
    size_t tableRowCount(const std::string& table) const;

    void clear();

private:
    struct Series {
        SeriesInfo info;
        std::map<int64_t, Value> points;
    };
    struct Device {
        std::vector<std::string> order;  // measurements in creation order
        std::map<std::string, Series> series;
    };
    struct TableColumn {
        std::string name;
        int type;
        int8_t category;  // 0 tag, 1 field, other values kept as sent
    };
    struct Table {
        std::vector<TableColumn> columns;
        // (time, tag values) -> cells by column position; rows sort by time first.
        std::map<std::pair<int64_t, std::vector<std::string>>, std::map<size_t, Value>> rows;
    };
    struct Template {
        bool aligned = false;
        std::vector<TemplateMeasurement> measurements;
        std::set<std::string> setOn;
    };

    Series& seriesFor(const std::string& device, const std::string& measurement, int type);
    // The measurement of a template set on the device or above it that the device's
    // `measurement` stands for; null when none does. REQUIRES: mutex_ held.
    const TemplateMeasurement* templateMeasurementOf(const std::string& device,
                                                     const std::string& measurement) const;
    // The type a measurement of `device` must be written with: its series', else its
    // template's; -1 when it is free. REQUIRES: mutex_ held.
    int declaredType(const std::string& device, const std::string& measurement) const;
    // Refuses (kTypeMismatch) the first value type that differs from its measurement's
    // declared type; kNoType entries are skipped. REQUIRES: mutex_ held.
    void checkTypes(const std::string& device, const std::vector<std::string>& measurements,
                    const std::vector<int>& types) const;
    const Series* findSeries(const std::string& path) const;
    const Template& templateNamed(const std::string& name) const;

    mutable std::mutex mutex_;
    std::set<std::string> databases_;
    std::map<std::string, Device> devices_;
    std::map<std::string, Template> templates_;
    std::map<std::string, Table> tables_;
};

// Splits "a.b.c" at its last dot into ("a.b", "c"); a path without a dot is refused.
std::pair<std::string, std::string> splitSeriesPath(const std::string& path);

}  // namespace cluster
}  // namespace orvex

#endif
