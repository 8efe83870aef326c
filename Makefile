# Thin wrapper over CMake/CTest. `make test` is the whole suite.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE ?= cmake
CTEST_ARGS ?= --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: deps build run test test-asan test-tsan test-arm build-clang soak clean

deps:
	@scripts/install-deps.sh

define configure_build
	$(CMAKE) -S . -B $(1) $(2) >/dev/null
	$(CMAKE) --build $(1) -j $(JOBS)
endef

build: deps
	$(call configure_build,build,)

# The virtual board with every port on a PTY (links ./run/uart0..2) and the
# interactive console; RUN_ARGS adds options, e.g. RUN_ARGS="--log run/kernel.log".
RUN_ARGS ?=
run: deps
	$(CMAKE) -S . -B build >/dev/null
	$(CMAKE) --build build -j $(JOBS) --target drvuart-board
	@mkdir -p run
	build/tools/drvuart-board/drvuart-board --uart0 pty:run/uart0 --uart1 pty:run/uart1 --uart2 pty:run/uart2 $(RUN_ARGS)

test: build
	cd build && ctest $(CTEST_ARGS)

test-asan: deps
	$(call configure_build,build-asan,-DDRVUART_SANITIZE=address)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_ARGS)

test-tsan: deps
	$(call configure_build,build-tsan,-DDRVUART_SANITIZE=thread)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_ARGS)

test-arm: deps
	$(call configure_build,build-arm,-DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake)
	cd build-arm && ctest $(CTEST_ARGS)

# 10^8 bytes through both ports on the instant and the paced clock (minutes;
# not in CI). SOAK_ARGS passes options, e.g. SOAK_ARGS="--clock instant".
SOAK_ARGS ?=
soak: build
	build/tests/soak/drvuart-soak $(SOAK_ARGS)

build-clang:
	@scripts/install-deps.sh clang-14
	$(call configure_build,build-clang,-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)

clean:
	rm -rf build build-asan build-tsan build-arm build-clang
