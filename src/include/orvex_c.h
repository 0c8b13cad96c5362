#ifndef ORVEX_C_H
#define ORVEX_C_H

/*
 * The C interface of orvex_session: flat ts_* functions over opaque handles, for C programs
 * and for bindings of other languages. Plain C11; also compiles as C++.
 *
 * Status codes. Functions that report success return an int64_t holding one of the
 * TsStatusCode values below. Functions returning a handle return NULL on failure; getters
 * and counters return a neutral value (0, false, -1, TS_TYPE_NONE, 0.0 or "") when they
 * cannot answer.
 *
 * Last error. Each thread has its own last error text, read with ts_get_last_error (never
 * NULL). Every status-returning function, the session creators and ts_dataset_has_next /
 * ts_dataset_next clear it on entry and set it when they fail; getters, counters and destroy
 * functions leave it alone.
 *
 * Ownership. The caller owns every handle it receives and frees it with the matching
 * destroy function (named beside each function that makes one); every destroy function
 * accepts NULL. Strings and arrays passed in stay the caller's: the library reads them
 * during the call only and keeps copies of what it needs. Insert functions only borrow
 * tablet handles. Characters returned as const char* belong to the library (the calling
 * thread's buffers, or constants): the caller never frees them and copies what it keeps.
 *
 * Threads. A session or table session handle, with the data sets made from it, serves one
 * thread at a time; handles of different sessions may be used from different threads.
 *
 * Typed values (ts_session_insert_record and relatives) pass one void* per value, by type
 * code: TS_TYPE_BOOLEAN -> bool; TS_TYPE_INT32 -> int32_t; TS_TYPE_FLOAT -> float;
 * TS_TYPE_INT64, TS_TYPE_TIMESTAMP -> int64_t; TS_TYPE_DOUBLE -> double; TS_TYPE_DATE ->
 * three int32_t (year, month, day); TS_TYPE_TEXT, TS_TYPE_BLOB, TS_TYPE_STRING,
 * TS_TYPE_OBJECT -> a NUL-terminated string (a value ends at its first zero byte). Codes
 * without a value (6, TS_TYPE_UNKNOWN and any code without a name) are sent without one and
 * their pointer is never read, so it may be NULL; any other NULL value pointer gives
 * TS_ERR_INVALID_ARGUMENT.
 *
 * Parameters declared int that take codes: dataType / dataTypes / types take TsDataTypeCode
 * values, categories take TsColumnCategory values. They stay int so that the ABI does not
 * depend on the size a compiler gives an enum.
 */

#include <stdbool.h>
#include <stdint.h>

#include "OrvexExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a status-returning function reports. */
typedef enum TsStatusCode {
    TS_OK = 0,
    /* The session is not open (never opened, or closed), or a call's transport failed and
     * the repetitions and reconnects of that call did not bring it back. Opening itself
     * reports an unreachable node or a refused login as TS_ERR_OTHER. */
    TS_ERR_CONNECTION = -1,
    /* The server answered with a failing status (for a write of several groups, the joined
     * failures of the groups); the text is "<code>: <server's message>". Four kinds of call
     * report a failing status as TS_ERR_OTHER instead, with the same text: a non-query
     * statement (ts_session_execute_non_query, ts_table_session_execute_non_query),
     * ts_session_create_timeseries, ts_session_check_timeseries_exists, and a grouped write
     * (ts_session_insert_records, ts_session_insert_records_str, their aligned forms,
     * ts_session_insert_tablets and ts_session_insert_aligned_tablets) refused by one node,
     * whose text for a partial refusal is the first refused sub-status's message. Refusals by
     * two or more nodes, joined with ";", stay TS_ERR_EXECUTION. */
    TS_ERR_EXECUTION = -2,
    /* An argument was refused: a NULL string, array or out-pointer where one is needed, a
     * buffer too small, an index or row count out of range, a TLS path combination. */
    TS_ERR_INVALID_ARGUMENT = -3,
    /* The session, table session or tablet handle the function works on is NULL. */
    TS_ERR_NULL_HANDLE = -4,
    /* Anything else: opening failed (no node reachable, login refused, protocol not
     * supported), the four kinds of refusal named under TS_ERR_EXECUTION, a negative count, a
     * type code the library cannot store, a library or Thrift error, an allocation failure. */
    TS_ERR_OTHER = -99
} TsStatusCode;

