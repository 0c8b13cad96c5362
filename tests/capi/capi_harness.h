#ifndef ORVEX_TEST_CAPI_HARNESS_H
#define ORVEX_TEST_CAPI_HARNESS_H

/* What the C tests get from their C++ harness (capi_test.cpp): the address of a loopback
 * test cluster started for each test, a view of the calls it served, and a way to report a
 * failed check to GoogleTest. Plain C. */

#include <stdint.h>
#include <string.h>

#include "orvex_c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct capi_env {
    const char* host; /* "127.0.0.1" */
    int port;         /* node 0 of a one-node cluster */
    int refused_port; /* a port on 127.0.0.1 that refuses connections */
    /* Calls of operation `op` served since the test began or requests were cleared. */
    int (*request_count)(const char* op);
    void (*clear_requests)(void);
    /* The next call of `op` is answered with this status code and message. */
    void (*script_status)(const char* op, int code, const char* message);
    /* The next call of `op` is answered `ms` milliseconds late. */
    void (*script_delay)(const char* op, int ms);
    /* The next query is answered with one row at time 1 holding one DATE cell. */
    void (*script_date_row)(int32_t yyyymmdd);
    /* The last createTimeseries request as printed text ("" when none), valid until the
     * next call. */
    const char* (*last_create_timeseries)(void);
    /* What the process writes to standard error between the two calls; the text is valid
     * until the next capture. */
    void (*capture_stderr)(void);
    const char* (*captured_stderr)(void);
    void (*check)(int ok, const char* what, const char* file, int line);
} capi_env;

extern const capi_env* capi;

#define CHECK(cond) capi->check((cond) ? 1 : 0, #cond, __FILE__, __LINE__)
#define CHECK_STR(actual, expected)                                    \
    capi->check((actual) != NULL && strcmp((actual), (expected)) == 0, \
                #actual " == \"" expected "\"", __FILE__, __LINE__)
/* A status call returned `code` and left `text` as the last error. */
#define CHECK_FAILS(call, code, text)         \
    do {                                      \
        int64_t rc_ = (call);                 \
        CHECK(rc_ == (code));                 \
        CHECK_STR(ts_get_last_error(), text); \
    } while (0)
#define CHECK_OK(call)                      \
    do {                                    \
        int64_t rc_ = (call);               \
        CHECK(rc_ == TS_OK);                \
        CHECK_STR(ts_get_last_error(), ""); \
    } while (0)

/* Rows a query of `s` returns, or -1 when it fails (capi_insert_cases.c). */
int capi_count_rows(CSession_* s, const char* sql);

/* The C test cases, one per function. */
void capi_last_error_threads(void);
void capi_destroy_null(void);
void capi_session_lifecycle(void);
void capi_session_settings(void);
void capi_session_schema(void);
void capi_typed_record_round_trip(void);
void capi_record_counts(void);
void capi_typed_value_pointers(void);
void capi_text_records(void);
void capi_tablet_inserts(void);
void capi_tablet_nulls_and_dates(void);
void capi_query_out_parameter(void);
void capi_dataset_iteration(void);
void capi_row_getters(void);
void capi_date_rows(void);
void capi_table_session(void);
void capi_tablet_functions(void);
void capi_library(void);
void capi_request_timeout(void);
void capi_operation_timeout(void);
void capi_batch_writer_tree(void);
void capi_batch_writer_table(void);
void capi_batch_writer_options(void);
void capi_messages(void);

#ifdef __cplusplus
}
#endif

#endif
