# `make test` sets up a fresh Debian 12 machine, then builds and runs the whole suite twice:
# a normal build and one with AddressSanitizer and UndefinedBehaviorSanitizer (clang, with the fuzz
# targets). Every test runs in tests/sandbox: loopback only, no right to set the clock.
# `make run` builds the daemon and runs it in the foreground on the BINR receiver simulator, in a
# sandbox that leaves this machine's clock alone (scripts/run-orb).
JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure --no-tests=error -j$(JOBS)
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/lsan.supp

.PHONY: deps build build-san test test-normal test-san run clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja
	cmake --build build -j$(JOBS)
	./scripts/fetch-chrony build/chrony
	./scripts/fetch-prometheus build/prometheus

build-san: deps
	CC=clang CXX=clang++ cmake -S . -B build-san -G Ninja -DORB_SANITIZE=ON -DORB_BUILD_BENCH=OFF
	cmake --build build-san -j$(JOBS)
	./scripts/fetch-chrony build-san/chrony
	./scripts/fetch-prometheus build-san/prometheus

test-normal: build
	cd build && $(CTEST)

test-san: build-san
	cd build-san && $(CTEST)

test: test-normal test-san

run: deps
	cmake -S . -B build -G Ninja
	cmake --build build -j$(JOBS) --target orb_service orb_pps_shim
	./scripts/fetch-chrony build/chrony
	./scripts/run-orb build

clean:
	rm -rf build build-san
