/*
 * Keeps the test cluster's data in memory: databases, tree-model devices holding series of
 * time-keyed points, schema templates with the paths they are set on, and table-model tables whose
 * rows are keyed by time and tag values. Each method that reads or changes this data takes mutex_.
 * The lookup helpers (findSeries, seriesFor, templateMeasurementOf, declaredType, checkTypes,
 * templateNamed) do not lock and are only called with it held. Writes check value types against an
 * existing series or a template measurement before creating series on demand. Queries build a
 * ResultSet from matching timestamps, with absent cells filled by typed nulls, and failures throw
 * StoreError with a status code.
 */
#include "support/ClusterStore.h"

#include <algorithm>

namespace orvex {
namespace cluster {

namespace {

// Matches the prefix itself or a path that continues with a '.', so "root.sg1.d" is under
// "root.sg1" but "root.sg10.d" is not.
bool underPrefix(const std::string& path, const std::string& prefix) {
    return path == prefix ||
           (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            path[prefix.size()] == '.');
}

// A pattern ending in ".**" matches only paths strictly below its prefix: "root.sg.**" matches
// "root.sg.d.s" but not "root.sg". Any other pattern must equal the path.
bool matchesPattern(const std::string& path, const std::string& pattern) {
    static const std::string kAllBelow = ".**";
    if (pattern.size() > kAllBelow.size() &&
        pattern.compare(pattern.size() - kAllBelow.size(), kAllBelow.size(), kAllBelow) == 0) {
        return underPrefix(path, pattern.substr(0, pattern.size() - kAllBelow.size())) &&
               path.size() > pattern.size() - kAllBelow.size();
    }
    return path == pattern;
}

// Renders the map as a JSON-like object with quoted keys and values, such as {"unit":"C"}. An
// empty map gives an empty string, which showTimeseries turns into a null cell.
std::string joinMap(const std::map<std::string, std::string>& m) {
    if (m.empty()) return "";
    std::string out = "{";
    for (const auto& [k, v] : m) {
        if (out.size() > 1) out += ",";
        out += "\"" + k + "\":\"" + v + "\"";
    }
    return out + "}";
}

}  // namespace

// Splits at the last dot into device and measurement, so "root.sg.d.s" gives "root.sg.d" and "s".
// A path with no dot, or with a dot at either end, is refused.
std::pair<std::string, std::string> splitSeriesPath(const std::string& path) {
    auto dot = path.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == path.size()) {
        throw StoreError(kPathNotExist, "Illegal series path: " + path);
    }
    return {path.substr(0, dot), path.substr(dot + 1)};
}

void ClusterStore::createDatabase(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!databases_.insert(name).second) {
        throw StoreError(kDatabaseAlreadyExists, "Database " + name + " already exists");
    }
}

// All names are checked before any is removed, so one unknown name leaves every database in place.
// Dropping a database also erases the devices and tables keyed at or below its name.
void ClusterStore::dropDatabases(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& name : names) {
        if (databases_.count(name) == 0) {
            throw StoreError(kDatabaseNotExist, "Database " + name + " does not exist");
        }
    }
    for (const auto& name : names) {
        databases_.erase(name);
        for (auto it = devices_.begin(); it != devices_.end();) {
            it = underPrefix(it->first, name) ? devices_.erase(it) : std::next(it);
        }
        for (auto it = tables_.begin(); it != tables_.end();) {
            it = underPrefix(it->first, name) ? tables_.erase(it) : std::next(it);
        }
    }
}

bool ClusterStore::hasDatabase(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return databases_.count(name) != 0;
}

ResultSet ClusterStore::showDatabases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ResultSet rs;
    rs.ignoreTimeStamp = true;
    rs.addColumn("Database", kText);
    for (const auto& db : databases_) {
        // Each row gets a placeholder time of 0 so that times and rows stay the same length.
        rs.times.push_back(0);
        rs.rows.push_back({Value::bytes(kText, db)});
    }
    return rs;
}

namespace {

StoreError typeMismatch(const std::string& device, const std::string& measurement, int declared,
                        int given) {
    return StoreError(kTypeMismatch, "data type of " + device + "." + measurement + " is " +
                                         typeName(declared) + ", not " + typeName(given));
}

}  // namespace

