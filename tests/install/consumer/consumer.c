/* A C program built and linked against the installed library: the library has no C
 * interface yet, so it includes nothing of ours; it reads the one global the library exports
 * under an unmangled name, which makes the link resolve a symbol from the library. */

#include <stdio.h>

extern int LOG_LEVEL; /* LogLevelType of Log.h, an int-sized enumeration */

int main(void) {
    printf("c %d\n", LOG_LEVEL);
    return 0;
}
