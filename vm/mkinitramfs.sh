#!/usr/bin/env bash
# Builds the VM's initramfs, build-vm/initramfs.cpio.gz, and puts the kernel
# beside it as build-vm/vmlinuz (what drvuart-vm boots). In it: busybox (as
# /bin/busybox and /bin/sh; init makes the other applets), vm/init as /init,
# the kernel's virtio console modules in /lib/vm,
# build-module/drvuart.ko as /lib/drvuart/drvuart.ko, build-vm/kmod/*.ko in
# /lib/drvuart and build-vm/guest/bin/* in /bin. Parts not built yet are
# skipped with a note. Needs scripts/fetch-kernel.sh's output (KERNEL_DIR,
# default build-kernel); writes to VM_DIR (default build-vm). No root needed:
# the one device node (/dev/console) is written into the archive directly.
# With DRVUART_KERNEL=debug: the debug kernel's image
# (build-debug-kernel/obj, scripts/build-debug-kernel.sh), whose virtio
# console is built in, build-module-debug/drvuart.ko, and VM_DIR
# build-vm-debug; busybox still comes from KERNEL_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
kdir=${KERNEL_DIR:-build-kernel}
case ${DRVUART_KERNEL:-stock} in
  stock)
    out=${VM_DIR:-build-vm}
    module=${MODULE:-build-module/drvuart.ko}
    image=
    ;;
  debug)
    out=${VM_DIR:-build-vm-debug}
    module=${MODULE:-build-module-debug/drvuart.ko}
    image=build-debug-kernel/obj/arch/arm/boot/zImage
    if [ ! -f "$image" ]; then
      echo "mkinitramfs: $image missing: run scripts/build-debug-kernel.sh first" >&2
      exit 1
    fi
    ;;
  *) echo "mkinitramfs: DRVUART_KERNEL=${DRVUART_KERNEL}: stock or debug" >&2; exit 1 ;;
esac

if [ ! -s "$kdir/release" ]; then
  echo "mkinitramfs: $kdir/release missing: run scripts/fetch-kernel.sh first" >&2
  exit 1
fi
release=$(cat "$kdir/release")
busybox=$kdir/root/bin/busybox
[ -n "$image" ] || image=$kdir/root/boot/vmlinuz-$release
for f in "$image" "$busybox"; do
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

# The kernel's virtio console (modules in Debian's kernel): the channel the
# guest's kernel log streams through in shell mode (drvuart-vm --log).
moddir=$kdir/root/lib/modules/$release/kernel
mkdir -p "$root/lib/vm"
if [ "$image" = "$kdir/root/boot/vmlinuz-$release" ]; then
  for m in drivers/virtio/virtio_mmio.ko drivers/char/virtio_console.ko; do
    if [ -f "$moddir/$m" ]; then cp "$moddir/$m" "$root/lib/vm/"; else
      echo "mkinitramfs: note: no $moddir/$m: the shell's kernel log comes at power-off only" >&2; fi
  done
fi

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
cp "$image" "$out/vmlinuz"