// Finds or creates the series, creating the device too if needed. A new series is appended to the
// device's order, which fixes the column order in selectDevice and showTimeseries. It takes its
// encoding and compressor from a matching template measurement, whose type must equal the given
// one. An existing series must already have that type.
ClusterStore::Series& ClusterStore::seriesFor(const std::string& device,
                                              const std::string& measurement, int type) {
    Device& d = devices_[device];
    auto it = d.series.find(measurement);
    if (it == d.series.end()) {
        Series s;
        s.info.type = type;
        if (const TemplateMeasurement* m = templateMeasurementOf(device, measurement)) {
            if (m->type != type) throw typeMismatch(device, measurement, m->type, type);
            s.info.encoding = m->encoding;
            s.info.compressor = m->compressor;
        }
        d.order.push_back(measurement);
        return d.series.emplace(measurement, std::move(s)).first->second;
    }
    if (it->second.info.type != type) {
        throw typeMismatch(device, measurement, it->second.info.type, type);
    }
    return it->second;
}

// A template measurement applies when the series path ends in "." plus the measurement's path and
// the rest lies at or under one of the template's setOn paths. Example: a template with "s1" is
// set on "root.sg"; for device "root.sg.d1" and "s1" the rest is "root.sg.d1", which is under
// "root.sg", so it matches. The first match over templates_ is returned.
const TemplateMeasurement* ClusterStore::templateMeasurementOf(
    const std::string& device, const std::string& measurement) const {
    const std::string path = device + "." + measurement;
    for (const auto& [name, t] : templates_) {
        // A template's measurement paths are relative to the device that uses it, which lies
        // at or below a path the template is set on.
        for (const auto& m : t.measurements) {
            if (path.size() <= m.path.size() + 1 ||
                path.compare(path.size() - m.path.size(), m.path.size(), m.path) != 0 ||
                path[path.size() - m.path.size() - 1] != '.') {
                continue;
            }
            const std::string user = path.substr(0, path.size() - m.path.size() - 1);
            for (const auto& prefix : t.setOn) {
                if (underPrefix(user, prefix)) return &m;
            }
        }
    }
    return nullptr;
}

// An existing series decides the type ahead of a template. -1 means neither declares one, and
// callers then accept any type.
int ClusterStore::declaredType(const std::string& device, const std::string& measurement) const {
    if (const Series* s = findSeries(device + "." + measurement)) return s->info.type;
    const TemplateMeasurement* m = templateMeasurementOf(device, measurement);
    return m ? m->type : -1;
}

void ClusterStore::checkTypes(const std::string& device,
                              const std::vector<std::string>& measurements,
                              const std::vector<int>& types) const {
    // Cells typed kNoType carry no value and are not checked. Only positions present in both lists
    // are compared.
    for (size_t k = 0; k < types.size() && k < measurements.size(); ++k) {
        if (types[k] == kNoType) continue;
        const int declared = declaredType(device, measurements[k]);
        if (declared >= 0 && declared != types[k]) {
            throw typeMismatch(device, measurements[k], declared, types[k]);
        }
    }
}

// Splits at the last dot without the checks of splitSeriesPath; any miss yields nullptr rather
// than an error.
const ClusterStore::Series* ClusterStore::findSeries(const std::string& path) const {
    auto dot = path.rfind('.');
    if (dot == std::string::npos) return nullptr;
    auto d = devices_.find(path.substr(0, dot));
    if (d == devices_.end()) return nullptr;
    auto s = d->second.series.find(path.substr(dot + 1));
    return s == d->second.series.end() ? nullptr : &s->second;
}

void ClusterStore::createTimeseries(const std::string& path, const SeriesInfo& info) {
    // A malformed path throws before the lock is taken.
    auto [device, measurement] = splitSeriesPath(path);
    std::lock_guard<std::mutex> lock(mutex_);
    if (findSeries(path) != nullptr) {
        throw StoreError(kTimeseriesAlreadyExists, "Timeseries " + path + " already exists");
    }
    Series& s = seriesFor(device, measurement, info.type);
    // The given info replaces everything seriesFor set, including an encoding or compressor taken
    // from a template. seriesFor has still enforced the template's type.
    s.info = info;
}

