// Writes through a tree-model session handle: records (typed or as text), records of one
// device, and tablets. Typed value copies live in one TypedValueCopies per call, so they
// are freed on every path, a failure while converting a later record included.

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Session.h"
#include "capi/Conversions.h"
#include "capi/Frame.h"
#include "capi/Handles.h"
#include "capi/SessionGuard.h"
#include "orvex_c.h"

using namespace orvex::capi;

namespace {

using Types = std::vector<TSDataType::TSDataType>;

// The per-record lists of a multi-record call.
struct RecordLists {
    // RecordLists holds one entry per record in each list. Typed calls fill values and text calls
    // fill texts; the other list stays empty.
    std::vector<int64_t> times;
    std::vector<std::vector<std::string>> measurements;
    std::vector<Types> types;
    // These pointers point into buffers owned by the caller's TypedValueCopies, so they are only
    // usable while that object lives.
    std::vector<std::vector<char*>> values;       // typed forms
    std::vector<std::vector<std::string>> texts;  // text forms
};

void checkRecordArrays(int count, const void* times, const void* counts, const void* measurements,
                       const void* values) {
    // A count of zero or less skips every null check, so an empty call may pass null arrays. What
    // happens to such a count is then up to checkCount.
    if (count <= 0) return;
    if (times == nullptr) throw std::invalid_argument("times is null");
    if (counts == nullptr) throw std::invalid_argument("measurementCounts is null");
    if (measurements == nullptr) throw std::invalid_argument("measurementsList is null");
    if (values == nullptr) throw std::invalid_argument("valuesList is null");
}

// `devices` holds one device per record, or one for all of them.
RecordLists typedRecords(const std::vector<std::string>& devices, int count, const int64_t* times,
                         const int* measurementCounts, const char*** measurementsList,
                         const int** typesList, void*** valuesList, TypedValueCopies& copies) {
    checkRecordArrays(count, times, measurementCounts, measurementsList, valuesList);
    // typesList is required only by the typed form, so it is checked here and not in
    // checkRecordArrays.
    if (count > 0 && typesList == nullptr) throw std::invalid_argument("typesList is null");
    checkCount(count, "records");
    RecordLists lists;
    // Only count times are read, which relies on times having been checked non-null when count is
    // positive.
    lists.times.assign(times, times + count);
    lists.measurements.reserve(static_cast<size_t>(count));
    lists.types.reserve(static_cast<size_t>(count));
    lists.values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Each record has its own measurement count n. The names, types and values of that record
        // are all read with that n.
        const int n = measurementCounts[i];
        lists.measurements.push_back(toStringVector(measurementsList[i], n, "measurements"));
        lists.types.push_back(toEnumVector<TSDataType::TSDataType>(typesList[i], n, "types"));
        // When devices holds a single entry, every record uses index 0. For example,
        // insertOneDevice passes one device with count 3, and records 0, 1 and 2 all name it.
        // Otherwise record i uses devices[i].
        const std::string& device = devices[devices.size() == 1 ? 0 : static_cast<size_t>(i)];
        // The record index, device and names are passed to copy along with the values. The
        // returned pointers stay owned by copies.
        lists.values.push_back(copies.copy(typesList[i], valuesList[i], n,
                                           {i, device, lists.measurements.back()}));
    }
    return lists;
}

RecordLists textRecords(int count, const int64_t* times, const int* measurementCounts,
                        const char*** measurementsList, const char*** valuesList) {
    checkRecordArrays(count, times, measurementCounts, measurementsList, valuesList);
    checkCount(count, "records");
    RecordLists lists;
    lists.times.assign(times, times + count);
    lists.measurements.reserve(static_cast<size_t>(count));
    lists.texts.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int n = measurementCounts[i];
        lists.measurements.push_back(toStringVector(measurementsList[i], n, "measurements"));
        // In the text form, values are kept as strings. No type list or copies are needed.
        lists.texts.push_back(toStringVector(valuesList[i], n, "values"));
    }
    return lists;
}

int64_t insertTyped(CSession_* session, const char* deviceId, int64_t time, int count,
                    const char** measurements, const int* types, void** values, bool aligned) {
    return onSession(session, [&](Session& s) {
        // copies is declared first, so it is destroyed last, after valueList and everything
        // holding its pointers. It also frees the copies if a later step throws.
        TypedValueCopies copies;
        const std::string device = toText(deviceId, "deviceId");
        std::vector<std::string> names = toStringVector(measurements, count, "measurements");
        Types typeList = toEnumVector<TSDataType::TSDataType>(types, count, "types");
        // This single record is described to copy as index 0, with its device and names.
        std::vector<char*> valueList = copies.copy(types, values, count, {0, device, names});
        if (aligned) {
            // aligned only selects which session method is called; the arguments are the same.
            s.insertAlignedRecord(device, time, names, typeList, valueList);
        } else {
            s.insertRecord(device, time, names, typeList, valueList);
        }
        return kOk;
    });
}

