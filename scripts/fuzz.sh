#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (build-fuzz) and runs each for a
# bounded time on a copy of its seed corpus, several at once. Fails when a target finds a
# crash, a leak, a timeout or an out-of-memory input, and names the reproducer, which
# stays in the target's work directory (also copied to build-fuzz/findings/).
#
#   bash scripts/fuzz.sh                 every target, ORVEX_FUZZ_SECONDS (default 45) each
#   bash scripts/fuzz.sh tsblock_fuzzer  just the named targets
#   bash scripts/fuzz.sh --seeds         rewrite the seed corpus (tests/fuzz/corpus) instead
#
# Reproduce a finding with: build-fuzz/tests/fuzz/<target> <reproducer>
set -euo pipefail
cd "$(dirname "$0")/.."
# Runs alone too: clang and libFuzzer come with the rest of the build's packages.
bash scripts/deps.sh

seconds=${ORVEX_FUZZ_SECONDS:-45}
build=build-fuzz
corpus=tests/fuzz/corpus

# A build directory first configured with another compiler cannot be switched to clang.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
# -O1 with assertions on: fast enough to fuzz, and every assert is a check.
CC=clang CXX=clang++ cmake -S . -B "$build" -DORVEX_FUZZ=ON -DORVEX_BUILD_TESTS=OFF \
  -DORVEX_BUILD_BENCH=OFF -DORVEX_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null

if [ "${1:-}" = "--seeds" ]; then
  cmake --build "$build" -j "$(nproc)" --target orvex_fuzz_seeds >/dev/null
  rm -rf "$corpus"
  "$build/tests/fuzz/orvex_fuzz_seeds" "$corpus"
  echo "seed corpus written to $corpus"
  exit 0
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in tests/fuzz/*_fuzzer.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

echo "fuzz: building ${targets[*]}"
build_log=$(mktemp)
if ! cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >"$build_log" 2>&1; then
  cat "$build_log"
  rm -f "$build_log"
  echo "fuzz: build failed" >&2
  exit 1
fi
rm -f "$build_log"

# Up to one target per core; a two-core machine runs two at a time.
parallel=$(nproc)
[ "$parallel" -ge 1 ] || parallel=1

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# Runs one target on a copy of its corpus, so the committed corpus never grows. Writes
# "ok" or the reproducer's path to $results/<target>.
run_target() {
  local target=$1
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-fuzz-$target.XXXXXX")
  mkdir -p "$work/corpus"
  if [ -d "$corpus/$target" ]; then cp -R "$corpus/$target/." "$work/corpus/"; fi
  local status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1 || status=$?
  local artifact
  # Slow units (over 10 s) are only reported by libFuzzer; a hang becomes a timeout (30 s).
  artifact=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o \
              -name 'timeout-*' -o -name 'oom-*' \) -print -quit)
  if [ "$status" -ne 0 ] || [ -n "$artifact" ]; then
    echo "$work/log ${artifact:-none}" >"$results/$target"
    if [ -n "$artifact" ]; then
      mkdir -p "$build/findings/$target"
      cp "$artifact" "$build/findings/$target/"
    fi
  else
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    echo "ok ${runs:-?}" >"$results/$target"
    rm -rf "$work"
  fi
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait || true

failed=0
for target in "${targets[@]}"; do
  read -r first second <"$results/$target" || { first=missing; second=; }
  if [ "$first" = "ok" ]; then
    echo "fuzz: $target: ${second} inputs in ${seconds}s, no finding"
  else
    failed=1
    echo "==================== fuzz: $target FAILED ====================" >&2
    if [ -f "$first" ]; then tail -n 60 "$first" >&2; fi
    echo "fuzz: $target: reproducer: $second (log: $first)" >&2
    echo "fuzz: reproduce with: $build/tests/fuzz/$target $second" >&2
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: FAILED: a target found a crash; see the reproducers above" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no finding"
