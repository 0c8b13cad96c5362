#!/bin/sh
# Configures a project that takes the source tree in with add_subdirectory and links
# orvex::orvex_session (subproject/CMakeLists.txt checks that nothing but the library is
# built). Building the library from nothing takes minutes, so by default only the user's
# object is compiled, with exactly the flags and include paths orvex::orvex_session hands
# to its users; ORVEX_SUBPROJECT_FULL=1 builds the library and runs the user as well.
#   subproject_test.sh <source dir> <work dir>
set -eu
src=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "subproject_test: $*"
    exit 1
}

rm -rf "$work"
cmake -G "Unix Makefiles" -S "$here/subproject" -B "$work" -DORVEX_SOURCE_DIR="$src" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work.log" 2>&1 ||
    { cat "$work.log"; fail "configuring the parent project failed"; }

# The user compiles with the public include paths only: not src/, not the IDL directory nor
# the generated wire headers (internal, and hidden in the library), and no forced header or
# other option of the library's.
command=$(grep '"command".*main\.cpp' "$work/compile_commands.json") ||
    fail "no compile command for main.cpp"
case "$command" in
*"-I$src/src/include "*) ;;
*) fail "the user does not get $src/src/include: $command" ;;
esac
for private in "-I$src/src " "$src/src/generated " "gen-cpp" "-include" "-DORVEX"; do
    case "$command" in
    *"$private"*) fail "the user gets '$private': $command" ;;
    esac
done

make -C "$work" main.cpp.o >>"$work.log" 2>&1 ||
    { cat "$work.log"; fail "compiling the user against the subproject failed"; }

if [ "${ORVEX_SUBPROJECT_FULL:-0}" = 1 ]; then
    cmake --build "$work" -j "$(nproc)" >>"$work.log" 2>&1 ||
        { cat "$work.log"; fail "building the parent project failed"; }
    [ "$("$work/subproject_user")" = "9 5" ] || fail "subproject_user printed something else"
fi
echo "subproject_test: passed"