int64_t insertText(CSession_* session, const char* deviceId, int64_t time, int count,
                   const char** measurements, const char** values, bool aligned) {
    return onSession(session, [&](Session& s) {
        const std::string device = toText(deviceId, "deviceId");
        std::vector<std::string> names = toStringVector(measurements, count, "measurements");
        // Text values are passed on as strings, with no TypedValueCopies.
        std::vector<std::string> valueList = toStringVector(values, count, "values");
        if (aligned) {
            s.insertAlignedRecord(device, time, names, valueList);
        } else {
            s.insertRecord(device, time, names, valueList);
        }
        return kOk;
    });
}

int64_t insertTypedRecords(CSession_* session, int count, const char** deviceIds,
                           const int64_t* times, const int* measurementCounts,
                           const char*** measurementsList, const int** typesList,
                           void*** valuesList, bool aligned) {
    return onSession(session, [&](Session& s) {
        TypedValueCopies copies;
        // deviceIds is read with the record count, because typedRecords indexes devices[i] for
        // each record.
        std::vector<std::string> devices = toStringVector(deviceIds, count, "deviceIds");
        RecordLists lists = typedRecords(devices, count, times, measurementCounts,
                                         measurementsList, typesList, valuesList, copies);
        if (aligned) {
            s.insertAlignedRecords(devices, lists.times, lists.measurements, lists.types,
                                   lists.values);
        } else {
            // The lists are passed in the same order the session takes them: devices, times,
            // measurements, types, values.
            s.insertRecords(devices, lists.times, lists.measurements, lists.types, lists.values);
        }
        return kOk;
    });
}

int64_t insertTextRecords(CSession_* session, int count, const char** deviceIds,
                          const int64_t* times, const int* measurementCounts,
                          const char*** measurementsList, const char*** valuesList, bool aligned) {
    return onSession(session, [&](Session& s) {
        std::vector<std::string> devices = toStringVector(deviceIds, count, "deviceIds");
        // Device ids are converted before the records, so a bad deviceIds fails before any record
        // is read.
        RecordLists lists =
            textRecords(count, times, measurementCounts, measurementsList, valuesList);
        if (aligned) {
            // The text lists are sent without types, so the session gets the text overload.
            s.insertAlignedRecords(devices, lists.times, lists.measurements, lists.texts);
        } else {
            s.insertRecords(devices, lists.times, lists.measurements, lists.texts);
        }
        return kOk;
    });
}

int64_t insertOneDevice(CSession_* session, const char* deviceId, int count, const int64_t* times,
                        const int* measurementCounts, const char*** measurementsList,
                        const int** typesList, void*** valuesList, bool sorted, bool aligned) {
    return onSession(session, [&](Session& s) {
        TypedValueCopies copies;
        // A one-element vector makes typedRecords use this device for every record.
        const std::vector<std::string> device{toText(deviceId, "deviceId")};
        RecordLists lists = typedRecords(device, count, times, measurementCounts,
                                         measurementsList, typesList, valuesList, copies);
        // The session may reorder the lists; the copies stay owned by `copies` regardless.
        if (aligned) {
            // sorted is passed through as given by the caller.
            s.insertAlignedRecordsOfOneDevice(device.front(), lists.times, lists.measurements, lists.types,
                                              lists.values, sorted);
        } else {
            s.insertRecordsOfOneDevice(device.front(), lists.times, lists.measurements, lists.types,
                                       lists.values, sorted);
        }
        return kOk;
    });
}

int64_t insertTablets(CSession_* session, int count, const char** deviceIds, CTablet_** tablets,
                      bool sorted, bool aligned) {
    return onSession(session, [&](Session& s) -> int64_t {
        // Every handle is checked before anything is converted or sent.
        if (count > 0 && tablets == nullptr) return fail(kNullHandle, "tablet is null");
        for (int i = 0; i < count; ++i) {
            // The first NULL entry stops the call before any device id is converted.
            if (tablets[i] == nullptr) return fail(kNullHandle, "tablet is null");
        }
        std::vector<std::string> devices = toStringVector(deviceIds, count, "deviceIds");
        std::unordered_map<std::string, Tablet*> map;
        // The map is keyed by device id, so a repeated id keeps only its last tablet. For example,
        // ids ["d1","d1"] send only tablets[1]. The tablets are borrowed and stay owned by their
        // handles.
        for (int i = 0; i < count; ++i) map[devices[i]] = &tablets[i]->tablet;
        if (aligned) {
            s.insertAlignedTablets(map, sorted);
        } else {
            // The whole map goes to the session in one call, with the same sorted flag for every
            // tablet.
            s.insertTablets(map, sorted);
        }
        return kOk;
    });
}

}  // namespace

