#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Korvane
# locally need.  Idempotent: does nothing when everything is present.
set -euo pipefail

PKGS=(
  cmake pkg-config g++ make
  libmariadb-dev libssl-dev libpcre2-dev zlib1g-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client
  php-cli php-mysql php-sqlite3 altermime
  swaks libnet-ssleay-perl libauthen-sasl-perl fetchmail curl openssl python3 postfix bc
  dovecot-core dovecot-pop3d dovecot-imapd isync
  unbound ldnsutils bind9-dnsutils
  opendkim opendkim-tools
  systemd xinetd iproute2 util-linux procps strace
  lftp
  chromium  # the web disk tests' browser, run headless
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# Keep package scripts from starting system-wide services: the scripts
# start their own private instances.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
fi

# postfix brings the load tools (smtp-source, smtp-sink) and the peer that
# bench/ runs privately: no system configuration, never started system-wide.
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections

echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Dovecot is only the benchmarks' peer, run privately by bench/: its package
# enables a system-wide instance for the next boot; switch that off.
if [[ " ${missing[*]} " == *" dovecot-"* ]]; then
  $SUDO systemctl disable dovecot.service dovecot.socket >/dev/null 2>&1 || true
  $SUDO update-rc.d dovecot disable >/dev/null 2>&1 || true
fi

# unbound is the tests' private validating resolver, started by the DNS
# tests on a loopback address of their own: no system-wide instance.
if [[ " ${missing[*]} " == *" unbound "* ]]; then
  $SUDO systemctl disable unbound.service unbound-resolvconf.service >/dev/null 2>&1 || true
  $SUDO update-rc.d unbound disable >/dev/null 2>&1 || true
fi

# opendkim is a content filter the milter tests run privately, with their own
# configuration, key and socket: no system-wide instance.
if [[ " ${missing[*]} " == *" opendkim "* ]]; then
  $SUDO systemctl disable opendkim.service >/dev/null 2>&1 || true
  $SUDO update-rc.d opendkim disable >/dev/null 2>&1 || true
fi
