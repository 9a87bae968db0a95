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

# On a fresh machine another install (unattended upgrades at boot, cloud-init) often holds the
# package manager's lock for a while: wait for it, with a line now and then, rather than fail.
lock_wait_s=${KR_APT_LOCK_WAIT_S:-900}
lock_poll_s=${KR_APT_LOCK_POLL_S:-5}

# apt-get runs in the C locale: only its English words tell the lock apart from other failures,
# and the caller's LANG, LC_ALL, LC_MESSAGES or LANGUAGE would translate them; only "C" itself
# keeps LANGUAGE out (C.UTF-8 does not). Nor may it ask questions. Both are set on its own command
# line, behind sudo, which resets the environment (its env_reset drops DEBIAN_FRONTEND).
apt_get() {
  local waited=0 output
  while :; do
    if output=$($SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1); then
      [ -z "$output" ] || printf '%s\n' "$output"
      return 0
    fi
    case "$output" in
      *"Could not get lock"* | *"Unable to acquire the dpkg frontend lock"* | \
        *"Unable to lock directory"*) ;;
      *)
        printf '%s\n' "$output" >&2
        return 1
        ;;
    esac
    if [ "$waited" -ge "$lock_wait_s" ]; then
      printf '%s\n' "$output" >&2
      echo "install-deps: the package manager is still locked by another program after" \
        "${waited} s; giving up" >&2
      return 1
    fi
    echo "install-deps: another program holds the package manager's lock; waiting" \
      "(${waited} s of at most ${lock_wait_s} s)" >&2
    sleep "$lock_poll_s"
    # A poll below a second still counts as one, so that the bound is reached.
    waited=$((waited + (lock_poll_s > 0 ? lock_poll_s : 1)))
  done
}

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
echo "install-deps: all packages installed"