/* Value type codes, shared with the server; 6 has no name. */
typedef enum TsDataTypeCode {
    TS_TYPE_BOOLEAN = 0,
    TS_TYPE_INT32 = 1,
    TS_TYPE_INT64 = 2,
    TS_TYPE_FLOAT = 3,
    TS_TYPE_DOUBLE = 4,
    TS_TYPE_TEXT = 5,
    TS_TYPE_UNKNOWN = 7,
    TS_TYPE_TIMESTAMP = 8,
    TS_TYPE_DATE = 9,
    TS_TYPE_BLOB = 10,
    TS_TYPE_STRING = 11,
    TS_TYPE_OBJECT = 12,
    /* Not a type: what ts_row_record_get_data_type returns when it has no field. */
    TS_TYPE_NONE = 255
} TsDataTypeCode;

/* Role of a tablet column (ts_tablet_new_with_category). */
typedef enum TsColumnCategory { TS_COLUMN_TAG = 0, TS_COLUMN_FIELD = 1 } TsColumnCategory;

typedef struct CSession_ CSession_;
typedef struct CTableSession_ CTableSession_;
typedef struct CTablet_ CTablet_;
typedef struct CSessionDataSet_ CSessionDataSet_;
typedef struct CRowRecord_ CRowRecord_;
typedef struct CBatchWriter_ CBatchWriter_;

/* ---- Errors ---- */

/* The calling thread's last error; "" when its last clearing call succeeded. The characters
 * belong to the library and stay valid until the thread next calls a function that clears or
 * sets the last error. */
ORVEX_EXPORT const char* ts_get_last_error(void);
/* The name of a TsStatusCode ("TS_OK", "TS_ERR_CONNECTION", ...), or "TS_UNKNOWN_STATUS"
 * for a value that is none. A constant; leaves the last error alone. */
ORVEX_EXPORT const char* ts_status_name(int status);

/* ---- The library ---- */

/* The version of the library the program runs with, "major.minor.patch" (a constant).
 * ORVEX_VERSION_STRING of OrvexVersion.h is the version it was compiled against. */
ORVEX_EXPORT const char* ts_version(void);

/* Levels of the library's log lines. A line is made when the log level is at most its
 * level; the level starts at TS_LOG_WARN. Shared with C++ (LOG_LEVEL of Log.h). */
typedef enum TsLogLevel {
    TS_LOG_DEBUG = 0,
    TS_LOG_INFO = 1,
    TS_LOG_WARN = 2,
    TS_LOG_ERROR = 3
} TsLogLevel;

/* Sets the log level (a TsLogLevel); TS_ERR_INVALID_ARGUMENT for any other value. Set it
 * before sessions are used from several threads. */
ORVEX_EXPORT int64_t ts_set_log_level(int level);

/* Receives each log line the level lets through, instead of standard output: its TsLogLevel,
 * the source file (its path in the library's repository), line and function, the message
 * alone (no prefix, no newline), and the userData given with it. The strings are valid
 * during the call only. Called from whichever thread logs, possibly from several at once;
 * it must not call any ts_ function. */
typedef void (*TsLogCallback)(int level, const char* file, int line, const char* function,
                              const char* message, void* userData);

/* Installs callback for every later line; NULL restores the default, which prints each line
 * on standard output as "[WARN]  <file>:<line> (<function>) - <message>". While a callback
 * is installed, the lines of Thrift (the RPC library underneath), which it otherwise prints
 * on standard error, reach it too as TS_LOG_DEBUG lines starting "Thrift: ". When it returns,
 * the previous callback is no longer running and will not be called again, so its userData
 * may be released. Returns TS_OK, or TS_ERR_OTHER (last error set) when out of memory. */
ORVEX_EXPORT int64_t ts_set_log_callback(TsLogCallback callback, void* userData);

/* ---- Tree-model sessions (created closed: call ts_session_open next) ---- */

/* Each creator returns a new handle that the caller frees with ts_session_destroy, or NULL
 * (reason in the last error). */
ORVEX_EXPORT CSession_* ts_session_new(const char* host, int rpcPort, const char* username,
                                       const char* password);
ORVEX_EXPORT CSession_* ts_session_new_with_zone(const char* host, int rpcPort,
                                                 const char* username, const char* password,
                                                 const char* zoneId, int fetchSize);
