#!/usr/bin/env bash
# Installs everything the module needs to build and test, from Debian packages only.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

packages=(
  build-essential cmake pkg-config git
  libboost1.81-dev
  libboost-program-options1.81-dev libboost-filesystem1.81-dev libboost-system1.81-dev
  libboost-json1.81-dev libboost-serialization1.81-dev libboost-thread1.81-dev
  libboost-chrono1.81-dev libboost-regex1.81-dev libboost-date-time1.81-dev
  libcurl4-openssl-dev libxml2-dev
  libssl-dev openssl libengine-gost-openssl
  procps util-linux mount
  libgtest-dev libgmock-dev googletest
  python3
  # the stand-in cloud's self-test and the listing benchmark run the real client against it
  python3-openstackclient
  # the fuzz targets of tests/fuzz: clang's libFuzzer and sanitizer runtimes
  clang libclang-rt-dev
)

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
echo "install-deps: all packages installed"
