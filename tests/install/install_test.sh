#!/bin/sh
# Installs a built tree into a fresh prefix and checks what a user gets: the shared library
# and its SONAME links, headers that compile on their own, and the consumer programs built
# against the prefix through the CMake package and through pkg-config, then run; both ways
# also with Thrift's development files out of reach.
#   install_test.sh <build dir> <work dir> <libdir, relative> <version>
# ORVEX_CONSUMER_FLAGS: extra compile and link flags for the consumers (sanitizer builds).
set -eu
build=$1
work=$2
libdir=$3
version=$4
flags=${ORVEX_CONSUMER_FLAGS:-}
here=$(cd "$(dirname "$0")" && pwd)
soversion=${version%.*}  # major.minor: the C++ ABI may change with each minor version

fail() {
    echo "install_test: $*"
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install failed"; }

# The library: the development link and the SONAME link point at the versioned file.
lib=$prefix/$libdir
[ -f "$lib/liborvex_session.so.$version" ] || fail "missing liborvex_session.so.$version"
[ "$(readlink "$lib/liborvex_session.so.$soversion")" = "liborvex_session.so.$version" ] ||
    fail "liborvex_session.so.$soversion is not a link to liborvex_session.so.$version"
[ "$(readlink "$lib/liborvex_session.so")" = "liborvex_session.so.$soversion" ] ||
    fail "liborvex_session.so is not a link to liborvex_session.so.$soversion"
readelf -d "$lib/liborvex_session.so.$version" | grep -q "SONAME.*\[liborvex_session.so.$soversion\]" ||
    fail "SONAME is not liborvex_session.so.$soversion"
# The package carries the C++17 requirement of the public headers to its users' targets.
grep -q 'INTERFACE_COMPILE_FEATURES "cxx_std_17"' "$lib/cmake/orvex_session/orvex_sessionTargets.cmake" ||
    fail "the CMake package does not require cxx_std_17 of its users"
for f in "$lib/cmake/orvex_session/orvex_sessionConfig.cmake" \
    "$lib/cmake/orvex_session/orvex_sessionConfigVersion.cmake" \
    "$lib/pkgconfig/orvex_session.pc"; do
    [ -f "$f" ] || fail "missing $f"
done

# The headers: flat, public and generated side by side, each one compiling on its own (an
# internal header included from a public one shows here).
inc=$prefix/include/orvex_session
for h in Tablet.h SessionUtils.h OrvexExport.h OrvexVersion.h orvex_c.h; do
    [ -f "$inc/$h" ] || fail "missing header $h"
done
# No public header needs the generated RPC headers, so none is installed.
for h in client_types.h common_types.h IClientRPCService.h EnumArrays.h; do
    [ ! -e "$inc/$h" ] || fail "$h is installed, though no public header needs it"
done
[ -z "$(find "$inc" -mindepth 1 -not -name '*.h')" ] || fail "$inc holds more than headers"
(cd "$inc" && ls -- *.h) | xargs -P 4 -I{} sh -c \
    'echo "#include \"{}\"" | c++ -std=c++17 -fsyntax-only -I"$1" -x c++ - ||
     { echo "{} does not compile on its own"; exit 1; }' sh "$inc" >"$work/header.log" 2>&1 ||
    { cat "$work/header.log"; fail "an installed header does not compile on its own"; }
for h in orvex_c.h OrvexVersion.h; do
    echo "#include \"$h\"" | cc -std=c11 -Wall -Werror -fsyntax-only -I"$inc" -x c - ||
        fail "$h does not compile as C11"
done
# A program that includes Session.h alone can catch the library's exceptions.
printf '#include "Session.h"\nint main() { try { Session s("h", 1); } catch (const OrvexException&) { } }\n' |
    c++ -std=c++17 -fsyntax-only -I"$inc" -x c++ - ||
    fail "Session.h does not bring the exception classes"

expected=$work/expected.txt
cat >"$expected" <<END
version $version
time 00000000000003e8
values 0000000700000001610000
caught Schema missing not found. Tablet root.sg.d1 has 2 columns: s1, s2.
field 42 set
row 1000	42
c 0 0 rows 1
c version $version TS_ERR_EXECUTION
END

# run <C++ program> <C program> <log>: their output must be the expected one.
run() {
    { "$1" && "$2"; } >"$3" 2>&1 || { cat "$3"; fail "$1 or $2 failed"; }
    diff -u "$expected" "$3" || fail "unexpected output of $1 and $2"
}

# Through the CMake package.
cmake -S "$here/consumer" -B "$work/by_cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/by_cmake.log" 2>&1 &&
    cmake --build "$work/by_cmake" >>"$work/by_cmake.log" 2>&1 ||
    { cat "$work/by_cmake.log"; fail "building against the CMake package failed"; }
run "$work/by_cmake/consumer_cpp" "$work/by_cmake/consumer_c" "$work/by_cmake.out"

# Users need no Thrift development files. Both ways below build with Thrift's out of reach:
# its CMake package disabled, pkg-config searching this prefix alone (so thrift.pc is not
# found), no -I naming Thrift's headers, and the compiler listing every header it reads
# (-H), none of which may be Thrift's. Thrift's headers lie in the system's include
# directory, which no flag can take away; the listing shows that no compile opens them.
PKG_CONFIG_LIBDIR="$lib/pkgconfig"
PKG_CONFIG_PATH=
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
! pkg-config --exists thrift || fail "thrift.pc is still within pkg-config's reach"
# no_thrift_headers <log>: the log holds no -H line of a Thrift header.
no_thrift_headers() {
    if grep -E '^\.+ .*/thrift/' "$1" >"$1.thrift"; then
        head -5 "$1.thrift"
        fail "a consumer's compile read Thrift's headers"
    fi
}

# Through the CMake package.
cmake -S "$here/consumer" -B "$work/no_thrift" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Thrift=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DCMAKE_CXX_FLAGS="$flags -H" -DCMAKE_C_FLAGS="$flags -H" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/no_thrift.log" 2>&1 &&
    cmake --build "$work/no_thrift" >>"$work/no_thrift.log" 2>&1 ||
    { cat "$work/no_thrift.log"; fail "building without Thrift's package files failed"; }
no_thrift_headers "$work/no_thrift.log"
run "$work/no_thrift/consumer_cpp" "$work/no_thrift/consumer_c" "$work/no_thrift.out"

# Through pkg-config, which must describe this prefix wherever it was installed.
[ "$(pkg-config --variable=libdir orvex_session)" -ef "$lib" ] ||
    fail "orvex_session.pc names libdir $(pkg-config --variable=libdir orvex_session)"
cflags=$(pkg-config --cflags orvex_session) ||
    fail "pkg-config --cflags orvex_session failed without thrift.pc"
libs=$(pkg-config --libs orvex_session) ||
    fail "pkg-config --libs orvex_session failed without thrift.pc"
case "$cflags $libs" in
    *thrift*) fail "pkg-config names Thrift: $cflags $libs" ;;
