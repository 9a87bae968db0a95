#!/usr/bin/env bash
# Installs the dependencies, builds the module and its tests twice (plain, and with address and
# undefined-behaviour sanitizers) and runs the whole suite in both builds; then builds the fuzz
# targets with clang and runs each of them briefly, all at once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
status=0
for variant in plain sanitize; do
  dir=build-ci-$variant
  extra=()
  [ "$variant" = sanitize ] && extra=(-DKR_SANITIZE=ON)
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug "${extra[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== tests ($variant build) =="
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$jobs") || status=1
done

echo "== fuzz targets (clang, address and undefined-behaviour sanitizers) =="
CC=clang CXX=clang++ cmake -S . -B build-ci-fuzz -DCMAKE_BUILD_TYPE=Debug -DKR_FUZZ=ON \
  -DKR_BUILD_TESTS=OFF >/dev/null
cmake --build build-ci-fuzz -j"$jobs"
bash tests/fuzz/run.sh build-ci-fuzz "${KR_FUZZ_SECONDS:-25}" || status=1
exit $status
