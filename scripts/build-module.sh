#!/usr/bin/env bash
# Builds the driver as the kernel module build-module/drvuart.ko for the
# armmp kernel that scripts/fetch-kernel.sh unpacked (build-kernel/), or with
# DRVUART_KERNEL=debug as build-module-debug/drvuart.ko for the debug kernel
# of scripts/build-debug-kernel.sh (build-debug-kernel/obj): a module built
# for one does not load in the other. Kbuild runs in the output folder over
# links to the sources: nothing is written into src/. The hardware path is the ivshmem bridge, or a real target's I/O
# window with DRVUART_IO_WINDOW=1.
#
# The build fails when the module would need a C++ runtime (or a C library)
# or anything the kernel does not have:
#  - modpost reports an undefined symbol or any other warning;
#  - a driver object needs a C++ runtime symbol or carries constructors or
#    exception tables (ARM unwind tables are allowed: .ARM.exidx/.ARM.extab
#    whose only outside references are the kernel's personality routines);
#  - a driver object needs a symbol that neither the driver, the Linux
#    layer nor the kernel's compiler helpers (memcpy, __aeabi_*, ...) define;
#  - the layer's exports differ from the driver's EXPORT_SYMBOL list;
#  - a driver object is not ARMv6 code (see below) or has a frame larger
#    than the kernel's CONFIG_FRAME_WARN;
#  - on a kernel with UBSAN (the debug kernel), the driver's C++ or the
#    layer's C is built without its checks.
# Environment: JOBS (parallel jobs, default 6), DRVUART_IO_WINDOW,
# DRVUART_KERNEL (stock, the default, or debug).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
cross=arm-linux-gnueabihf-
jobs=${JOBS:-6}

die() {
  echo "build-module: $*" >&2
  exit 1
}

case ${DRVUART_KERNEL:-stock} in
  stock)
    kernel=$top/build-kernel
    out=$top/build-module
    [ -s "$kernel/release" ] || die "no kernel in build-kernel/: run scripts/fetch-kernel.sh first"
    kdir=$kernel/root/usr/src/linux-headers-$(cat "$kernel/release")
    [ -f "$kdir/Makefile" ] || die "no kernel headers at $kdir: run scripts/fetch-kernel.sh again"
    ;;
  debug)
    out=$top/build-module-debug
    kdir=$top/build-debug-kernel/obj
    [ -f "$kdir/Module.symvers" ] || die "no debug kernel in build-debug-kernel/: run scripts/build-debug-kernel.sh first"
    ;;
  *) die "DRVUART_KERNEL=${DRVUART_KERNEL}: stock or debug" ;;
esac
hw=bridge
[ "${DRVUART_IO_WINDOW:-0}" = 1 ] && hw=io_window
[ -f "src/platform/linux/$hw.c" ] || die "src/platform/linux/$hw.c: the hardware path is missing"

