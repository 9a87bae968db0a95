#!/usr/bin/env bash
# Installs the dependencies, builds the module and shows what it answers on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DKR_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)"

program=$PWD/build-demo/zurozo/kr_module_zurozo
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/opt/krevanto/log" "$root/opt/krevanto/etc"
export KREVANTO_ROOT=$root

echo "== kr_module_zurozo -V"
"$program" -V
echo "== kr_module_zurozo --show-module-properties"
"$program" --show-module-properties; echo
echo "== kr_module_zurozo -h"
"$program" -h || true
echo "== kr_module_zurozo -b vm (the client's wrong call: a backup needs a server mode or --autonomous)"
"$program" -b vm -T 5 || echo "exit status $?"
echo "== log file"
cat "$root/opt/krevanto/log/kr_module_zurozo.log"
