#!/usr/bin/env bash
# Installs the dependencies, builds the module and runs a local demonstration: a full backup of a
# small machine of two volumes in a stand-in cloud, with the stand-in archiver, and its restore as
# a new server whose disks are compared with the original's (needs root for the loop devices that
# stand for the attached volumes). Everything it starts is stopped again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DKR_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)"

program=$PWD/build-demo/zurozo/kr_module_zurozo
if [ "$(id -u)" -ne 0 ]; then
  exec sudo python3 scripts/demo_round_trip.py --program "$program"
fi
exec python3 scripts/demo_round_trip.py --program "$program"