# The links, fresh each time (a source may have come or gone).
mkdir -p "$out/driver" "$out/linux"
find "$out" "$out/driver" "$out/linux" -maxdepth 1 -type l -delete
ln -s "$top"/src/driver/uart2/*.cpp "$out/driver/"
ln -s "$top"/src/platform/linux/*.c "$out/linux/"
ln -s "$top/src/platform/linux/Kbuild" "$out/Kbuild"

log=$out/build.log
set +e
make -C "$kdir" M="$out" ARCH=arm CROSS_COMPILE=$cross DRVUART_SRC="$top" DRVUART_OUT="$out" \
  DRVUART_IO_WINDOW="${DRVUART_IO_WINDOW:-0}" -j"$jobs" modules >"$log" 2>&1
rc=$?
set -e
cat "$log"
[ $rc -eq 0 ] || die "Kbuild failed (status $rc)"
if grep -E 'undefined!|WARNING: modpost|ERROR: modpost' "$log" >/dev/null; then
  die "modpost reported the problems above"
fi
[ -f "$out/drvuart.ko" ] || die "no drvuart.ko after the build"

# The module's objects, as Kbuild linked them.
objs=() layer_objs=()
while read -r o; do
  case $o in
    "$out"/driver/*) objs+=("$o") ;;
    *) layer_objs+=("$o") ;;
  esac
done <"$out/drvuart.mod"
[ ${#objs[@]} -gt 0 ] || die "no driver objects in $out/drvuart.mod"

# No C++ runtime in the driver's objects: none of its symbols, no
# constructors (the kernel runs none), no exception tables. The ARM unwind
# tables stay: their entries name the compact personality routines
# (__aeabi_unwind_cpp_pr0..2), which the kernel's unwinder exports; any other
# personality (__gxx_personality_v0: exceptions) is a runtime's. (The
# layer's C is the kernel's own kind of object; modpost checks it.)
runtime=$("${cross}nm" -u "${objs[@]}" | awk 'NF == 2 {print $2}' |
          grep -E '^(__cxa_|__gxx_|_Unwind_|__aeabi_unwind_cpp_|_Znw|_Zna|_Zdl|_Zda|_ZTI|_ZTS|_ZTV|_ZSt|_ZNSt|__dso_handle|__gnu_cxx)' |
          grep -vxE '__aeabi_unwind_cpp_pr[012]' | sort -u || true)
[ -z "$runtime" ] || die "the module would need a C++ runtime: $(echo $runtime)"
for o in "${objs[@]}"; do
  secs=$("${cross}objdump" -h "$o" | awk '{print $2}' |
         grep -E '^(\.init_array|\.ctors|\.fini_array|\.dtors|\.eh_frame|\.gcc_except_table|\.tbss|\.tdata)' |
         sort -u || true)
  [ -z "$secs" ] || die "$(basename "$o"): sections a kernel module cannot carry: $(echo $secs)"
  # Unwind tables only: what their relocations name is the code they
  # describe (section symbols) or a compact personality routine.
  others=$("${cross}readelf" -rW "$o" |
           awk '/^Relocation section/ {t = ($3 ~ /ARM\.ex(idx|tab)/); next} t && $1 ~ /^[0-9a-f]+$/ && NF >= 5 {print $5}' |
           grep -vE '^(\.|__aeabi_unwind_cpp_pr[012]$)' | sort -u || true)
  [ -z "$others" ] || die "$(basename "$o"): unwind tables that name more than code and the kernel's personality routines: $(echo $others)"
done

kernel_ubsan() {
  awk '$2 ~ /^__ubsan_handle_/ {print $2}' "$kdir/Module.symvers"
}

# The largest frames of the driver's C++ (the build refuses any over the
# kernel's CONFIG_FRAME_WARN).
frames=$(for o in "${objs[@]}"; do cat "${o%.o}.su" 2>/dev/null || true; done | sort -t$'\t' -k2,2nr | head -3 |
         awk -F'\t' '{n = split($1, p, ":"); sub(/\(.*/, "", p[n]); m = split(p[n], w, " "); printf "%s%s %s", sep, w[m], $2; sep = ", "}')
[ -z "$frames" ] || echo "build-module: largest frames: $frames"

