# Thin wrapper over CMake/CTest. `make test` is the whole suite.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE ?= cmake
CTEST_ARGS ?= --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: deps build run test test-asan test-tsan test-arm build-clang fuzz clean bench soak module vm vm-image test-vm \
	debug-kernel module-debug vm-image-debug

deps:
	@scripts/install-deps.sh

define configure_build
	$(CMAKE) -S . -B $(1) $(2) >/dev/null
	$(CMAKE) --build $(1) -j $(JOBS)
endef

build: deps
	$(call configure_build,build,-DDRVUART_TESTS=ON -DDRVUART_BENCH=ON)

# The virtual board with every port on a PTY (links $(RUN_DIR)/uart0..2, by
# default ./run) and the interactive console; RUN_ARGS adds options, e.g.
# RUN_ARGS="--log run/kernel.log". A second board beside the first takes a
# folder of its own: make run RUN_DIR=run2.
RUN_DIR ?= run
RUN_ARGS ?=
# It builds the board and the two host tools and installs only what they
# need: a tree it configures first leaves the tests and the bench out
# (`make build` or `make test` later adds them).
run:
	@scripts/install-deps.sh --board
	@if [ ! -f build/CMakeCache.txt ]; then \
	  $(CMAKE) -S . -B build -DDRVUART_TESTS=OFF -DDRVUART_BENCH=OFF >/dev/null; \
	else \
	  $(CMAKE) -S . -B build >/dev/null; \
	fi
	$(CMAKE) --build build -j $(JOBS) --target drvuart-board uart-hostfs uart-regtool
	build/tools/drvuart-board/drvuart-board --uart0 pty:$(RUN_DIR)/uart0 --uart1 pty:$(RUN_DIR)/uart1 --uart2 pty:$(RUN_DIR)/uart2 $(RUN_ARGS)

test: build
	cd build && ctest $(CTEST_ARGS)

# The module in a QEMU guest whose serial block is the board's model
# (drvuart-vm): fetches Debian's armmp kernel, builds the initramfs and gives
# the guest's shell; VM_ARGS adds options, e.g. VM_ARGS="--uart1 loop".
# VM_KERNEL=debug boots the debug kernel instead (lockdep, KASAN, kmemleak,
# ...; built from Debian's linux-source-6.1 the first time).
VM_ARGS ?=
VM_KERNEL ?= stock
vm_image_target = $(if $(filter debug,$(VM_KERNEL)),vm-image-debug,vm-image)
vm: deps $(vm_image_target)
	$(CMAKE) -S . -B build >/dev/null
	$(CMAKE) --build build -j $(JOBS) --target drvuart-vm
	build/tools/drvuart-vm/drvuart-vm --kernel $(VM_KERNEL) $(VM_ARGS)

# What the guest boots: the kernel, and an initramfs with busybox, the
# module, the client module and the guest programs (build-vm/).
vm-image: module
	vm/build-guest.sh
	vm/mkinitramfs.sh

# The same for the debug kernel, in build-vm-debug/ (busybox still comes
# from build-kernel/).
vm-image-debug: module-debug
	DRVUART_KERNEL=debug vm/build-guest.sh
	DRVUART_KERNEL=debug vm/mkinitramfs.sh

test-asan: deps
	$(call configure_build,build-asan,-DDRVUART_SANITIZE=address -DDRVUART_BUILD_UNTESTED=OFF)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_ARGS)

test-tsan: deps
	$(call configure_build,build-tsan,-DDRVUART_SANITIZE=thread -DDRVUART_BUILD_UNTESTED=OFF)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_ARGS)

test-arm: deps
	@scripts/install-deps.sh g++-arm-linux-gnueabi qemu-user
	$(call configure_build,build-arm,-DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake -DDRVUART_BUILD_UNTESTED=OFF)
	cd build-arm && ctest $(CTEST_ARGS)

