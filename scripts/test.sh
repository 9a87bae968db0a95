#!/usr/bin/env bash
# Installs the dependencies, builds the module and its tests twice (plain, and with address and
# undefined-behaviour sanitizers) and runs the whole suite in both builds; then builds the fuzz
# targets with clang and runs each of them briefly, all at once; last, starts the acceptance
# cloud and runs the acceptance suites (the program against a real OpenStack on this machine)
# once, in the plain build. The tests that failed are listed again at the end, with the end of
# their output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cloud_dir=${KR_ACC_CLOUD_DIR:-$(dirname "$PWD")/shared/openstack}
jobs=$(nproc)
status=0
report=build-ci-failures.log
: > "$report"
for variant in plain sanitize; do
  dir=build-ci-$variant
  extra=()
  [ "$variant" = sanitize ] && extra=(-DKR_SANITIZE=ON)
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKR_ACC_CLOUD_DIR="$cloud_dir" "${extra[@]}" \
    >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== tests ($variant build) =="
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$jobs" -LE acceptance) ||
    { status=1; python3 scripts/failed_tests.py "$dir" "$variant build" >> "$report" || true; }
done

echo "== fuzz targets (clang, address and undefined-behaviour sanitizers) =="
CC=clang CXX=clang++ cmake -S . -B build-ci-fuzz -DCMAKE_BUILD_TYPE=Debug -DKR_FUZZ=ON \
  -DKR_BUILD_TESTS=OFF >/dev/null
cmake --build build-ci-fuzz -j"$jobs"
bash tests/fuzz/run.sh build-ci-fuzz "${KR_FUZZ_SECONDS:-25}" || status=1

echo "== acceptance cloud ($cloud_dir) =="
if [ -f "$cloud_dir/up.sh" ]; then
  # A cloud that does not come up fails the acceptance suites under CI and skips them elsewhere.
  bash "$cloud_dir/up.sh" > build-ci-plain/acceptance-cloud.log 2>&1 ||
    echo "the acceptance cloud did not start: see build-ci-plain/acceptance-cloud.log"
else
  echo "no acceptance cloud scripts in $cloud_dir"
fi
echo "== acceptance tests (plain build) =="
(cd build-ci-plain && ctest --output-on-failure -L acceptance) ||
  { status=1; python3 scripts/failed_tests.py build-ci-plain "acceptance suites" >> "$report" || true; }
# The failures once more at the end, where a long log is read first.
cat "$report"
exit $status
