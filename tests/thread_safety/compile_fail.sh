#!/bin/sh
# The thread-safety analysis as a test: every case file here is compiled with clang and
# -Wthread-safety as an error. A case whose first line reads "// expect: clean" must compile;
# any other must fail with a thread-safety diagnostic matching its "// expect: <text>" line
# (a fixed string), so that a case cannot pass by failing for another reason.
#   compile_fail.sh <clang++> <compiler flags: include directories...>
set -eu
compiler=$1
shift
here=$(dirname "$0")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=0
count=0
for case in "$here"/cases/*.cpp; do
    count=$((count + 1))
    name=$(basename "$case" .cpp)
    expect=$(sed -n '1s|^// expect: ||p' "$case")
    if [ -z "$expect" ]; then
        echo "FAIL $name: the first line must be // expect: <diagnostic> or // expect: clean"
        failed=1
        continue
    fi
    status=0
    "$compiler" -std=c++17 -fsyntax-only -Wthread-safety -Wthread-safety-beta \
        -Werror=thread-safety -Werror=thread-safety-beta "$@" "$case" >"$log" 2>&1 || status=$?
    if [ "$expect" = "clean" ]; then
        if [ "$status" -ne 0 ]; then
            echo "FAIL $name: should compile, but:"
            cat "$log"
            failed=1
        else
            echo "ok   $name: compiles"
        fi
    elif [ "$status" -eq 0 ]; then
        echo "FAIL $name: compiled, but should fail with: $expect"
        failed=1
    elif ! grep -F -- "$expect" "$log" | grep -q -- '-Werror,-Wthread-safety'; then
        echo "FAIL $name: failed, but not with the thread-safety error: $expect"
        cat "$log"
        failed=1
    else
        echo "ok   $name: rejected: $expect"
    fi
done
if [ "$count" -eq 0 ]; then
    echo "no cases found in $here/cases"
    exit 1
fi
exit $failed
