#!/bin/sh
# Fails when the shared library exports a symbol of the internal namespace orvex:: or of a
# public class's hidden implementation (its nested Impl), printing them, or misses one of the
# public or wire symbols it must export.
#   exports_test.sh <liborvex_session.so>
set -eu
lib=$1

symbols=$(nm -D --defined-only "$lib" | c++filt)

internal=$(printf '%s\n' "$symbols" | grep -E '(^|[^A-Za-z0-9_])orvex::|::Impl::' || true)
if [ -n "$internal" ]; then
    echo "$lib exports symbols of the internal namespace orvex:: or of an Impl"
    printf '%s\n' "$internal"
    exit 1
fi

# A few of each kind, so that an empty or unreadable symbol table does not pass.
status=0
for wanted in 'Tablet::Tablet(' 'SessionUtils::getValue' 'OrvexException::what' \
    'typeinfo for SchemaNotFoundException' 'BitMap::mark(' 'SessionDataSet::next(' \
    'storage::StringArrayDeviceID::' 'parseIntToDate(' 'LOG_LEVEL' 'ts_tablet_new' \
    'TSStatus::printTo(' 'sortList<long>(' 'sortValuesList<OrvexDate>(' \
    'sortValuesList<bool>(' 'setLogSink('; do
    if ! printf '%s\n' "$symbols" | grep -qF -- "$wanted"; then
        echo "$lib does not export $wanted"
        status=1
    fi
done
exit $status
