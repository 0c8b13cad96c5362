/* The per-thread last error and the destroy functions. */

#include <pthread.h>
#include <stddef.h>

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
