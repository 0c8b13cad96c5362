/* A C program built and linked against the installed library through its C interface:
 * builds a tablet of one INT64 column, fills one row and reads the row count back, then
 * prints the library's version and the name of a status code. */

#include <stdio.h>
#include <string.h>

#include "OrvexVersion.h"
#include "orvex_c.h"

int main(void) {
    const char* names[] = {"s1"};
    const int types[] = {2}; /* INT64 */
    CTablet_* tablet = ts_tablet_new("root.sg.d1", 1, names, types, 4);
    if (tablet == NULL) {
        printf("c no tablet\n");
        return 1;
    }
    const int64_t added = ts_tablet_add_timestamp(tablet, 0, 1000);
    const int64_t valued = ts_tablet_add_value_int64(tablet, 0, 0, 42);
    printf("c %lld %lld rows %d\n", (long long)added, (long long)valued,
           ts_tablet_get_row_count(tablet));
    ts_tablet_destroy(tablet);
    /* The library it runs with is the one it was built against. */
    if (strcmp(ts_version(), ORVEX_VERSION_STRING) != 0) {
        printf("c runs with %s, built against %s\n", ts_version(), ORVEX_VERSION_STRING);
        return 1;
    }
    printf("c version %s %s\n", ts_version(), ts_status_name(TS_ERR_EXECUTION));
    return 0;
}
