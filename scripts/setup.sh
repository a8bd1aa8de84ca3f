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
  locales
  socat procps iproute2 util-linux systemd time
  dnsmasq-base bind9-dnsutils dcmtk
  python3-aiosmtpd freeradius freeradius-utils chrony
  snmpd snmp snmpsim snmptrapd
  openipmi ipmitool
  traceroute fping nftables
  qt6-base-dev fonts-dejavu-core xvfb xauth xdotool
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
  # Server packages (freeradius, chrony) must not start their system services: the tests
  # run their own copies, and a system chronyd would steer this machine's clock.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
  if [ -n "$own_policy" ]; then rm -f "$policy"; fi
fi

# One locale that writes numbers with a decimal comma, so that the test that numbers on the
# wire ignore the locale has one to run under. Generated once; later runs only look.
comma_locale="de_DE.UTF-8"
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: locale $comma_locale missing (run as root to generate it)" >&2
  else
    echo "setup: generating locale $comma_locale"
    if grep -q "^# *$comma_locale UTF-8" /etc/locale.gen; then
      sed -i "s/^# *\($comma_locale UTF-8\)/\1/" /etc/locale.gen
    elif ! grep -q "^$comma_locale UTF-8" /etc/locale.gen; then
      echo "$comma_locale UTF-8" >>/etc/locale.gen
    fi
    locale-gen >/dev/null
  fi
fi