int64_t ts_session_insert_record(CSession_* session, const char* deviceId, int64_t time, int count,
                                 const char** measurements, const int* types, void** values) {
    // The public functions below only fix the aligned flag and forward their arguments.
    return insertTyped(session, deviceId, time, count, measurements, types, values, false);
}

int64_t ts_session_insert_aligned_record(CSession_* session, const char* deviceId, int64_t time,
                                         int count, const char** measurements, const int* types,
                                         void** values) {
    return insertTyped(session, deviceId, time, count, measurements, types, values, true);
}

int64_t ts_session_insert_record_str(CSession_* session, const char* deviceId, int64_t time,
                                     int count, const char** measurements, const char** values) {
    // The text forms differ from the typed ones only in taking values as strings.
    return insertText(session, deviceId, time, count, measurements, values, false);
}

int64_t ts_session_insert_aligned_record_str(CSession_* session, const char* deviceId, int64_t time,
                                             int count, const char** measurements,
                                             const char** values) {
    return insertText(session, deviceId, time, count, measurements, values, true);
}

int64_t ts_session_insert_records(CSession_* session, int recordCount, const char** deviceIds,
                                  const int64_t* times, const int* measurementCounts,
                                  const char*** measurementsList, const int** typesList,
                                  void*** valuesList) {
    // recordCount is the number of entries in every per-record array.
    return insertTypedRecords(session, recordCount, deviceIds, times, measurementCounts,
                              measurementsList, typesList, valuesList, false);
}

int64_t ts_session_insert_aligned_records(CSession_* session, int recordCount,
                                          const char** deviceIds, const int64_t* times,
                                          const int* measurementCounts,
                                          const char*** measurementsList, const int** typesList,
                                          void*** valuesList) {
    return insertTypedRecords(session, recordCount, deviceIds, times, measurementCounts,
                              measurementsList, typesList, valuesList, true);
}

int64_t ts_session_insert_records_str(CSession_* session, int recordCount, const char** deviceIds,
                                      const int64_t* times, const int* measurementCounts,
                                      const char*** measurementsList, const char*** valuesList) {
    // The same shared helper serves both the aligned and unaligned variants.
    return insertTextRecords(session, recordCount, deviceIds, times, measurementCounts,
                             measurementsList, valuesList, false);
}

int64_t ts_session_insert_aligned_records_str(CSession_* session, int recordCount,
                                              const char** deviceIds, const int64_t* times,
                                              const int* measurementCounts,
                                              const char*** measurementsList,
                                              const char*** valuesList) {
    return insertTextRecords(session, recordCount, deviceIds, times, measurementCounts,
                             measurementsList, valuesList, true);
}

int64_t ts_session_insert_records_of_one_device(CSession_* session, const char* deviceId,
                                                int recordCount, const int64_t* times,
                                                const int* measurementCounts,
                                                const char*** measurementsList,
                                                const int** typesList, void*** valuesList,
                                                bool sorted) {
    // sorted is forwarded, and aligned is fixed to false.
    return insertOneDevice(session, deviceId, recordCount, times, measurementCounts,
                           measurementsList, typesList, valuesList, sorted, false);
}

int64_t ts_session_insert_aligned_records_of_one_device(CSession_* session, const char* deviceId,
                                                        int recordCount, const int64_t* times,
                                                        const int* measurementCounts,
                                                        const char*** measurementsList,
                                                        const int** typesList, void*** valuesList,
                                                        bool sorted) {
    return insertOneDevice(session, deviceId, recordCount, times, measurementCounts,
                           measurementsList, typesList, valuesList, sorted, true);
}

int64_t ts_session_insert_tablet(CSession_* session, CTablet_* tablet, bool sorted) {
    return onSession(session, [&](Session& s) {
        // The tablet is checked inside the body, so a NULL session is reported before a NULL
        // tablet.
        if (tablet == nullptr) return fail(kNullHandle, "tablet is null");
        // The tablet is borrowed by reference. The handle keeps ownership, and the caller still
        // destroys it.
        s.insertTablet(tablet->tablet, sorted);
        return kOk;
    });
}

int64_t ts_session_insert_aligned_tablet(CSession_* session, CTablet_* tablet, bool sorted) {
    return onSession(session, [&](Session& s) {
        if (tablet == nullptr) return fail(kNullHandle, "tablet is null");
        s.insertAlignedTablet(tablet->tablet, sorted);
        return kOk;
    });
}

int64_t ts_session_insert_tablets(CSession_* session, int tabletCount, const char** deviceIds,
                                  CTablet_** tablets, bool sorted) {
    // The tablet variants forward to insertTablets, which checks every handle before anything
    // else.
    return insertTablets(session, tabletCount, deviceIds, tablets, sorted, false);
}

int64_t ts_session_insert_aligned_tablets(CSession_* session, int tabletCount,
                                          const char** deviceIds, CTablet_** tablets, bool sorted) {
    return insertTablets(session, tabletCount, deviceIds, tablets, sorted, true);
}