void ClusterStore::deleteTimeseries(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every path is checked first, so one missing path deletes nothing. A device left with no
    // series is removed. A repeated path is harmless: the second pass erases nothing, and a device
    // recreated by devices_[device] is erased again at once.
    for (const auto& path : paths) {
        if (findSeries(path) == nullptr) {
            throw StoreError(kPathNotExist, "Timeseries " + path + " does not exist");
        }
    }
    for (const auto& path : paths) {
        auto [device, measurement] = splitSeriesPath(path);
        Device& d = devices_[device];
        d.series.erase(measurement);
        d.order.erase(std::remove(d.order.begin(), d.order.end(), measurement), d.order.end());
        if (d.series.empty()) devices_.erase(device);
    }
}

void ClusterStore::deleteData(const std::vector<std::string>& paths, int64_t start, int64_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each path is an exact series path or a ".**" pattern. Points with start <= time <= end are
    // removed, so start 10 and end 20 also removes 10 and 20. Paths that match nothing are
    // ignored, and series stay even when emptied.
    for (const auto& path : paths) {
        for (auto& [device, d] : devices_) {
            for (auto& [m, s] : d.series) {
                if (!matchesPattern(device + "." + m, path)) continue;
                s.points.erase(s.points.lower_bound(start),
                               end == INT64_MAX ? s.points.end() : s.points.upper_bound(end));
            }
        }
    }
}

void ClusterStore::writeRow(const std::string& device, const std::vector<std::string>& measurements,
                            int64_t time, const std::vector<Value>& values) {
    if (measurements.size() != values.size()) {
        throw StoreError(kSyntaxError,
                         "record of " + device + " has " + std::to_string(measurements.size()) +
                             " measurements and " + std::to_string(values.size()) + " values");
    }
    std::vector<int> types;
    for (const Value& v : values) types.push_back(v.type);
    std::lock_guard<std::mutex> lock(mutex_);
    // All cells are type-checked before the loop stores anything, so a clash with an existing
    // series or a template measurement fails the row with nothing written.
    checkTypes(device, measurements, types);
    for (size_t k = 0; k < values.size(); ++k) {
        // A kNoType cell neither creates a series nor stores a point. A null cell still creates
        // the series with its type.
        if (values[k].type == kNoType) continue;
        Series& s = seriesFor(device, measurements[k], values[k].type);
        // A null cell holds no value: it leaves whatever the series has at that time.
        if (!values[k].isNull) s.points[time] = values[k];
    }
}

void ClusterStore::writeRows(const std::string& device,
                             const std::vector<std::string>& measurements,
                             const std::vector<int64_t>& times,
                             const std::vector<std::vector<Value>>& columns) {
    if (measurements.size() != columns.size()) {
        throw StoreError(kSyntaxError,
                         "tablet of " + device + " has " + std::to_string(measurements.size()) +
                             " measurements and " + std::to_string(columns.size()) + " columns");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty tablet returns with no type check and no series created.
    if (times.empty()) return;
    // Every cell of a column has the column's type, so the first row speaks for all.
    std::vector<int> types;
    // at(0) needs each column to hold a cell, and the loop below expects one cell per time in
    // every column.
    for (const auto& column : columns) types.push_back(column.at(0).type);
    checkTypes(device, measurements, types);
    for (size_t c = 0; c < columns.size(); ++c) {
        if (types[c] == kNoType) continue;
        Series& s = seriesFor(device, measurements[c], types[c]);
        for (size_t r = 0; r < times.size(); ++r) {
            // A time repeated within the tablet keeps its last non-null cell.
            if (!columns[c][r].isNull) s.points[times[r]] = columns[c][r];
        }
    }
}

void ClusterStore::writeTextRow(const std::string& device,
                                const std::vector<std::string>& measurements, int64_t time,
                                const std::vector<std::string>& values) {
    std::vector<Value> typed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t k = 0; k < values.size() && k < measurements.size(); ++k) {
            const int declared = declaredType(device, measurements[k]);
            // A measurement with no series and no template measurement is written as TEXT.
            const int type = declared >= 0 ? declared : kText;
            std::optional<Value> value = valueFromText(values[k], type);
            if (!value) {
                throw StoreError(kTypeMismatch, "value '" + values[k] + "' of " + device + "." +
                                                    measurements[k] + " does not fit type " +
                                                    typeName(type));
            }
            typed.push_back(std::move(*value));
        }
    }
    // Only positions present in both lists were converted. Padding to values.size() lets
    // writeRow's size check report the true counts: two measurements and three values fail as "2
    // measurements and 3 values".
    if (values.size() != measurements.size()) typed.resize(values.size());
    writeRow(device, measurements, time, typed);
}