esac
mkdir -p "$work/by_pkgconfig"
# shellcheck disable=SC2086 # the flags are lists of words
c++ -std=c++17 -H $flags $cflags "$here/consumer/consumer.cpp" \
    -o "$work/by_pkgconfig/consumer_cpp" $libs >"$work/by_pkgconfig.log" 2>&1 ||
    { cat "$work/by_pkgconfig.log"; fail "compiling consumer.cpp with pkg-config failed"; }
# shellcheck disable=SC2086
cc -H $flags $cflags "$here/consumer/consumer.c" -o "$work/by_pkgconfig/consumer_c" $libs \
    >>"$work/by_pkgconfig.log" 2>&1 ||
    { cat "$work/by_pkgconfig.log"; fail "compiling consumer.c with pkg-config failed"; }
no_thrift_headers "$work/by_pkgconfig.log"
LD_LIBRARY_PATH=$lib run "$work/by_pkgconfig/consumer_cpp" "$work/by_pkgconfig/consumer_c" \
    "$work/by_pkgconfig.out"
# The README's other way for a prefix the loader does not search: an rpath, and no
# LD_LIBRARY_PATH when the programs run.
# shellcheck disable=SC2086
c++ -std=c++17 $flags $cflags "$here/consumer/consumer.cpp" -o "$work/by_pkgconfig/rpath_cpp" \
    $libs -Wl,-rpath,"$(pkg-config --variable=libdir orvex_session)" \
    >>"$work/by_pkgconfig.log" 2>&1 &&
    cc $flags $cflags "$here/consumer/consumer.c" -o "$work/by_pkgconfig/rpath_c" $libs \
        -Wl,-rpath,"$(pkg-config --variable=libdir orvex_session)" >>"$work/by_pkgconfig.log" 2>&1 ||
    { cat "$work/by_pkgconfig.log"; fail "compiling the consumers with an rpath failed"; }
(unset LD_LIBRARY_PATH && run "$work/by_pkgconfig/rpath_cpp" "$work/by_pkgconfig/rpath_c" \
    "$work/by_rpath.out")

# The C example as a user builds it against this prefix: through the CMake package (built
# with the consumers above) and through pkg-config. When this build has the test node, each
# writes and reads back against a fresh installed test node.
# shellcheck disable=SC2086
cc -std=c11 $flags $cflags "$here/../../examples/c_example.c" -o "$work/by_pkgconfig/c_example" \
    $libs >>"$work/by_pkgconfig.log" 2>&1 ||
    { cat "$work/by_pkgconfig.log"; fail "compiling c_example.c with pkg-config failed"; }
[ -x "$work/by_cmake/c_example" ] || fail "the CMake package did not build c_example"
# The test node comes installed, for users' integration tests.
node=$prefix/bin/orvex_test_node
[ ! -x "$build/tests/orvex_test_node" ] || [ -x "$node" ] || fail "orvex_test_node is not installed"
run_c_example() {
    LD_LIBRARY_PATH=$lib sh "$here/../../examples/run_examples.sh" "$node" "$1" \
        >"$work/c_example.out" 2>&1 || { cat "$work/c_example.out"; fail "$1 failed"; }
    grep -q '^3000	22.25	record$' "$work/c_example.out" ||
        { cat "$work/c_example.out"; fail "$1 did not read its rows back"; }
}
if [ -x "$node" ]; then
    "$node" --help | grep -q '^usage: orvex_test_node \[--port P\]' || fail "orvex_test_node --help"
    run_c_example "$work/by_cmake/c_example"
    run_c_example "$work/by_pkgconfig/c_example"
fi

echo "install_test: passed"
