#!/bin/sh
# Installs every Debian package the build, the tests and the test peers need.
# This is the only list of them. Quick when nothing is missing.
set -eu

PACKAGES="
  g++ cmake ninja-build pkg-config git
  nettle-dev zlib1g-dev libunistring-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-cryptography
  socat procps iproute2 util-linux systemd
  dnsmasq-base
"

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
