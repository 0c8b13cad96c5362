#!/bin/sh
# SessionPool.h on its own is enough for a program that works through a pooled session:
# the calls of Session reached through a PooledSession compile with no other include.
#   pool_header_test.sh <C++ compiler> <include dir>...
set -eu
cxx=$1
shift
includes=
for dir in "$@"; do includes="$includes -I$dir"; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/pool_user.cpp" <<END
#include "SessionPool.h"

int main() {
    SessionPool pool("127.0.0.1", 6667, 2);
    PooledSession session = pool.getSession();
    std::unique_ptr<SessionDataSet> rows = session->executeQueryStatement("SELECT * FROM root.d");
    while (rows->hasNext()) rows->next();
    (*session).executeNonQueryStatement("CREATE DATABASE root.d");
    Tablet tablet("root.d.d1", {{"s", TSDataType::INT64}}, 1);
    session->insertTablet(tablet);
    try {
        pool.executeNonQueryStatement("x");
    } catch (const OrvexConnectionException&) {
    } catch (const OrvexException&) {
    }
}
END
# shellcheck disable=SC2086 # a list of -I words
if ! "$cxx" -std=c++17 -fsyntax-only $includes "$work/pool_user.cpp" >"$work/errors.txt" 2>&1; then
    echo "a program that includes only SessionPool.h does not compile:"
    cat "$work/errors.txt"
    exit 1
fi
