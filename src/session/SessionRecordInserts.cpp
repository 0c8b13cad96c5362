// Session's record inserts: each forwards to the session's write path, not aligned or
// aligned.

#include <string>
#include <vector>

#include "Session.h"
#include "session/SessionImpl.h"
#include "session/WritePath.h"

namespace {

using Types = std::vector<TSDataType::TSDataType>;

}  // namespace

// Text form of one record: values go on as strings with no types, and the last argument, false,
// asks the write path for a not-aligned write.
void Session::insertRecord(const std::string& deviceId, int64_t time,
                           const std::vector<std::string>& measurements,
                           const std::vector<std::string>& values) {
    impl_->writes().insertRecord(deviceId, time, measurements, values, false);
}

// Typed form: `types` and `values` go on as given, each value a char pointer that is passed on,
// not read here; false again means not aligned.
void Session::insertRecord(const std::string& deviceId, int64_t time,
                           const std::vector<std::string>& measurements, const Types& types,
                           const std::vector<char*>& values) {
    impl_->writes().insertRecord(deviceId, time, measurements, types, values, false);
}

// Same write-path call as the text form above; only the last argument differs, true for an aligned
// write.
void Session::insertAlignedRecord(const std::string& deviceId, int64_t time,
                                  const std::vector<std::string>& measurements,
                                  const std::vector<std::string>& values) {
    impl_->writes().insertRecord(deviceId, time, measurements, values, true);
}

// Aligned counterpart of the typed single record: the same call with true as its last argument.
void Session::insertAlignedRecord(const std::string& deviceId, int64_t time,
                                  const std::vector<std::string>& measurements, const Types& types,
                                  const std::vector<char*>& values) {
    impl_->writes().insertRecord(deviceId, time, measurements, types, values, true);
}

// Many records in one call: the four lists go on together, unchanged, to the write path's
// insertRecords, with false for not aligned.
void Session::insertRecords(const std::vector<std::string>& deviceIds,
                            const std::vector<int64_t>& times,
                            const std::vector<std::vector<std::string>>& measurementsList,
                            const std::vector<std::vector<std::string>>& valuesList) {
    impl_->writes().insertRecords(deviceIds, times, measurementsList, valuesList, false);
}

// Typed form of many records: `typesList` goes on beside `valuesList`; false for not aligned.
void Session::insertRecords(const std::vector<std::string>& deviceIds,
                            const std::vector<int64_t>& times,
                            const std::vector<std::vector<std::string>>& measurementsList,
                            const std::vector<Types>& typesList,
                            const std::vector<std::vector<char*>>& valuesList) {
    impl_->writes().insertRecords(deviceIds, times, measurementsList, typesList, valuesList, false);
}

// Aligned counterpart of the text form above: the same insertRecords call with true in place of
// false.
void Session::insertAlignedRecords(const std::vector<std::string>& deviceIds,
                                   const std::vector<int64_t>& times,
                                   const std::vector<std::vector<std::string>>& measurementsList,
                                   const std::vector<std::vector<std::string>>& valuesList) {
    impl_->writes().insertRecords(deviceIds, times, measurementsList, valuesList, true);
}

// Aligned counterpart of the typed form above, with true as the last argument.
void Session::insertAlignedRecords(const std::vector<std::string>& deviceIds,
                                   const std::vector<int64_t>& times,
                                   const std::vector<std::vector<std::string>>& measurementsList,
                                   const std::vector<Types>& typesList,
                                   const std::vector<std::vector<char*>>& valuesList) {
    impl_->writes().insertRecords(deviceIds, times, measurementsList, typesList, valuesList, true);
}

// The write path's last two arguments are, in order, sorted and aligned; this form gives false for
// both, so the records are not declared sorted.
void Session::insertRecordsOfOneDevice(const std::string& deviceId, std::vector<int64_t>& times,
                                       std::vector<std::vector<std::string>>& measurementsList,
                                       std::vector<Types>& typesList,
                                       std::vector<std::vector<char*>>& valuesList) {
    impl_->writes().insertRecordsOfOneDevice(deviceId, times, measurementsList, typesList,
                                             valuesList, false, false);
}

// `sorted` is passed through as the caller gives it, aligned stays false. The vectors are taken by
// non-const reference and passed on by reference, so the write path gets the caller's own vectors,
// not copies.
void Session::insertRecordsOfOneDevice(const std::string& deviceId, std::vector<int64_t>& times,
                                       std::vector<std::vector<std::string>>& measurementsList,
                                       std::vector<Types>& typesList,
                                       std::vector<std::vector<char*>>& valuesList, bool sorted) {
    impl_->writes().insertRecordsOfOneDevice(deviceId, times, measurementsList, typesList,
                                             valuesList, sorted, false);
}

// Aligned form without `sorted`: passes false for sorted and true for aligned.
void Session::insertAlignedRecordsOfOneDevice(
    const std::string& deviceId, std::vector<int64_t>& times,
    std::vector<std::vector<std::string>>& measurementsList, std::vector<Types>& typesList,
    std::vector<std::vector<char*>>& valuesList) {
    impl_->writes().insertRecordsOfOneDevice(deviceId, times, measurementsList, typesList,
                                             valuesList, false, true);
}

// Aligned form with the caller's `sorted`: for example sorted = true gives the write-path
// arguments true, true.
void Session::insertAlignedRecordsOfOneDevice(
    const std::string& deviceId, std::vector<int64_t>& times,
    std::vector<std::vector<std::string>>& measurementsList, std::vector<Types>& typesList,
    std::vector<std::vector<char*>>& valuesList, bool sorted) {
    impl_->writes().insertRecordsOfOneDevice(deviceId, times, measurementsList, typesList,
                                             valuesList, sorted, true);
}
