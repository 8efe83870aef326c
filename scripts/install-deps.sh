#!/usr/bin/env bash
# Installs the Debian packages a target needs. As root it runs apt-get
# (non-interactive); otherwise it names what is missing and fails.
#
#   install-deps.sh [--board] [PACKAGE...]
#
# Without --board: what building everything and running `make test` needs.
# With --board: only what configuring the tree and running the board program
# need (`make run`: no test framework, no benchmark library, no sigrok).
# Extra package names are checked too: each target that needs more (the
# cross compilers and qemu, clang, the kernel tree) names its own.
set -euo pipefail

board=(cmake make g++ python3 pkg-config
       libedit-dev libcli11-dev libboost-dev umockdev libumockdev-dev)
tests=(googletest libgtest-dev libgmock-dev python3-serial sigrok-cli libbenchmark-dev socat lrzsz)

pkgs=("${board[@]}")
if [ "${1:-}" = "--board" ]; then
  shift
else
  pkgs+=("${tests[@]}")
fi
pkgs+=("$@")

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
