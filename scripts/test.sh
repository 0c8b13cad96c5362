#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build, the tests again under
# AddressSanitizer with UndefinedBehaviorSanitizer, the thread tests (label "threads") under
# ThreadSanitizer, and then every fuzz target for a bounded time (scripts/fuzz.sh; its clang
# build also checks the lock annotations and fails on a breach, cmake/Library.cmake). Stops at
# the first stage that fails; a ThreadSanitizer stage that finds no thread test fails too.
# The normal build's test summary is printed again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

stage() { echo "==================== $* ===================="; }

# Keeps a build quiet unless it fails.
quiet_build() {
  local log
  log=$(mktemp)
  if ! cmake --build "$@" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

stage "build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
quiet_build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs") | tee "$summary"

stage "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=address \
      -DORVEX_BUILD_BENCH=OFF -DORVEX_BUILD_EXAMPLES=OFF >/dev/null
quiet_build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs")

stage "ThreadSanitizer (tests labelled threads)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_SANITIZE=thread -DORVEX_BUILD_BENCH=OFF \
      -DORVEX_BUILD_EXAMPLES=OFF >/dev/null
quiet_build build-tsan -j "$jobs" --target orvex_threads_tests
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest -L threads --no-tests=error --output-on-failure -j "$jobs")

stage "fuzzing"
bash scripts/fuzz.sh

# The suite's own summary last, where a reader of the log looks for it.
stage "summary of the test suite"
grep -E '^[0-9]+% tests passed|^Total Test time' "$summary"
