#!/usr/bin/env bash
# Fetches what the kernel module and the VM are built against: Debian's armmp
# kernel (image, headers, the headers' common part) and busybox for the
# guest, as .deb files unpacked under DIR (default build-kernel). The kernel
# version is the one the archive's linux-image-armmp:armhf depends on now.
# Installs the host packages it needs (cross compilers, the host's Kbuild
# tools, qemu) when run as root. Prints nothing but errors; ends with the
# release name in DIR/release.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-kernel}

pkgs=(gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf libc6-dev-armhf-cross
      linux-kbuild-6.1 qemu-system-arm qemu-system-data cpio bc)
if [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
  apt-get update -qq
fi
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "fetch-kernel: dpkg does not know the armhf architecture; run as root once" >&2
  exit 1
fi
scripts/install-deps.sh "${pkgs[@]}"

if [ -s "$dir/release" ] && [ -f "$dir/ok" ]; then
  exit 0
fi

image_pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-6\.1\.[0-9]*-[0-9]*-armmp\)\(:armhf\)\?$/\1/p' | head -1)
if [ -z "$image_pkg" ]; then
  [ "$(id -u)" -eq 0 ] && apt-get update -qq
  image_pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
              sed -n 's/^ *Depends: \(linux-image-6\.1\.[0-9]*-[0-9]*-armmp\)\(:armhf\)\?$/\1/p' | head -1)
fi
if [ -z "$image_pkg" ]; then
  echo "fetch-kernel: no linux-image-6.1.*-armmp:armhf in the package lists" >&2
  exit 1
fi
abi=${image_pkg#linux-image-}          # 6.1.0-NN-armmp
common=linux-headers-${abi%-armmp}-common

rm -rf "$dir"
mkdir -p "$dir/debs" "$dir/root"
(cd "$dir/debs" &&
 apt-get download -qq "$image_pkg:armhf" "linux-headers-$abi:armhf" "$common" busybox-static:armhf)
for deb in "$dir"/debs/*.deb; do
  dpkg-deb -x "$deb" "$dir/root"
done
# The headers' Makefile names its common half by an absolute /usr/src path;
# point it at the unpacked copy instead.
hdr="$dir/root/usr/src/linux-headers-$abi"
common_dir="$(cd "$dir/root/usr/src/${common}" && pwd)"
grep -rl "/usr/src/${common}" "$hdr" --include=Makefile | while read -r f; do
  sed -i "s#/usr/src/${common}#${common_dir}#g" "$f"
done
# The headers' scripts and tools are relative links into the Kbuild tools'
# folder, which on this machine is the host's own (linux-kbuild-6.1).
mkdir -p "$dir/root/usr/lib"
ln -s /usr/lib/linux-kbuild-6.1 "$dir/root/usr/lib/linux-kbuild-6.1"
echo "$abi" > "$dir/release"
touch "$dir/ok"
