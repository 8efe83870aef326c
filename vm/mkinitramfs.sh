#!/usr/bin/env bash
# Builds the VM's initramfs, build-vm/initramfs.cpio.gz, and puts the kernel
# beside it as build-vm/vmlinuz (what drvuart-vm boots). In it: busybox (as
# /bin/busybox and /bin/sh; init makes the other applets), vm/init as /init,
# build-module/drvuart.ko as /lib/drvuart/drvuart.ko, build-vm/kmod/*.ko in
# /lib/drvuart and build-vm/guest/bin/* in /bin. Parts not built yet are
# skipped with a note. Needs scripts/fetch-kernel.sh's output (KERNEL_DIR,
# default build-kernel); writes to VM_DIR (default build-vm). No root needed:
# the one device node (/dev/console) is written into the archive directly.
set -euo pipefail
cd "$(dirname "$0")/.."
kdir=${KERNEL_DIR:-build-kernel}
out=${VM_DIR:-build-vm}
module=${MODULE:-build-module/drvuart.ko}

if [ ! -s "$kdir/release" ]; then
  echo "mkinitramfs: $kdir/release missing: run scripts/fetch-kernel.sh first" >&2
  exit 1
fi
release=$(cat "$kdir/release")
busybox=$kdir/root/bin/busybox
for f in "$kdir/root/boot/vmlinuz-$release" "$busybox"; do
  if [ ! -f "$f" ]; then
    echo "mkinitramfs: $f missing: run scripts/fetch-kernel.sh again" >&2
    exit 1
  fi
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,lib/drvuart}
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp vm/init "$root/init"
chmod 0755 "$root/init"

if [ -f "$module" ]; then
  cp "$module" "$root/lib/drvuart/drvuart.ko"
else
  echo "mkinitramfs: note: no $module (make module): the VM boots without the driver" >&2
fi
shopt -s nullglob
kmods=("$out"/kmod/*.ko)
guests=("$out"/guest/bin/*)
if [ ${#kmods[@]} -gt 0 ]; then cp "${kmods[@]}" "$root/lib/drvuart/"; else
  echo "mkinitramfs: note: no $out/kmod/*.ko: no client modules" >&2; fi
if [ ${#guests[@]} -gt 0 ]; then cp "${guests[@]}" "$root/bin/"; else
  echo "mkinitramfs: note: no $out/guest/bin/*: no guest programs" >&2; fi

# One newc entry without data (a device node): header, name, padding.
newc_node() { # NAME MODE(octal) MAJOR MINOR
  local name=$1 namesize=$((${#1} + 1))
  printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X' \
    0 $((8#$2)) 0 0 1 0 0 0 0 "$3" "$4" "$namesize" 0
  printf '%s\0' "$name"
  local pad=$(( (4 - (110 + namesize) % 4) % 4 ))
  head -c "$pad" /dev/zero
}

mkdir -p "$out"
{
  (cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc --owner=0:0)
  newc_node dev/console 020600 5 1
  newc_node 'TRAILER!!!' 0 0 0
} | gzip -9 > "$out/initramfs.cpio.gz.tmp"
mv "$out/initramfs.cpio.gz.tmp" "$out/initramfs.cpio.gz"
cp "$kdir/root/boot/vmlinuz-$release" "$out/vmlinuz"
