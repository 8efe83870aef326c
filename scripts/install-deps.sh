#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it runs
# apt-get (non-interactive); otherwise it names what is missing and fails.
# Extra package names given as arguments are checked too.
set -euo pipefail

pkgs=(cmake make g++ googletest libgtest-dev libgmock-dev
      g++-arm-linux-gnueabi qemu-user
      python3 python3-serial sigrok-cli
      libedit-dev libcli11-dev
      libbenchmark-dev libboost-dev
      umockdev libumockdev-dev pkg-config "$@")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