// Columns follow the device's series creation order and are named device.measurement. Rows are the
// sorted union of the in-range times of all its series, with a typed null where a series has no
// point. Example: s1 at 1 and 2 and s2 at 2 and 3 give rows 1, 2 and 3, with s2 null at 1 and s1
// null at 3.
ResultSet ClusterStore::selectDevice(const std::string& device, const TimeRange& range) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto d = devices_.find(device);
    if (d == devices_.end()) {
        throw StoreError(kPathNotExist, "Path " + device + " does not exist");
    }
    ResultSet rs;
    std::set<int64_t> times;
    for (const auto& m : d->second.order) {
        const Series& s = d->second.series.at(m);
        rs.addColumn(device + "." + m, s.info.type);
        for (const auto& [t, v] : s.points) {
            if (range.contains(t)) times.insert(t);
        }
    }
    for (int64_t t : times) {
        std::vector<Value> row;
        for (size_t c = 0; c < d->second.order.size(); ++c) {
            const Series& s = d->second.series.at(d->second.order[c]);
            auto p = s.points.find(t);
            row.push_back(p == s.points.end() ? Value::null(s.info.type) : p->second);
        }
        rs.times.push_back(t);
        rs.rows.push_back(std::move(row));
    }
    return rs;
}

// Works like selectDevice but over the listed series, in the order given. One unknown path fails
// the whole call.
ResultSet ClusterStore::rawData(const std::vector<std::string>& paths,
                                const TimeRange& range) const {
    std::lock_guard<std::mutex> lock(mutex_);
    ResultSet rs;
    std::vector<const Series*> series;
    std::set<int64_t> times;
    for (const auto& path : paths) {
        const Series* s = findSeries(path);
        if (s == nullptr) throw StoreError(kPathNotExist, "Path " + path + " does not exist");
        series.push_back(s);
        rs.addColumn(path, s->info.type);
        for (const auto& [t, v] : s->points) {
            if (range.contains(t)) times.insert(t);
        }
    }
    for (int64_t t : times) {
        std::vector<Value> row;
        for (const Series* s : series) {
            auto p = s->points.find(t);
            row.push_back(p == s->points.end() ? Value::null(s->info.type) : p->second);
        }
        rs.times.push_back(t);
        rs.rows.push_back(std::move(row));
    }
    return rs;
}

// For each path, the point with the greatest time is the last map entry. Missing or empty series,
// and those whose last time is before minTime, are skipped without error. The value is sent as
// text along with its type name.
ResultSet ClusterStore::lastData(const std::vector<std::string>& paths, int64_t minTime) const {
    std::lock_guard<std::mutex> lock(mutex_);
    ResultSet rs;
    rs.addColumn("Timeseries", kText);
    rs.addColumn("Value", kText);
    rs.addColumn("DataType", kText);
    for (const auto& path : paths) {
        const Series* s = findSeries(path);
        if (s == nullptr || s->points.empty()) continue;
        const auto& last = *s->points.rbegin();
        if (last.first < minTime) continue;
        rs.times.push_back(last.first);
        rs.rows.push_back({Value::bytes(kText, path), Value::bytes(kText, last.second.toString()),
                           Value::bytes(kText, typeName(s->info.type))});
    }
    return rs;
}

ResultSet ClusterStore::showTimeseries(const std::string& pattern) const {
    std::lock_guard<std::mutex> lock(mutex_);
    ResultSet rs;
    rs.ignoreTimeStamp = true;
    for (const char* name : {"Timeseries", "Alias", "Database", "DataType", "Encoding",
                             "Compression", "Tags", "Attributes"}) {
        rs.addColumn(name, kText);
    }
    // A device gets the name of a database it lies at or under; when several match, the one met
    // last in databases_ wins. An empty alias, tags or attributes become null cells.
    for (const auto& [device, d] : devices_) {
        std::string database;
        for (const auto& db : databases_) {
            if (underPrefix(device, db)) database = db;
        }
        for (const auto& m : d.order) {
            std::string path = device + "." + m;
            if (!matchesPattern(path, pattern)) continue;
            const SeriesInfo& info = d.series.at(m).info;
            auto text = [](const std::string& s) {
                return s.empty() ? Value::null(kText) : Value::bytes(kText, s);
            };
            rs.times.push_back(0);
            rs.rows.push_back({text(path), text(info.alias), text(database),
                               text(typeName(info.type)), text(std::to_string(info.encoding)),
                               text(std::to_string(info.compressor)), text(joinMap(info.tags)),
                               text(joinMap(info.attributes))});
        }
    }
    return rs;
}

