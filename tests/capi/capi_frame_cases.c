/* The per-thread last error, the destroy functions, and the library-wide calls: version,
 * status names, log level and log callback. */

#include <pthread.h>
#include <stddef.h>

#include "OrvexVersion.h"
#include "capi_harness.h"
#include "orvex_c.h"

/* The codes are part of the C ABI: callers compiled against an older header compare with
 * these numbers. */
_Static_assert(TS_OK == 0 && TS_ERR_CONNECTION == -1 && TS_ERR_EXECUTION == -2 &&
                   TS_ERR_INVALID_ARGUMENT == -3 && TS_ERR_NULL_HANDLE == -4 && TS_ERR_OTHER == -99,
               "status codes changed");
_Static_assert(TS_TYPE_NONE == 255 && TS_COLUMN_TAG == 0 && TS_COLUMN_FIELD == 1,
               "neutral type or column categories changed");

typedef struct {
    int which; /* 0: a NULL session, 1: a bad tablet row, 2: nothing */
    char seen_before[64];
    char seen_after[64];
    int before_was_null;
} thread_case;

static void copy_text(char* to, const char* from) {
    strncpy(to, from != NULL ? from : "(null)", 63);
    to[63] = '\0';
}

static void* run_thread(void* arg) {
    thread_case* c = (thread_case*)arg;
    const char* first = ts_get_last_error();
    c->before_was_null = first == NULL;
    copy_text(c->seen_before, first);
    if (c->which == 0) {
        ts_session_open(NULL);
    } else if (c->which == 1) {
        const char* names[] = {"s"};
        int types[] = {TS_TYPE_INT32};
        CTablet_* tablet = ts_tablet_new("root.sg.d", 1, names, types, 2);
        ts_tablet_set_row_count(tablet, 3);
        ts_tablet_destroy(tablet);
    }
    copy_text(c->seen_after, ts_get_last_error());
    return NULL;
}

void capi_last_error_threads(void) {
    thread_case cases[3];
    pthread_t threads[3];
    int i;
    /* This thread's own error stays its own while the others fail differently. */
    CHECK(ts_session_close(NULL) == TS_ERR_NULL_HANDLE);
    memset(cases, 0, sizeof(cases));
    for (i = 0; i < 3; ++i) {
        cases[i].which = i;
        CHECK(pthread_create(&threads[i], NULL, run_thread, &cases[i]) == 0);
    }
    for (i = 0; i < 3; ++i) CHECK(pthread_join(threads[i], NULL) == 0);
    for (i = 0; i < 3; ++i) {
        CHECK(!cases[i].before_was_null);
        CHECK_STR(cases[i].seen_before, "");
    }
    CHECK_STR(cases[0].seen_after, "session is null");
    CHECK_STR(cases[1].seen_after, "rowCount out of range [0, maxRowNumber]");
    CHECK_STR(cases[2].seen_after, "");
    CHECK_STR(ts_get_last_error(), "session is null");

    /* A success of a clearing function clears it; getters and a successful tablet creation
     * leave it. */
    {
        const char* names[] = {"s"};
        int types[] = {TS_TYPE_INT32};
        CTablet_* tablet = ts_tablet_new("root.sg.d", 1, names, types, 2);
        CHECK(tablet != NULL);
        CHECK_STR(ts_get_last_error(), "session is null");
        CHECK(ts_tablet_get_row_count(tablet) == 0);
        CHECK_STR(ts_get_last_error(), "session is null");
        CHECK_OK(ts_tablet_add_timestamp(tablet, 0, 5));
        ts_tablet_destroy(tablet);
    }
}

void capi_destroy_null(void) {
    ts_session_destroy(NULL);
    ts_table_session_destroy(NULL);
    ts_tablet_destroy(NULL);
    ts_dataset_destroy(NULL);
    ts_row_record_destroy(NULL);
    ts_tablet_reset(NULL);
    ts_dataset_set_fetch_size(NULL, 10);
    CHECK(ts_tablet_get_row_count(NULL) == 0);
    /* None of them touches the last error. */
    CHECK(ts_tablet_add_timestamp(NULL, 0, 0) == TS_ERR_NULL_HANDLE);
    ts_session_destroy(NULL);
    ts_row_record_destroy(NULL);
    CHECK_STR(ts_get_last_error(), "tablet is null");
}

/* The first DEBUG line a log callback received, and how many there were. */
typedef struct {
    int lines;
    int thrift_lines; /* lines of Thrift's own, at any level */
    int level;
    char file[64];
    char message[64];
    void* user_data;
} log_seen;

static void collect_line(int level, const char* file, int line, const char* function,
                         const char* message, void* user_data) {
    log_seen* seen = (log_seen*)user_data;
    (void)line;
    (void)function;
    if (strncmp(message, "Thrift: ", 8) == 0) ++seen->thrift_lines;
    if (level == TS_LOG_DEBUG && seen->lines++ == 0) {
        seen->level = level;
        copy_text(seen->file, file);
        copy_text(seen->message, message);
        seen->user_data = user_data;
    }
}

void capi_library(void) {
    static const struct {
        int status;
        const char* name;
    } names[] = {
        {TS_OK, "TS_OK"},
        {TS_ERR_CONNECTION, "TS_ERR_CONNECTION"},
        {TS_ERR_EXECUTION, "TS_ERR_EXECUTION"},
        {TS_ERR_INVALID_ARGUMENT, "TS_ERR_INVALID_ARGUMENT"},
        {TS_ERR_NULL_HANDLE, "TS_ERR_NULL_HANDLE"},
        {TS_ERR_OTHER, "TS_ERR_OTHER"},
        {-5, "TS_UNKNOWN_STATUS"},
        {1, "TS_UNKNOWN_STATUS"},
    };
    size_t i;
    log_seen seen;
    CSession_* session;
    const char* stderr_text;
    for (i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        capi->check(strcmp(ts_status_name(names[i].status), names[i].name) == 0, names[i].name,
                    __FILE__, __LINE__);
    }
    CHECK_STR(ts_version(), ORVEX_VERSION_STRING);

    CHECK_FAILS(ts_set_log_level(4), TS_ERR_INVALID_ARGUMENT,
                "log level must be 0 (debug) to 3 (error)");
    CHECK_FAILS(ts_set_log_level(-1), TS_ERR_INVALID_ARGUMENT,
                "log level must be 0 (debug) to 3 (error)");

    /* A failed opening logs at DEBUG: the callback gets it, with its user data, and Thrift's
     * own lines come to it too instead of standard error. */
    memset(&seen, 0, sizeof(seen));
    CHECK_OK(ts_set_log_level(TS_LOG_DEBUG));
    CHECK_OK(ts_set_log_callback(collect_line, &seen));
    capi->capture_stderr();
    session = ts_session_new(capi->host, capi->refused_port, "u", "p");
    CHECK(ts_session_open(session) == TS_ERR_OTHER);
    ts_session_destroy(session);
    stderr_text = capi->captured_stderr();
    CHECK_STR(stderr_text, "");
    CHECK_OK(ts_set_log_callback(NULL, NULL));
    CHECK_OK(ts_set_log_level(TS_LOG_WARN));
    CHECK(seen.thrift_lines > 0);
    CHECK(seen.lines > 0);
    CHECK(seen.level == TS_LOG_DEBUG);
    CHECK(strncmp(seen.file, "src/", 4) == 0);
    CHECK(seen.message[0] != '\0');
    CHECK(seen.user_data == &seen);
}
