# The two commands: `make run` and `make test` (and the sanitizer runs,
# `make test-asan` and `make test-tsan`). Each installs what is
# missing first (Debian packages, the page's npm packages).

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test test-asan test-tsan build deps configure bench faults fuzz clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/tavolin $(ARGS)

test: build
	@bash scripts/run-tests.sh $(BUILD)

# The C++ suites under AddressSanitizer + UndefinedBehaviorSanitizer, and
# under ThreadSanitizer, each in a build directory of its own (not part of
# `make test`: they take several times as long).
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DTAVOLIN_SANITIZE=address $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@bash scripts/run-sanitized.sh build-asan address

test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DTAVOLIN_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@bash scripts/run-sanitized.sh build-tsan thread

bench: build
	@bash bench/run.sh $(BUILD)

# Load and fault scenarios (bench/faults.sh); not part of `make test`.
faults: build
	@bash bench/faults.sh $(BUILD)

# AFL++ on the parsers (tests/fuzz), FUZZ_SECONDS per target (default 60).
fuzz: deps
	@bash scripts/fuzz.sh

clean:
	rm -rf $(BUILD)
