#!/bin/sh
# The C ABI: every ts_ function declared in orvex_c.h is listed in src/capi/exports.txt and
# the other way round, every listed one is exported by the shared library as a function,
# and the C layer's objects export nothing else.
#   c_abi_test.sh <orvex_c.h> <exports.txt> <liborvex_session.so> <object files...>
set -eu
header=$1
list=$2
lib=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

grep -o 'ts_[a-z0-9_]*(' "$header" | tr -d '(' | sort -u >"$work/declared"
grep -v '^#' "$list" | grep -v '^$' | sort >"$work/listed"
[ -s "$work/declared" ] || { echo "no ts_ function declared in $header"; exit 1; }
if ! diff -u "$work/declared" "$work/listed" >"$work/diff"; then
    echo "declared (-) and listed (+) ts_ functions differ:"
    cat "$work/diff"
    status=1
fi
[ "$(uniq -d "$work/listed" | wc -l)" -eq 0 ] || { echo "$list names a function twice"; status=1; }

nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort -u >"$work/exported_functions"
missing=$(comm -23 "$work/listed" "$work/exported_functions")
if [ -n "$missing" ]; then
    echo "listed but not exported as functions by $lib:"
    echo "$missing"
    status=1
fi

# What the C layer's own objects define (strong symbols; the weak ones are template and
# inline copies shared with the rest of the library) and the library exports must be the
# list.
nm -D --defined-only "$lib" | awk '{ print $3 }' | sort -u >"$work/exported"
: >"$work/capi_defined"
for obj in "$@"; do
    case "$obj" in
    */capi/*) nm --defined-only -g "$obj" | awk '$2 ~ /^[TDBR]$/ { print $3 }' >>"$work/capi_defined" ;;
    esac
done
[ -s "$work/capi_defined" ] || { echo "no object of the C layer given"; exit 1; }
sort -u "$work/capi_defined" -o "$work/capi_defined"
comm -12 "$work/capi_defined" "$work/exported" >"$work/capi_exported"
extra=$(comm -23 "$work/capi_exported" "$work/listed")
if [ -n "$extra" ]; then
    echo "the C layer exports symbols that are not in $list:"
    echo "$extra" | c++filt
    status=1
fi
exit $status