/* Each URL is "host:port". */
ORVEX_EXPORT CSession_* ts_session_new_multi_node(const char** nodeUrls, int urlCount,
                                                  const char* username, const char* password);
/* Frees the handle (closing an open session). Data sets and rows made from it stay the
 * caller's to destroy; a data set of a closed session fetches no further rows. */
ORVEX_EXPORT void ts_session_destroy(CSession_* session);

/* The status functions below free nothing of the caller's and keep nothing it passed. */
ORVEX_EXPORT int64_t ts_session_open(CSession_* session);
/* The flag has no effect. */
ORVEX_EXPORT int64_t ts_session_open_with_compression(CSession_* session,
                                                      bool enableRPCCompression);
/* The handle stays the caller's to destroy. */
ORVEX_EXPORT int64_t ts_session_close(CSession_* session);

/* Only while closed. clientCertificateFilePath and clientPrivateKeyFilePath may be NULL,
 * both or neither. The paths are copied; the files are read when the session opens. */
ORVEX_EXPORT int64_t ts_session_set_ssl_config(CSession_* session, const char* trustCertFilePath,
                                               const char* clientCertificateFilePath,
                                               const char* clientPrivateKeyFilePath);
ORVEX_EXPORT int64_t ts_session_set_timezone(CSession_* session, const char* zoneId);
/* Each exchange after the login (query, fetch, statement, schema call, write, close) waits at
 * most timeoutMs for its reply; 0 (the default) waits as long as the server takes. A call
 * whose reply did not come in time fails with -1 and a text containing "timed out"; a write
 * retries on its own and may so be applied twice. Applies at once, to open connections too.
 * Negative: -3. */
ORVEX_EXPORT int64_t ts_session_set_request_timeout(CSession_* session, int timeoutMs);
/* One deadline over each whole call, timeoutMs from its entry to its return: its login
 * again, retries, waits and exchanges (each exchange ends at the earlier of this and the
 * request time-out). A data set's fetch is one call. 0 (the default) sets no such bound. A
 * call out of time fails with -1 and a text containing "timed out" and the node's host:port;
 * the next call logs in again. A write that timed out may still have been stored (at least
 * once). Applies to calls that start afterwards. Negative: -3. */
ORVEX_EXPORT int64_t ts_session_set_operation_timeout(CSession_* session, int64_t timeoutMs);
/* Copies the server's zone id, NUL-terminated, into the caller's buffer; -3 "buffer too
 * small" (buffer untouched) when it does not fit in bufferLength bytes. */
ORVEX_EXPORT int64_t ts_session_get_timezone(CSession_* session, char* buffer, int bufferLength);

ORVEX_EXPORT int64_t ts_session_create_database(CSession_* session, const char* database);
ORVEX_EXPORT int64_t ts_session_delete_database(CSession_* session, const char* database);
ORVEX_EXPORT int64_t ts_session_delete_databases(CSession_* session, const char** databases,
                                                 int count);

/* dataType takes a TsDataTypeCode; encoding and compressor are the server's codes, passed
 * on unchecked. */
ORVEX_EXPORT int64_t ts_session_create_timeseries(CSession_* session, const char* path,
                                                  int dataType, int encoding, int compressor);
/* Key/value groups with a count of 0 or less are sent as empty maps; alias may be NULL. */
ORVEX_EXPORT int64_t ts_session_create_timeseries_ex(
    CSession_* session, const char* path, int dataType, int encoding, int compressor,
    int propsCount, const char** propKeys, const char** propValues, int tagsCount,
    const char** tagKeys, const char** tagValues, int attrsCount, const char** attrKeys,
    const char** attrValues, const char* measurementAlias);
ORVEX_EXPORT int64_t ts_session_create_multi_timeseries(CSession_* session, int count,
                                                        const char** paths, const int* dataTypes,
                                                        const int* encodings,
                                                        const int* compressors);
ORVEX_EXPORT int64_t ts_session_create_aligned_timeseries(CSession_* session, const char* deviceId,
                                                          int count, const char** measurements,
                                                          const int* dataTypes,
                                                          const int* encodings,
                                                          const int* compressors);
