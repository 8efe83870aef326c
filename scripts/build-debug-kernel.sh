#!/usr/bin/env bash
# Builds the debug guest kernel: Debian's linux-source-6.1 for QEMU's virt
# board with lockdep, KASAN, kmemleak, the hung-task and lockup detectors and
# the other checkers on (vm/kernel/debug.config over allnoconfig, merged with
# the kernel's own merge_config.sh). Unpacks the source into DIR/src and
# builds in DIR/obj (default DIR: build-debug-kernel):
#   DIR/obj/arch/arm/boot/zImage   what the debug VM boots
#   DIR/obj                        the tree modules are built against (M=),
#                                  with the kernel's Module.symvers
#   DIR/release                    the kernel release (uname -r in the guest)
# A build is reused while the source package, the fragment, this script and
# the cross compiler are the ones it was made with (DIR/stamp); a changed
# source unpacks afresh, a changed fragment rebuilds over the old objects.
# Installs the packages it needs when run as root. Environment: JOBS
# (parallel jobs, default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${1:-build-debug-kernel}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
tarball=/usr/src/linux-source-6.1.tar.xz
frag=$top/vm/kernel/debug.config
cross=arm-linux-gnueabihf-
jobs=${JOBS:-6}

die() {
  echo "build-debug-kernel: $*" >&2
  exit 1
}

scripts/install-deps.sh linux-source-6.1 gcc-arm-linux-gnueabihf make bc flex bison \
  libssl-dev libelf-dev xz-utils
[ -f "$tarball" ] || die "$tarball missing: the linux-source-6.1 package did not install it"
[ -f "$frag" ] || die "$frag missing"

# What the build is made of. The tarball's own digest (not the package's
# version alone): a rebuilt package with the same version still counts.
src_stamp="source $(sha256sum "$tarball" | cut -d' ' -f1)"
cfg_stamp="fragment $(sha256sum "$frag" | cut -d' ' -f1)
script $(sha256sum "$top/scripts/build-debug-kernel.sh" | cut -d' ' -f1)
compiler $("${cross}gcc" --version | head -1)"
zimage=$dir/obj/arch/arm/boot/zImage
if [ -f "$dir/stamp" ] && [ "$(cat "$dir/stamp")" = "$src_stamp
$cfg_stamp" ] && [ -f "$zimage" ] && [ -f "$dir/obj/Module.symvers" ] && [ -s "$dir/release" ]; then
  exit 0
fi
rm -f "$dir/stamp"

src=$dir/src/linux-source-6.1
if [ ! -f "$dir/src.stamp" ] || [ "$(cat "$dir/src.stamp")" != "$src_stamp" ] || [ ! -f "$src/Makefile" ]; then
  rm -rf "$dir/src" "$dir/obj" "$dir/src.stamp"
  mkdir -p "$dir/src"
  tar -C "$dir/src" -xf "$tarball"
  [ -f "$src/Makefile" ] || die "$tarball did not unpack into $src"
  echo "$src_stamp" >"$dir/src.stamp"
fi

kmake=(make -C "$src" O="$dir/obj" ARCH=arm CROSS_COMPILE=$cross)
mkdir -p "$dir/obj"
log=$dir/build.log
# merge_config.sh runs make in the current folder: the source's.
(cd "$src" && ARCH=arm CROSS_COMPILE=$cross scripts/kconfig/merge_config.sh -n -O "$dir/obj" "$frag") >"$log" 2>&1 ||
  { cat "$log" >&2; die "merge_config.sh failed"; }
# Kconfig drops an option whose dependencies are off with no more than a
# note: each line of the fragment must be in the result as written.
dropped=$(grep -E '^(CONFIG_[A-Za-z0-9_]+=|# CONFIG_[A-Za-z0-9_]+ is not set)' "$frag" |
          grep -vxF -f "$dir/obj/.config" || true)
[ -z "$dropped" ] || die "options of $(basename "$frag") not in the merged .config: $(echo $dropped)"

"${kmake[@]}" -j"$jobs" zImage modules >>"$log" 2>&1 || { tail -40 "$log" >&2; die "the kernel build failed (log: $log)"; }
[ -f "$zimage" ] || die "no $zimage after the build"
[ -f "$dir/obj/Module.symvers" ] || die "no Module.symvers after the build"
"${kmake[@]}" -s --no-print-directory kernelrelease >"$dir/release"
printf '%s\n%s\n' "$src_stamp" "$cfg_stamp" >"$dir/stamp"