# The driver as a real module in a VM (label vm): the kernel tree, the module, the guest
# programs and client module, the initramfs, then the VM tests in build-vm-tests. They run
# on the debug kernel (lockdep, KASAN, kmemleak, the lockup detectors: their reports fail a
# test), after the device cases on the stock kernel as a smoke test that keeps it working;
# TEST_VM_KERNEL=stock runs them all on the stock kernel instead; VM_SMP=N with N CPUs.
TEST_VM_KERNEL ?= debug
VM_SMP ?=
VM_SMOKE = Vm.DeviceCasesPassAgainstTheRealDevice
test-vm: deps vm-image $(if $(filter debug,$(TEST_VM_KERNEL)),vm-image-debug)
	$(CMAKE) -S . -B build-vm-tests -DDRVUART_VM=ON -DDRVUART_BUILD_UNTESTED=OFF >/dev/null
	$(CMAKE) --build build-vm-tests -j $(JOBS) --target vm_tests
	$(if $(filter debug,$(TEST_VM_KERNEL)),cd build-vm-tests && DRVUART_VM_KERNEL=stock DRVUART_VM_SMP=$(VM_SMP) \
	  ctest $(CTEST_ARGS) -L vm -R '^$(VM_SMOKE)$$')
	cd build-vm-tests && DRVUART_VM_KERNEL=$(TEST_VM_KERNEL) DRVUART_VM_SMP=$(VM_SMP) ctest $(CTEST_ARGS) -L vm

# 10^8 bytes through both ports on the instant and the paced clock (minutes;
# not in CI). SOAK_ARGS passes options, e.g. SOAK_ARGS="--clock instant".
SOAK_ARGS ?=
soak: build
	build/tests/soak/drvuart-soak $(SOAK_ARGS)

# Everything compiled and linked with clang (its warnings are errors too); nothing runs, so
# the code is the default build's (-O2) without its debug information.
build-clang:
	@scripts/install-deps.sh clang-14
	$(call configure_build,build-clang,-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Release '-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG' '-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG')

# The figures of the virtual board and the driver, each against its target
# (release build of its own, no sanitizers; about 25 minutes, 16 of them the
# VM suite's nine 1 MiB loops at 115200). The results go to BENCH_OUT;
# BENCH_ARGS adds options, e.g. BENCH_ARGS="--only micro" or "--only vm".
BENCH_OUT ?= build/bench/results.json
BENCH_ARGS ?=
bench: deps vm-image
	$(call configure_build,build-bench,-DCMAKE_BUILD_TYPE=Release '-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG' '-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG' -DDRVUART_TESTS=OFF)
	build-bench/bench/drvuart_bench -o $(BENCH_OUT) $(BENCH_ARGS)

# libFuzzer targets (fuzz/, one per file) built with clang-14 and ASan/UBSan in build-fuzz,
# each run for FUZZ_S seconds; a crash or a failed check fails the run. (libFuzzer and the
# sanitizer runtimes are in libclang-rt-14-dev, which clang-14 only recommends.)
FUZZ_S ?= 20
fuzz:
	@scripts/install-deps.sh clang-14 libclang-rt-14-dev
	$(CMAKE) -S . -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DDRVUART_FUZZ=ON -DDRVUART_TESTS=OFF >/dev/null
	$(CMAKE) --build build-fuzz -j $(JOBS) --target drvuart_fuzzers
	scripts/run-fuzzers.sh build-fuzz $(FUZZ_S)

# The driver as a kernel module for Debian's 32-bit ARM kernel (armmp, Linux
# 6.1), which fetch-kernel.sh puts into build-kernel/: build-module/drvuart.ko.
module:
	@scripts/fetch-kernel.sh
	JOBS=$(JOBS) scripts/build-module.sh

# The debug guest kernel: Debian's linux-source-6.1 for QEMU's virt board
# with the kernel's checkers on (vm/kernel/debug.config), in
# build-debug-kernel/; built once, reused while its source and config are
# unchanged. The module against it: build-module-debug/drvuart.ko.
debug-kernel:
	JOBS=$(JOBS) scripts/build-debug-kernel.sh

module-debug: debug-kernel
	@scripts/fetch-kernel.sh
	DRVUART_KERNEL=debug JOBS=$(JOBS) scripts/build-module.sh

clean:
	rm -rf build build-asan build-tsan build-arm build-clang build-fuzz build-bench build-vm-tests build-module build-vm build-kernel \
	  build-debug-kernel build-module-debug build-vm-debug