/* Writes the answer into the caller's *exists. */
ORVEX_EXPORT int64_t ts_session_check_timeseries_exists(CSession_* session, const char* path,
                                                        bool* exists);
ORVEX_EXPORT int64_t ts_session_delete_timeseries(CSession_* session, const char* path);
ORVEX_EXPORT int64_t ts_session_delete_timeseries_batch(CSession_* session, const char** paths,
                                                        int count);
ORVEX_EXPORT int64_t ts_session_delete_data(CSession_* session, const char* path, int64_t endTime);
ORVEX_EXPORT int64_t ts_session_delete_data_batch(CSession_* session, int count, const char** paths,
                                                  int64_t endTime);
ORVEX_EXPORT int64_t ts_session_delete_data_range(CSession_* session, int count, const char** paths,
                                                  int64_t startTime, int64_t endTime);
/* Sent once, never repeated. A statement the server refuses gives TS_ERR_OTHER (not
 * TS_ERR_EXECUTION) with the text "<code>: <server's message>"; a lost connection or a
 * session not open gives TS_ERR_CONNECTION. */
ORVEX_EXPORT int64_t ts_session_execute_non_query(CSession_* session, const char* sql);

/* ---- Inserts through a tree-model session ---- */

/* The inserts copy every name and value they send; the caller's arrays and the values they
 * point at stay the caller's and are not changed. types take TsDataTypeCode values. */
ORVEX_EXPORT int64_t ts_session_insert_record(CSession_* session, const char* deviceId,
                                              int64_t time, int count, const char** measurements,
                                              const int* types, void** values);
ORVEX_EXPORT int64_t ts_session_insert_aligned_record(CSession_* session, const char* deviceId,
                                                      int64_t time, int count,
                                                      const char** measurements, const int* types,
                                                      void** values);
ORVEX_EXPORT int64_t ts_session_insert_record_str(CSession_* session, const char* deviceId,
                                                  int64_t time, int count,
                                                  const char** measurements, const char** values);
ORVEX_EXPORT int64_t ts_session_insert_aligned_record_str(CSession_* session, const char* deviceId,
                                                          int64_t time, int count,
                                                          const char** measurements,
                                                          const char** values);

/* Record i has measurementCounts[i] entries in measurementsList[i], typesList[i] and
 * valuesList[i]. */
ORVEX_EXPORT int64_t ts_session_insert_records(CSession_* session, int recordCount,
                                               const char** deviceIds, const int64_t* times,
                                               const int* measurementCounts,
                                               const char*** measurementsList,
                                               const int** typesList, void*** valuesList);
ORVEX_EXPORT int64_t ts_session_insert_aligned_records(CSession_* session, int recordCount,
                                                       const char** deviceIds, const int64_t* times,
                                                       const int* measurementCounts,
                                                       const char*** measurementsList,
                                                       const int** typesList, void*** valuesList);
ORVEX_EXPORT int64_t ts_session_insert_records_str(CSession_* session, int recordCount,
                                                   const char** deviceIds, const int64_t* times,
                                                   const int* measurementCounts,
                                                   const char*** measurementsList,
                                                   const char*** valuesList);
ORVEX_EXPORT int64_t ts_session_insert_aligned_records_str(
    CSession_* session, int recordCount, const char** deviceIds, const int64_t* times,
    const int* measurementCounts, const char*** measurementsList, const char*** valuesList);
/* The records are put in time order in copies: the caller's arrays keep their order. */
ORVEX_EXPORT int64_t ts_session_insert_records_of_one_device(
    CSession_* session, const char* deviceId, int recordCount, const int64_t* times,
    const int* measurementCounts, const char*** measurementsList, const int** typesList,
    void*** valuesList, bool sorted);
ORVEX_EXPORT int64_t ts_session_insert_aligned_records_of_one_device(
    CSession_* session, const char* deviceId, int recordCount, const int64_t* times,
    const int* measurementCounts, const char*** measurementsList, const int** typesList,
    void*** valuesList, bool sorted);

/* The tablet handle is borrowed: it stays the caller's to reuse and destroy. With sorted
 * false the rows of an unsorted tablet are put in time order in place. */
ORVEX_EXPORT int64_t ts_session_insert_tablet(CSession_* session, CTablet_* tablet, bool sorted);
ORVEX_EXPORT int64_t ts_session_insert_aligned_tablet(CSession_* session, CTablet_* tablet,
                                                      bool sorted);