// An unknown series counts as 0 points.
size_t ClusterStore::pointCount(const std::string& seriesPath) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Series* s = findSeries(seriesPath);
    return s ? s->points.size() : 0;
}

// Throws for an unknown name. Several callers call it only for this check and discard the result.
const ClusterStore::Template& ClusterStore::templateNamed(const std::string& name) const {
    auto it = templates_.find(name);
    if (it == templates_.end()) {
        throw StoreError(kTemplateNotExist, "Template " + name + " does not exist");
    }
    return it->second;
}

void ClusterStore::createTemplate(const DecodedTemplate& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (templates_.count(t.name)) {
        throw StoreError(kTemplateAlreadyExists, "Template " + t.name + " already exists");
    }
    Template& stored = templates_[t.name];
    stored.aligned = t.aligned;
    stored.measurements = t.measurements;
}

void ClusterStore::appendToTemplate(const std::string& name, bool aligned,
                                    const std::vector<std::string>& measurements,
                                    const std::vector<int32_t>& types,
                                    const std::vector<int32_t>& encodings,
                                    const std::vector<int32_t>& compressors) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The template's existence is checked before the list lengths.
    templateNamed(name);
    if (types.size() != measurements.size() || encodings.size() != measurements.size() ||
        compressors.size() != measurements.size()) {
        throw StoreError(kSyntaxError,
                         "measurement, type, encoding and compressor lists differ "
                         "in length");
    }
    Template& t = templates_[name];
    for (size_t k = 0; k < measurements.size(); ++k) {
        // Each appended measurement takes this call's aligned flag. Names already in the template
        // are not looked for.
        t.measurements.push_back(
            {measurements[k], types[k], encodings[k], compressors[k], aligned});
    }
}

void ClusterStore::pruneTemplate(const std::string& name, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    templateNamed(name);
    auto& ms = templates_[name].measurements;
    // Removes the measurement at path and every one below it: path "g" removes "g" and "g.s1" but
    // not "g2". When nothing matches, the template is left as it is and the call fails.
    auto end = std::remove_if(ms.begin(), ms.end(), [&](const TemplateMeasurement& m) {
        return underPrefix(m.path, path);
    });
    if (end == ms.end()) {
        throw StoreError(kPathNotExist, "Path " + path + " does not exist in template " + name);
    }
    ms.erase(end, ms.end());
}

void ClusterStore::dropTemplate(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    templateNamed(name);
    templates_.erase(name);
}

void ClusterStore::setTemplate(const std::string& name, const std::string& prefixPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    templateNamed(name);
    // A path takes one template, as on a server: setting it again, or another one, is
    // refused; unset it first.
    for (const auto& [setName, t] : templates_) {
        if (t.setOn.count(prefixPath)) {
            throw StoreError(kTemplateAlreadyExists,
                             "Template " + setName + " is already set on " + prefixPath);
        }
    }
    templates_[name].setOn.insert(prefixPath);
}

void ClusterStore::unsetTemplate(const std::string& prefixPath, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    templateNamed(name);
    // erase returns 0 when the template was not set on that path.
    if (templates_[name].setOn.erase(prefixPath) == 0) {
        throw StoreError(kTemplateNotExist, "Template " + name + " is not set on " + prefixPath);
    }
}

std::vector<std::string> ClusterStore::templateMeasurements(const std::string& name,
                                                            const std::string& pattern) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : templateNamed(name).measurements) {
        // An empty pattern lists every measurement. Otherwise a plain pattern matches the path and
        // everything below it, so "g" gives "g" and "g.s1", while "g.**" gives only "g.s1".
        if (pattern.empty() || underPrefix(m.path, pattern) || matchesPattern(m.path, pattern)) {
            out.push_back(m.path);
        }
    }
    return out;
}

bool ClusterStore::templateHas(const std::string& name, const std::string& path,
                               bool measurementOnly) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : templateNamed(name).measurements) {
        // An exact path always counts. With measurementOnly false, a path that has measurements
        // below it also counts, like a group.
        if (m.path == path) return true;
        if (!measurementOnly && underPrefix(m.path, path)) return true;
    }
    return false;
}