# The driver's C++ is ARMv6 code (the target's ARM1176-class core; it also
# runs on the ARMv7 guests): each object's build attributes say v6 or v6K,
# and its code holds nothing a v6 core lacks. The disassembly decodes every
# architecture's instructions (-m arm_any), whatever the attributes claim, and
# is checked for what ARMv7 added in ARM state: movw/movt, the barrier
# instructions (v6 has them as CP15 operations), hardware divide, the
# bit-field instructions, rbit, mls, pldw, the unprivileged halfword and
# signed-byte loads and stores (ldrht, ldrsht, ldrsbt, strht), dbg, and the
# virtualization extension's hvc and eret; any VFP or NEON instruction (the
# kernel's ABI is soft-float and kernel code must not touch the FPU); and any
# Thumb code (mapping symbol $t: Thumb-2 is v7's, and the kernel's calls
# assume ARM state). ARMv6K adds ldrexb/h/d, strexb/h/d and clrex to v6:
# those are refused in a plain v6 object.
v7_only='movw|movt|dmb|dsb|isb|sdiv|udiv|bfi|bfc|ubfx|sbfx|rbit|mls|pldw|ldrht|ldrsht|ldrsbt|strht|dbg|hvc|eret'
v6k_only='ldrexb|ldrexh|ldrexd|strexb|strexh|strexd|clrex'
cond='(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?'
for o in "${objs[@]}"; do
  arch=$("${cross}readelf" -A "$o" | awk -F': ' '$1 ~ /Tag_CPU_arch$/ {print $2}')
  case $arch in
    v6 | v6KZ) refused="$v7_only|$v6k_only" ;;
    v6K) refused=$v7_only ;;
    *) die "$(basename "$o"): built for ${arch:-no stated architecture}, not ARMv6 (Tag_CPU_arch v6 or v6K)" ;;
  esac
  ! "${cross}readelf" -A "$o" | grep -qE 'Tag_(FP_arch|Advanced_SIMD_arch|VFP_arch)' ||
    die "$(basename "$o"): its attributes allow floating-point or SIMD instructions"
  "${cross}readelf" -sW "$o" | awk '$8 ~ /^\$t/ {found = 1} END {exit !found}' &&
    die "$(basename "$o"): holds Thumb code"
  bad=$("${cross}objdump" -d -m arm_any "$o" | awk -F'\t' 'NF >= 3 {print $3}' |
        grep -E "^(($refused)$cond|v[a-z0-9]+)(\.[a-z0-9.]+)?\$" | sort -u || true)
  [ -z "$bad" ] || die "$(basename "$o") ($arch) holds instructions its architecture lacks: $(echo $bad)"
done

# What the driver needs is the driver's, the layer's or a compiler helper the
# kernel exports; on a kernel with UBSAN also the runtime's report functions
# that the kernel exports (a check built not to recover would call an
# __ubsan_handle_*_abort, which it has not).
defined=$("${cross}nm" -g --defined-only "${objs[@]}" "${layer_objs[@]}" | awk 'NF == 3 {print $3}' | sort -u)
unknown=$("${cross}nm" -u "${objs[@]}" | awk 'NF == 2 {print $2}' | sort -u |
          grep -vxF -f <(echo "$defined") |
          grep -vE '^(memcpy|memmove|memset|memcmp|__aeabi_[a-z0-9]+|__aeabi_unwind_cpp_pr[012])$' |
          grep -vxF -f <(kernel_ubsan) || true)
[ -z "$unknown" ] || die "the driver needs symbols no one here defines: $(echo $unknown)"

# On a kernel with the UBSAN runtime (the debug kernel) both the driver's
# C++ and the layer's C carry its checks.
if grep -qx 'CONFIG_UBSAN=y' "$kdir/.config"; then
  checks=$("${cross}nm" -u "${objs[@]}" | grep -c ' __ubsan_handle_' || true)
  [ "$checks" -gt 0 ] || die "the driver's C++ carries no UBSAN checks"
  checks=$("${cross}nm" -u "${layer_objs[@]}" | grep -c ' __ubsan_handle_' || true)
  [ "$checks" -gt 0 ] || die "the layer's C carries no UBSAN checks"
fi

# The kernel exports exactly what the driver's EXPORT_SYMBOL names.
want=$(for o in "${objs[@]}"; do
         "${cross}objcopy" -O binary --only-section=.discard.drvuart_exports "$o" /dev/stdout 2>/dev/null |
           tr '\0' '\n'
       done | grep -v '^$' | sort -u)
have=$(awk '{print $2}' "$out/Module.symvers" | sort -u)
if [ "$want" != "$have" ]; then
  diff <(echo "$want") <(echo "$have") >&2 || true
  die "the module's exports (right) differ from the driver's EXPORT_SYMBOL list (left)"
fi
echo "build-module: $out/drvuart.ko ($(echo "$have" | wc -l) exports, checks passed)"
