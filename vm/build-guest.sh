#!/usr/bin/env bash
# Builds what the VM's tests run inside the guest:
#   build-vm/guest/bin/uart_cases, loop_mib, hold, ram_word  static ARM programs (vm/guest)
#   build-vm/kmod/drvuart_layer_test.ko       the Linux layer's self-test
#       (src/platform/linux/tests), built with Kbuild in build-vm/layer_test
#       over links to the layer's units
#   build-vm/kmod/uart_fclient.ko             the client module (vm/kmod), built
#       with Kbuild against the kernel headers of build-kernel/ (scripts/fetch-kernel.sh)
#       and drvuart's Module.symvers from build-module/ (make module); without
#       build-module/ the module is skipped with a note.
# Usage: vm/build-guest.sh [KERNEL_DIR]   (default build-kernel)
# With DRVUART_KERNEL=debug the same for the debug kernel
# (scripts/build-debug-kernel.sh): the modules against build-debug-kernel/obj
# and build-module-debug/, everything in build-vm-debug/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
kernel_dir=${1:-build-kernel}
cc=arm-linux-gnueabihf-gcc
out=build-vm
module_dir=build-module
case ${DRVUART_KERNEL:-stock} in
  stock) ;;
  debug) out=build-vm-debug module_dir=build-module-debug ;;
  *) echo "build-guest: DRVUART_KERNEL=${DRVUART_KERNEL}: stock or debug" >&2; exit 1 ;;
esac

if ! command -v "$cc" >/dev/null; then
  echo "build-guest: $cc not found (scripts/fetch-kernel.sh installs it)" >&2
  exit 1
fi

mkdir -p "$out/guest/bin" "$out/kmod"
cflags=(-static -O2 -Wall -Wextra -Werror -Isrc/system/inc -Isrc/driver/private_inc)
"$cc" "${cflags[@]}" vm/guest/uart_cases.c -o "$out/guest/bin/uart_cases"
"$cc" "${cflags[@]}" -pthread vm/guest/loop_mib.c -o "$out/guest/bin/loop_mib"
"$cc" "${cflags[@]}" vm/guest/hold.c -o "$out/guest/bin/hold"
"$cc" "${cflags[@]}" vm/guest/ram_word.c -o "$out/guest/bin/ram_word"

if [ "$out" = build-vm-debug ]; then
  kdir=$root/build-debug-kernel/obj
  if [ ! -f "$kdir/Module.symvers" ]; then
    echo "build-guest: no debug kernel in build-debug-kernel/ (run scripts/build-debug-kernel.sh); the modules are not built" >&2
    exit 1
  fi
else
  if [ ! -s "$kernel_dir/release" ]; then
    echo "build-guest: no kernel tree in $kernel_dir (run scripts/fetch-kernel.sh); the client module is not built" >&2
    exit 1
  fi
  kdir="$root/$kernel_dir/root/usr/src/linux-headers-$(cat "$kernel_dir/release")"
fi
kbuild=(ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-)

# The layer's self-test: links, fresh each time, as build-module.sh makes them.
lt=$root/$out/layer_test
mkdir -p "$lt/linux" "$lt/driver"
find "$lt" "$lt/linux" "$lt/driver" -maxdepth 1 -type l -delete
ln -s "$root"/src/platform/linux/*.c "$lt/linux/"
ln -s "$root"/src/platform/linux/tests/*.cpp "$lt/driver/"
ln -s "$root"/src/platform/linux/tests/layer_selftest.c "$root"/src/platform/linux/tests/Kbuild "$lt/"
make -s -C "$kdir" M="$lt" "${kbuild[@]}" DRVUART_SRC="$root" DRVUART_OUT="$lt" modules
cp "$lt/drvuart_layer_test.ko" "$out/kmod/"

symvers="$root/$module_dir/Module.symvers"
if [ ! -f "$symvers" ]; then
  echo "build-guest: note: no $module_dir/Module.symvers (make module); uart_fclient.ko is not built" >&2
  exit 0
fi
# Kbuild writes its outputs beside the sources: it builds a copy in build-vm/kmod.
cp vm/kmod/Kbuild vm/kmod/uart_fclient.c "$out/kmod/"
make -s -C "$kdir" M="$root/$out/kmod" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- \
  KBUILD_EXTRA_SYMBOLS="$symvers" modules
test -f "$out/kmod/uart_fclient.ko"