ResultSet ClusterStore::showTemplateNodes(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    ResultSet rs;
    rs.ignoreTimeStamp = true;
    for (const char* c : {"ChildNodes", "DataType", "Encoding", "Compression"}) {
        rs.addColumn(c, kText);
    }
    for (const auto& m : templateNamed(name).measurements) {
        rs.times.push_back(0);
        rs.rows.push_back({Value::bytes(kText, m.path), Value::bytes(kText, typeName(m.type)),
                           Value::bytes(kText, std::to_string(m.encoding)),
                           Value::bytes(kText, std::to_string(m.compressor))});
    }
    return rs;
}

// Category 0 marks a tag column, and a missing category defaults to 1. A new column is appended
// with the type and category of its first value. An existing column keeps its category and must
// receive values of its own type.
void ClusterStore::writeTableRow(const std::string& table, const std::vector<std::string>& columns,
                                 const std::vector<int8_t>& categories, int64_t time,
                                 const std::vector<Value>& values) {
    if (columns.size() != values.size()) {
        throw StoreError(kSyntaxError, "row of table " + table + " has " +
                                           std::to_string(columns.size()) + " columns and " +
                                           std::to_string(values.size()) + " values");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Table& t = tables_[table];
    std::vector<size_t> position(columns.size());
    std::vector<std::string> tags;
    for (size_t k = 0; k < columns.size(); ++k) {
        int8_t category = k < categories.size() ? categories[k] : 1;
        auto it = std::find_if(t.columns.begin(), t.columns.end(),
                               [&](const TableColumn& c) { return c.name == columns[k]; });
        if (it == t.columns.end()) {
            t.columns.push_back({columns[k], values[k].type, category});
            it = t.columns.end() - 1;
        } else if (it->type != values[k].type) {
            throw StoreError(kTypeMismatch, "column " + columns[k] + " of table " + table + " is " +
                                                typeName(it->type) + ", not " +
                                                typeName(values[k].type));
        }
        position[k] = static_cast<size_t>(it - t.columns.begin());
    }
    // The device of a row is the table with the values of its tag columns in table order.
    std::map<size_t, Value> cells;
    for (size_t k = 0; k < columns.size(); ++k) cells[position[k]] = values[k];
    for (size_t c = 0; c < t.columns.size(); ++c) {
        if (t.columns[c].category != 0) continue;
        auto cell = cells.find(c);
        // An absent or null tag counts as "", so such a row shares its key with rows whose tag is
        // the empty string.
        tags.push_back(cell == cells.end() || cell->second.isNull ? "" : cell->second.s);
    }
    // Rows with the same time and tags merge: non-null cells overwrite, and other cells keep what
    // an earlier write stored. Example: tag "east" at time 5 written first with temp and then with
    // humidity gives one row holding both.
    auto& row = t.rows[{time, tags}];
    for (auto& [c, v] : cells) {
        if (!v.isNull) row[c] = v;
    }
}

// The time is sent as an explicit first column, with ignoreTimeStamp set. Each stored row in range
// gives one output row, and columns the row never wrote get typed nulls.
ResultSet ClusterStore::selectTable(const std::string& table, const TimeRange& range) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tables_.find(table);
    if (it == tables_.end()) {
        throw StoreError(kPathNotExist, "Table " + table + " does not exist");
    }
    const Table& t = it->second;
    ResultSet rs;
    rs.ignoreTimeStamp = true;
    rs.addColumn("time", kTimestamp);
    for (const auto& c : t.columns) rs.addColumn(c.name, c.type);
    for (const auto& [key, cells] : t.rows) {
        if (!range.contains(key.first)) continue;
        std::vector<Value> row{Value::integer(kTimestamp, key.first)};
        for (size_t c = 0; c < t.columns.size(); ++c) {
            auto cell = cells.find(c);
            row.push_back(cell == cells.end() ? Value::null(t.columns[c].type) : cell->second);
        }
        rs.times.push_back(key.first);
        rs.rows.push_back(std::move(row));
    }
    return rs;
}

// An unknown table counts as 0 rows.
size_t ClusterStore::tableRowCount(const std::string& table) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tables_.find(table);
    return it == tables_.end() ? 0 : it->second.rows.size();
}

// Templates and the paths they are set on are dropped along with the data.
void ClusterStore::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    databases_.clear();
    devices_.clear();
    templates_.clear();
    tables_.clear();
}

}  // namespace cluster
}  // namespace orvex
