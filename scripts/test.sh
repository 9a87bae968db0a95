#!/usr/bin/env bash
# Installs the dependencies, builds the module and its tests twice (plain, and with address and
# undefined-behaviour sanitizers) and runs the whole suite in both builds; then builds the fuzz
# targets with clang and runs each of them briefly, all at once; and runs the acceptance suites
# (the program against a real OpenStack on this machine) once, in the plain build. The tests that
# failed are listed again at the end, with the end of their output.
#
# The acceptance cloud and its suites wait on the cloud far more than they work, so they do not
# hold up the rest: the cloud comes up in the background (after install-deps, as both use the
# package manager), and the acceptance suites run beside the rest as soon as the plain build and
# the cloud are ready (on fewer than 4 cores, once the plain suite is done). They keep their ctest
# records in a directory of their own, apart from the plain suite's. Their output is printed when
# they end.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase's heading says when it began, so that a slow phase shows in the log.
heading() { echo "== $* == [$(date +%T)]"; }
heading "dependencies"
bash scripts/install-deps.sh

cloud_dir=${KR_ACC_CLOUD_DIR:-$(dirname "$PWD")/shared/openstack}
jobs=$(nproc)
status=0
report=build-ci-failures.log
: > "$report"
mkdir -p build-ci-plain
cloud_log=build-ci-plain/acceptance-cloud.log
cloud_status=build-ci-plain/acceptance-cloud.status
rm -f "$cloud_status"
cloud_pid=
start_cloud() {
  [ -f "$cloud_dir/up.sh" ] || return 0
  { bash "$cloud_dir/up.sh" > "$cloud_log" 2>&1 < /dev/null; echo $? > "$cloud_status"; } &
  cloud_pid=$!
}
# An idle OpenStack keeps about 40% of a core busy (its services' timers and heartbeats). With
# cores to spare the cloud comes up from the start; on fewer, only once the plain suite is done,
# so that it does not take that share from both builds and the plain suite.
if [ "$jobs" -ge 4 ]; then
  start_cloud
fi

acceptance_log=build-ci-plain/acceptance-tests.log
acceptance_pid=
# The acceptance suites are the plain build's tests, but ctest writes the records of a run (its
# log, the failed tests, the tests' costs) in the directory it runs in: a directory of their own
# that names the plain build's tests lets them run while the plain suite runs in its own.
acceptance_dir=build-ci-acceptance
start_acceptance() {
  [ -n "$cloud_pid" ] || start_cloud
  mkdir -p "$acceptance_dir"
  echo "subdirs(\"$PWD/build-ci-plain\")" > "$acceptance_dir/CTestTestfile.cmake"
  (
    heading "acceptance cloud ($cloud_dir)"
    if [ -n "$cloud_pid" ]; then
      while kill -0 "$cloud_pid" 2>/dev/null; do sleep 2; done
      # A cloud that does not come up fails the acceptance suites under CI and skips them
      # elsewhere.
      [ "$(cat "$cloud_status" 2>/dev/null)" = 0 ] ||
        echo "the acceptance cloud did not start: see $cloud_log"
    else
      echo "no acceptance cloud scripts in $cloud_dir"
    fi
    heading "acceptance tests (plain build)"
    cd "$acceptance_dir" && ctest --output-on-failure -L acceptance
  ) > "$acceptance_log" 2>&1 < /dev/null &
  acceptance_pid=$!
}

for variant in plain sanitize; do
  dir=build-ci-$variant
  extra=()
  [ "$variant" = sanitize ] && extra=(-DKR_SANITIZE=ON)
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKR_ACC_CLOUD_DIR="$cloud_dir" "${extra[@]}" \
    >/dev/null
  heading "build ($variant)"
  cmake --build "$dir" -j"$jobs"
  # With cores to spare the acceptance suites start with the plain suite, beside it.
  if [ "$variant" = plain ] && [ "$jobs" -ge 4 ]; then
    start_acceptance
  fi
  heading "tests ($variant build)"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$jobs" -LE acceptance) ||
    { status=1; python3 scripts/failed_tests.py "$dir" "$variant build" >> "$report" || true; }
  if [ "$variant" = plain ] && [ -z "$acceptance_pid" ]; then
    start_acceptance
  fi
done

heading "fuzz targets (clang, address and undefined-behaviour sanitizers)"
CC=clang CXX=clang++ cmake -S . -B build-ci-fuzz -DCMAKE_BUILD_TYPE=Debug -DKR_FUZZ=ON \
  -DKR_BUILD_TESTS=OFF >/dev/null
cmake --build build-ci-fuzz -j"$jobs"
bash tests/fuzz/run.sh build-ci-fuzz "${KR_FUZZ_SECONDS:-25}" || status=1

heading "waiting for the acceptance suites"
acceptance_status=0
wait "$acceptance_pid" || acceptance_status=$?
cat "$acceptance_log"
heading "end"
if [ "$acceptance_status" -ne 0 ]; then
  status=1
  python3 scripts/failed_tests.py "$acceptance_dir" "acceptance suites" >> "$report" || true
fi
# The failures once more at the end, where a long log is read first.
cat "$report"
exit $status