/* A device id given twice keeps the tablet given last. Every tablet handle must be non-NULL
 * (-4 "tablet is null", nothing sent); all are borrowed, as above. */
ORVEX_EXPORT int64_t ts_session_insert_tablets(CSession_* session, int tabletCount,
                                               const char** deviceIds, CTablet_** tablets,
                                               bool sorted);
ORVEX_EXPORT int64_t ts_session_insert_aligned_tablets(CSession_* session, int tabletCount,
                                                       const char** deviceIds, CTablet_** tablets,
                                                       bool sorted);

/* ---- Queries, data sets and rows ---- */

/* On success *dataSet receives a new handle that the caller frees with ts_dataset_destroy;
 * on a failure after the checks it is set to NULL. A NULL
 * dataSet gives -3 "dataSet pointer is null". */
ORVEX_EXPORT int64_t ts_session_execute_query(CSession_* session, const char* sql,
                                              CSessionDataSet_** dataSet);
ORVEX_EXPORT int64_t ts_session_execute_query_with_timeout(CSession_* session, const char* sql,
                                                           int64_t timeoutInMs,
                                                           CSessionDataSet_** dataSet);
ORVEX_EXPORT int64_t ts_session_execute_raw_data_query(CSession_* session, int pathCount,
                                                       const char** paths, int64_t startTime,
                                                       int64_t endTime, CSessionDataSet_** dataSet);
ORVEX_EXPORT int64_t ts_session_execute_last_data_query(CSession_* session, int pathCount,
                                                        const char** paths,
                                                        CSessionDataSet_** dataSet);
ORVEX_EXPORT int64_t ts_session_execute_last_data_query_with_time(CSession_* session, int pathCount,
                                                                  const char** paths,
                                                                  int64_t lastTime,
                                                                  CSessionDataSet_** dataSet);

/* false (NULL) both at the end of the rows (last error "") and on a failure (last error
 * set). A row found by ts_dataset_has_next is returned by the next ts_dataset_next, as a
 * new handle that the caller frees with ts_row_record_destroy. */
ORVEX_EXPORT bool ts_dataset_has_next(CSessionDataSet_* dataSet);
ORVEX_EXPORT CRowRecord_* ts_dataset_next(CSessionDataSet_* dataSet);
/* Every column of the result, the time column included. */
ORVEX_EXPORT int ts_dataset_get_column_count(CSessionDataSet_* dataSet);
/* index is 0-based over every column: in the tree model 0 is "Time" and the value columns
 * follow, named by their full paths ("root.sg.d1.s1"). "" for an index out of range. The
 * characters belong to the library and stay valid until this thread calls the same
 * function again. */
ORVEX_EXPORT const char* ts_dataset_get_column_name(CSessionDataSet_* dataSet, int index);
ORVEX_EXPORT const char* ts_dataset_get_column_type(CSessionDataSet_* dataSet, int index);
ORVEX_EXPORT void ts_dataset_set_fetch_size(CSessionDataSet_* dataSet, int fetchSize);
/* Frees the handle, closing the server-side query if it is still open; a failure of that
 * close is dropped. Rows taken from it stay valid and the caller's to destroy. */
ORVEX_EXPORT void ts_dataset_destroy(CSessionDataSet_* dataSet);

/* The row getters neither free nor keep anything; a row handle stays valid until
 * ts_row_record_destroy, also after its data set is destroyed. Their index is 0-based over
 * the row's fields. In a tree-model result the fields leave the time out (read it with
 * ts_row_record_get_timestamp): field 0 is the first value column, which
 * ts_dataset_get_column_name names at index 1. In a table-model result the time is one of
 * the table's columns and a field like the others: field i is column i. */
ORVEX_EXPORT int64_t ts_row_record_get_timestamp(CRowRecord_* record);
ORVEX_EXPORT int ts_row_record_get_field_count(CRowRecord_* record);
/* A TsDataTypeCode; TS_TYPE_NONE without such a field. */
ORVEX_EXPORT int ts_row_record_get_data_type(CRowRecord_* record, int index);
ORVEX_EXPORT bool ts_row_record_get_bool(CRowRecord_* record, int index);
ORVEX_EXPORT int32_t ts_row_record_get_int32(CRowRecord_* record, int index);
ORVEX_EXPORT int64_t ts_row_record_get_int64(CRowRecord_* record, int index);
ORVEX_EXPORT float ts_row_record_get_float(CRowRecord_* record, int index);
ORVEX_EXPORT double ts_row_record_get_double(CRowRecord_* record, int index);
/* The characters belong to the library and stay valid until this thread calls
 * ts_row_record_get_string again. A value with zero bytes inside is returned whole;
 * ts_row_record_get_string_byte_length gives its length. */
