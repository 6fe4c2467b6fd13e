# The two commands: `make run` and `make test` (and the sanitizer runs,
# `make test-asan` and `make test-tsan`). Each installs what is missing
# first: its own sets of Debian packages (scripts/install-deps.sh) and the
# page's npm packages.
#
# `make run` builds the program and its window module only; `make test`
# builds everything (tests, benchmarks, fuzz replays) in the same build
# directory. A build directory is configured once: later runs leave it to
# `cmake --build`, which re-runs CMake itself when a CMake file changed, so
# a build that is up to date does nothing. `make test` turns the tests on in
# a directory that `make run` configured without them; `make run` never
# turns them off again. CMAKE_FLAGS, when given, configures again.
#
# Packaging (none of it part of `make test`): `make install` (PREFIX,
# DESTDIR), `make deb`, `make package-test`, `make image`, `make image-test`.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
DEB_BUILD ?= build-deb

RUN_TARGETS = tavolin tavolin_window

.PHONY: run test test-asan test-tsan build deps deps-test configure configure-test bench faults fuzz clean \
        install deb package-test image image-test

deps:
	@bash scripts/install-deps.sh run

deps-test:
	@bash scripts/install-deps.sh run test

# Configured without the tests unless the directory has them already.
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DTAVOLIN_TESTS=OFF -DTAVOLIN_BENCH=OFF $(CMAKE_FLAGS) >/dev/null; \
	elif [ -n "$(CMAKE_FLAGS)" ]; then \
	  cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null; \
	fi

configure-test: deps-test
	@if [ -n "$(CMAKE_FLAGS)" ] || [ ! -f $(BUILD)/build.ninja ] || \
	    grep -q '^TAVOLIN_\(TESTS\|BENCH\):BOOL=OFF' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -G Ninja -DTAVOLIN_TESTS=ON -DTAVOLIN_BENCH=ON $(CMAKE_FLAGS) >/dev/null; \
	fi

# The program (build/tavolin) and its window module.
build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

run: build
	./$(BUILD)/tavolin $(ARGS)

test: configure-test
	@cmake --build $(BUILD) -j $(JOBS)
	@bash scripts/run-tests.sh $(BUILD)

# The C++ suites under AddressSanitizer + UndefinedBehaviorSanitizer, and
# under ThreadSanitizer, each in a build directory of its own (not part of
# `make test`: they take several times as long).
test-asan: deps-test
	@cmake -S . -B build-asan -G Ninja -DTAVOLIN_SANITIZE=address $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@bash scripts/run-sanitized.sh build-asan address

test-tsan: deps-test
	@cmake -S . -B build-tsan -G Ninja -DTAVOLIN_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@bash scripts/run-sanitized.sh build-tsan thread

bench: configure-test
	@bash scripts/install-deps.sh bench
	@cmake --build $(BUILD) -j $(JOBS)
	@bash bench/run.sh $(BUILD)

# Load and fault scenarios (bench/faults.sh); not part of `make test`.
faults: configure-test
	@bash scripts/install-deps.sh bench
	@cmake --build $(BUILD) -j $(JOBS)
	@bash bench/faults.sh $(BUILD)

# AFL++ on the parsers (tests/fuzz), FUZZ_SECONDS per target (default 60).
fuzz:
	@bash scripts/install-deps.sh run test fuzz
	@bash scripts/fuzz.sh

# The program, its window module, the desktop entry, icons, metainfo, man
# page and completions under $(DESTDIR)$(PREFIX).
install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS) tavolin_man
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# A .deb of a release build in $(DEB_BUILD) (packaging/deb.sh says how).
deb:
	@bash scripts/install-deps.sh run package
	@bash packaging/deb.sh $(DEB_BUILD)

# The .deb installed into a clean Debian 12 root made by mmdebstrap, and
# there: --version, a headless --ephemeral run, `tavolin health`.
package-test: deb
	@bash packaging/package-test.sh $(DEB_BUILD)

# The OCI image tavolin:latest, from the .deb on an mmdebstrap base.
image: deb
	@bash packaging/image.sh $(DEB_BUILD)

image-test: image
	@bash packaging/image-test.sh

clean:
	rm -rf $(BUILD) $(DEB_BUILD)
