#!/bin/sh
# orvex_test_node builds and installs without the test suite: a tree configured with the
# tests, benchmarks and examples off, and GoogleTest out of reach, still has the node in its
# default build, linked without a test framework, and installs it to <prefix>/bin. Given no
# build type, the tree is a release build.
# Building the library from nothing takes minutes, so by default the build system is
# checked, not run; ORVEX_NODE_ALONE_FULL=1 also builds the node, runs it and installs it.
#   test_node_alone_test.sh <source dir> <work dir>
set -eu
src=$1
work=$2

fail() {
    echo "test_node_alone_test: $*"
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
build=$work/build
cmake -G "Unix Makefiles" -S "$src" -B "$build" -DORVEX_BUILD_TESTS=OFF \
    -DORVEX_BUILD_BENCH=OFF -DORVEX_BUILD_EXAMPLES=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configuring failed"; }

# No build type was given: a release build.
flags=$(grep -rh 'CXX_FLAGS = ' "$build/CMakeFiles/orvex_objects.dir/flags.make")
case "$flags" in
*-O3*) ;;
*) fail "a build without a type is not a release build: $flags" ;;
esac
case "$flags" in
*" -g "* | *" -g") fail "a build without a type carries debug information: $flags" ;;
esac

node_dir=$build/tests/support/node
[ -f "$node_dir/CMakeFiles/orvex_test_node.dir/link.txt" ] || fail "no orvex_test_node target"
if grep -qiE 'gtest|gmock' "$node_dir/CMakeFiles/orvex_test_node.dir/link.txt"; then
    fail "orvex_test_node links a test framework: $(cat "$node_dir/CMakeFiles/orvex_test_node.dir/link.txt")"
fi
# The default target takes the node's directory in, and that directory's default the node.
grep -q '^all: tests/support/node/all$' "$build/CMakeFiles/Makefile2" &&
    grep -q '^tests/support/node/all: tests/support/node/CMakeFiles/orvex_test_node.dir/all$' \
        "$build/CMakeFiles/Makefile2" || fail "orvex_test_node is not built by default"
grep -q 'orvex_test_node' "$node_dir/cmake_install.cmake" &&
    grep -q '/bin' "$node_dir/cmake_install.cmake" || fail "orvex_test_node is not installed to bin"

if [ "${ORVEX_NODE_ALONE_FULL:-0}" = 1 ]; then
    cmake --build "$build" -j "$(nproc)" --target orvex_test_node >"$work/build.log" 2>&1 ||
        { cat "$work/build.log"; fail "building orvex_test_node failed"; }
    "$build/tests/orvex_test_node" --help | grep -q '^usage: orvex_test_node' ||
        fail "orvex_test_node --help"
    cmake --build "$build" -j "$(nproc)" >>"$work/build.log" 2>&1 ||
        { cat "$work/build.log"; fail "building the default targets failed"; }
    cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log"; fail "cmake --install failed"; }
    [ -x "$work/prefix/bin/orvex_test_node" ] || fail "orvex_test_node is not in <prefix>/bin"
fi
echo "test_node_alone_test: passed"