ORVEX_EXPORT const char* ts_row_record_get_string(CRowRecord_* record, int index);
ORVEX_EXPORT int64_t ts_row_record_get_string_byte_length(CRowRecord_* record, int index);
/* year*10000 + month*100 + day of a DATE field; 0 otherwise. */
ORVEX_EXPORT int32_t ts_row_record_get_date_int32(CRowRecord_* record, int index);
ORVEX_EXPORT bool ts_row_record_is_null(CRowRecord_* record, int index);
/* Frees the row handle. */
ORVEX_EXPORT void ts_row_record_destroy(CRowRecord_* record);

/* ---- Table-model sessions (created open) ---- */

/* Each creator returns a new handle that the caller frees with ts_table_session_destroy, or
 * NULL (reason in the last error; an unreachable node or a refused login ends here, since
 * the session opens as it is made). database may be NULL. */
ORVEX_EXPORT CTableSession_* ts_table_session_new(const char* host, int rpcPort,
                                                  const char* username, const char* password,
                                                  const char* database);
ORVEX_EXPORT CTableSession_* ts_table_session_new_multi_node(const char** nodeUrls, int urlCount,
                                                             const char* username,
                                                             const char* password,
                                                             const char* database);
/* clientCertificateFilePath and clientPrivateKeyFilePath may be NULL, both or neither. */
ORVEX_EXPORT CTableSession_* ts_table_session_new_with_ssl(
    const char* host, int rpcPort, const char* username, const char* password, const char* database,
    const char* trustCertFilePath, const char* clientCertificateFilePath,
    const char* clientPrivateKeyFilePath);
/* Frees the handle (closing an open session), as ts_session_destroy. */
ORVEX_EXPORT void ts_table_session_destroy(CTableSession_* session);

/* As the tree-model functions: nothing of the caller's is freed or kept, the tablet is
 * borrowed, and a query's *dataSet is a new handle freed with ts_dataset_destroy. */
ORVEX_EXPORT int64_t ts_table_session_open(CTableSession_* session);
ORVEX_EXPORT int64_t ts_table_session_close(CTableSession_* session);
/* As ts_session_set_request_timeout. */
ORVEX_EXPORT int64_t ts_table_session_set_request_timeout(CTableSession_* session, int timeoutMs);
/* As ts_session_set_operation_timeout. */
ORVEX_EXPORT int64_t ts_table_session_set_operation_timeout(CTableSession_* session,
                                                            int64_t timeoutMs);
ORVEX_EXPORT int64_t ts_table_session_insert(CTableSession_* session, CTablet_* tablet);
/* As ts_session_execute_non_query: a refused statement gives TS_ERR_OTHER. */
ORVEX_EXPORT int64_t ts_table_session_execute_non_query(CTableSession_* session, const char* sql);
ORVEX_EXPORT int64_t ts_table_session_execute_query(CTableSession_* session, const char* sql,
                                                    CSessionDataSet_** dataSet);
ORVEX_EXPORT int64_t ts_table_session_execute_query_with_timeout(CTableSession_* session,
                                                                 const char* sql,
                                                                 int64_t timeoutInMs,
                                                                 CSessionDataSet_** dataSet);

/* ---- Tablets ---- */

/* Returns a new handle that the caller frees with ts_tablet_destroy, or NULL with the text
 * in the last error (which a success leaves as it was). The names are copied. Every column a
 * FIELD; dataTypes take TsDataTypeCode values. */
ORVEX_EXPORT CTablet_* ts_tablet_new(const char* deviceId, int columnCount,
                                     const char** columnNames, const int* dataTypes,
                                     int maxRowNumber);
/* As ts_tablet_new; categories take TsColumnCategory values. */
ORVEX_EXPORT CTablet_* ts_tablet_new_with_category(const char* deviceId, int columnCount,
                                                   const char** columnNames, const int* dataTypes,
                                                   const int* categories, int maxRowNumber);
