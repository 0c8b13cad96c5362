#!/bin/sh
# Tablet::addValue and the value types a caller may pass: the seven cell value types (and
# character pointers) compile; any other type fails to compile, before any link, with a
# message that names the accepted types and says what to write instead.
#   add_value_types_test.sh <C++ compiler> <include dir>...
set -eu
cxx=$1
shift
includes=
for dir in "$@"; do includes="$includes -I$dir"; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# compile <declaration of v> : 0 when a by-index and a by-name addValue of v compile.
compile() {
    cat >"$work/case.cpp" <<END
#include <cstddef>
#include <string>
#include "Tablet.h"
void use(Tablet& tablet) {
    $1;
    tablet.addValue(0, 0, v);
    tablet.addValue("s", 0, v);
}
END
    # shellcheck disable=SC2086 # a list of -I words
    "$cxx" -std=c++17 -fsyntax-only $includes "$work/case.cpp" >"$work/errors.txt" 2>&1
}

for accepted in 'bool v = true' 'int32_t v = 1' 'int v = 1' 'int64_t v = 1' 'float v = 1' \
    'double v = 1' 'std::string v' 'const char* v = "x"' 'char* v = nullptr' \
    'const char v[] = "x"' 'OrvexDate v'; do
    if ! compile "$accepted"; then
        echo "addValue does not compile with: $accepted"
        cat "$work/errors.txt"
        status=1
    fi
done

for refused in 'long long v = 1' 'unsigned v = 1' 'std::size_t v = 1' 'short v = 1' \
    'char v = 1' 'unsigned long long v = 1' 'long double v = 1'; do
    if compile "$refused"; then
        echo "addValue compiles with: $refused (it must refuse it at compile time)"
        status=1
    elif ! grep -q 'Tablet::addValue takes bool, int32_t, int64_t, float, double, std::string, const char\* or OrvexDate: convert the value' "$work/errors.txt"; then
        echo "addValue refuses '$refused' without saying what to write:"
        cat "$work/errors.txt"
        status=1
    fi
done
exit $status
