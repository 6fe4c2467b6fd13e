# The two commands: `make run` and `make test`. Both install what is
# missing first (Debian packages, the page's npm packages).

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build deps configure bench faults fuzz clean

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