/* Frees the handle and every value it holds. */
ORVEX_EXPORT void ts_tablet_destroy(CTablet_* tablet);
/* The setters copy their values into the tablet. columnIndex and rowIndex are 0-based; a
 * tablet has no time column, so column 0 is the first of columnNames.
 * ts_tablet_add_timestamp opens row rowIndex: it brings the row count up to rowIndex + 1, and
 * a row takes values and nulls only after that (before: -3, with a last error that names the
 * row and ts_tablet_add_timestamp; a column past the last: -3 naming the column count). The
 * timestamp is in the server's time precision, milliseconds unless the server is set
 * otherwise.
 * Every row below the row count is sent, so each needs a time of its own and each of its
 * cells a value or ts_tablet_add_null: an insert of a tablet with a row that never got a
 * time (a skipped row index) or a cell that got neither is refused, nothing is sent, and
 * the last error names the row (and the column). Unlike C++, which may write a tablet's
 * members directly where no check can see it, C fills tablets through these setters only,
 * so every row and cell is checked. */
ORVEX_EXPORT int64_t ts_tablet_add_timestamp(CTablet_* tablet, int rowIndex, int64_t timestamp);
ORVEX_EXPORT int64_t ts_tablet_add_value_bool(CTablet_* tablet, int columnIndex, int rowIndex,
                                              bool value);
ORVEX_EXPORT int64_t ts_tablet_add_value_int32(CTablet_* tablet, int columnIndex, int rowIndex,
                                               int32_t value);
ORVEX_EXPORT int64_t ts_tablet_add_value_int64(CTablet_* tablet, int columnIndex, int rowIndex,
                                               int64_t value);
ORVEX_EXPORT int64_t ts_tablet_add_value_float(CTablet_* tablet, int columnIndex, int rowIndex,
                                               float value);
ORVEX_EXPORT int64_t ts_tablet_add_value_double(CTablet_* tablet, int columnIndex, int rowIndex,
                                                double value);
ORVEX_EXPORT int64_t ts_tablet_add_value_string(CTablet_* tablet, int columnIndex, int rowIndex,
                                                const char* value);
/* A DATE cell: year, month and day as the typed values' TS_TYPE_DATE; the three numbers are
 * not checked here (the server judges the date). Into a column of another type:
 * TS_ERR_OTHER. */
ORVEX_EXPORT int64_t ts_tablet_add_value_date(CTablet_* tablet, int columnIndex, int rowIndex,
                                              int32_t year, int32_t month, int32_t day);
/* Marks the cell null, in a column of any type; the bounds are those of the value setters.
 * The mark stays until ts_tablet_reset, also when a value is added to the cell later. */
ORVEX_EXPORT int64_t ts_tablet_add_null(CTablet_* tablet, int columnIndex, int rowIndex);
/* 0 to the tablet's capacity. Rows it brings into use still need their time from
 * ts_tablet_add_timestamp and each cell a value or a null mark (see below). */
ORVEX_EXPORT int64_t ts_tablet_set_row_count(CTablet_* tablet, int rowCount);
ORVEX_EXPORT int ts_tablet_get_row_count(CTablet_* tablet);
/* Row count 0 and every null mark cleared; schema, capacity and cells stay, and so does the
 * handle. */
ORVEX_EXPORT void ts_tablet_reset(CTablet_* tablet);

/* ---- Batch writers ---- */

/* A writer gathers rows added one at a time into tablets per device (or table) and sends
 * them when a device holds maxRowsPerTablet rows or a few MiB, when its oldest row is
 * maxDelayMs old (0: only by size and flush), on ts_batch_writer_flush and on
 * ts_batch_writer_destroy. Every request stays within the frame limit a node accepts: large
 * batches go out in several calls, a device's rows in several tablets. Sends happen on a
 * thread of the writer's or in the flushing call; a writer's calls may come from any thread.
 * The session stays the writer's until the writer is destroyed: make no call on the session
 * handle meanwhile (the writer keeps the session alive, so destroying the session handle
 * first is allowed). Delivery is at least once within the session's retries. A send that
 * fails after them goes to the error callback, if any, and is reported by the next add or
 * flush: its status is that of the session failure (TS_ERR_CONNECTION; TS_ERR_EXECUTION for
 * a server's refusal) and the last error gives the number of rows not stored; those rows
 * are never sent again.
 *
 * Each creator returns a new handle that the caller frees with ts_batch_writer_destroy, or
 * NULL (reason in the last error): maxRows must be positive, maxDelayMs not negative. */
