#!/usr/bin/env bash
# Runs every fuzz target of a KR_FUZZ build at once, each for a bounded time on a copy of its seed
# corpus, and fails when any of them finds a crash, a leak, a time-out or an out-of-memory.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS_EACH] [WORKERS_EACH] [target...]
# What a target finds is kept as BUILD_DIR/fuzz-findings/<target>-<kind>-<hash>; reproduce it
# with BUILD_DIR/tests/fuzz/<target> <that file>. New inputs go to BUILD_DIR/fuzz-corpus/<target>,
# the logs to BUILD_DIR/fuzz-work/<target>.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory of a -DKR_FUZZ=ON build}" && pwd)
seconds=${2:-25}
workers=${3:-1}
shift $(( $# < 3 ? $# : 3 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in "$here"/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

# The targets write their inputs to files (configuration files are read by path, and saved with
# fsync): memory-backed scratch files keep that from being the slow part.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

findings=$build/fuzz-findings
mkdir -p "$findings"
declare -A pids
for target in "${targets[@]}"; do
  program=$build/tests/fuzz/$target
  if [ ! -x "$program" ]; then
    echo "fuzz: $target: not built ($program)" >&2
    exit 1
  fi
  corpus=$build/fuzz-corpus/$target
  mkdir -p "$corpus"
  # With several workers libFuzzer writes fuzz-N.log into its working directory: one per target.
  work=$build/fuzz-work/$target
  mkdir -p "$work"
  log=$work/run.log
  extra=()
  [ "$workers" -gt 1 ] && extra=(-jobs="$workers" -workers="$workers")
  # A per-input time-out well above the slowest seed; memory capped per process.
  ( cd "$work" && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
      "${extra[@]}" "$corpus" "$here/corpus/$target" >"$log" 2>&1 ) &
  pids[$target]=$!
done

passed=0
failed=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    passed=$((passed + 1))
    runs=$(grep -ho 'stat::number_of_executed_units: [0-9]*' "$build/fuzz-work/$target"/*.log |
      awk '{n += $2} END {print n + 0}')
    echo "fuzz: $target: ok ($runs runs)"
  else
    failed=$((failed + 1))
    echo "fuzz: $target: FAILED, last lines of its logs in $build/fuzz-work/$target:"
    tail -n 40 "$build/fuzz-work/$target"/*.log
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