ORVEX_EXPORT CBatchWriter_* ts_batch_writer_new(CSession_* session, int maxRows,
                                                int64_t maxDelayMs);
ORVEX_EXPORT CBatchWriter_* ts_batch_writer_new_table(CTableSession_* session, int maxRows,
                                                      int64_t maxDelayMs);

/* Every option of a writer. Fill it with ts_batch_writer_options_init, then change what
 * differs. */
typedef struct TsBatchWriterOptions {
    int64_t maxRowsPerTablet; /* 10000: a device's rows are sent when it holds this many */
    int64_t maxDelayMs;       /* 1000: a row is sent at most this long after it was added;
                                 0: only by size, flush and destroy */
    int64_t maxBufferedRows;  /* 1000000: an add waits for room beyond this many rows ... */
    int64_t maxBufferedBytes; /* 64 MiB: ... or beyond this many bytes of rows */
    int64_t maxWaitMs;        /* 60000: how long an add waits for room before it fails */
    int64_t closeTimeoutMs;   /* 30000: ts_batch_writer_destroy returns within about this
                                 long whatever the node does; rows not stored by then are
                                 reported lost (callback and an ERROR line) */
} TsBatchWriterOptions;
/* The defaults above; nothing for NULL. */
ORVEX_EXPORT void ts_batch_writer_options_init(TsBatchWriterOptions* options);
/* Writers with every option (NULL options: the defaults). NULL (reason in the last error)
 * for a NULL session (TS_ERR_NULL_HANDLE) or an option out of range: a count of 0, a
 * negative time, maxRowsPerTablet beyond 2^31 - 1. */
ORVEX_EXPORT CBatchWriter_* ts_batch_writer_new_with_options(CSession_* session,
                                                             const TsBatchWriterOptions* options);
ORVEX_EXPORT CBatchWriter_* ts_batch_writer_new_table_with_options(
    CTableSession_* session, const TsBatchWriterOptions* options);

/* One row of a device (writers of ts_batch_writer_new), values as ts_session_insert_record
 * except that a NULL value pointer is a null value. The values are copied. A type other than
 * the one buffered for the same measurement gives TS_ERR_OTHER and buffers nothing. */
ORVEX_EXPORT int64_t ts_batch_writer_add(CBatchWriter_* writer, const char* deviceId,
                                         int64_t time, int count, const char** measurements,
                                         const int* types, void** values);
/* One row of a table (writers of ts_batch_writer_new_table); categories take TsColumnCategory
 * values. Otherwise as ts_batch_writer_add. */
ORVEX_EXPORT int64_t ts_batch_writer_add_row(CBatchWriter_* writer, const char* table,
                                             int64_t time, int count, const char** columns,
                                             const int* types, const int* categories,
                                             void** values);
/* Sends every buffered row and returns when the server has them, or reports rows not stored
 * (by this flush or by an earlier send on the writer's thread). */
ORVEX_EXPORT int64_t ts_batch_writer_flush(CBatchWriter_* writer);

/* Called once per failed send, on the thread that made it, with the failure's text (valid
 * during the call) and the number of rows not stored. NULL removes the callback. The
 * callback may add rows; a flush, or an add that would wait for room, fails there with
 * TS_ERR_OTHER instead of waiting for the writer itself. TS_ERR_NULL_HANDLE for a NULL
 * writer. */
typedef void (*TsBatchWriterErrorCallback)(void* user, const char* message, int64_t rowsLost);
ORVEX_EXPORT int64_t ts_batch_writer_set_error_callback(CBatchWriter_* writer,
                                                        TsBatchWriterErrorCallback callback,
                                                        void* user);

/* Sends what is left within closeTimeoutMs, stops the writer and frees the handle. A failure
 * goes to the error callback and is logged, not returned: call ts_batch_writer_flush first to
 * learn of it. */
ORVEX_EXPORT void ts_batch_writer_destroy(CBatchWriter_* writer);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_C_H */
