# The two commands a new user runs: `make demo` and `make check`.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# How long `make fuzz` runs each fuzz target; `make check` runs each briefly.
FUZZ_SECONDS ?= 180
CHECK_FUZZ_SECONDS ?= 30

.PHONY: all deps build demo check check-plain check-sanitized fuzz bench install clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Converts a fresh copy of the bundled example, so that the demo can run again.
demo: build
	@rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	@cp examples/sunset.artpaint $(BUILD)/demo/
	$(BUILD)/Quillory $(BUILD)/demo/sunset.artpaint
	@echo "demo: wrote $(BUILD)/demo/sunset.artpaint.png"

# Every test, then every test again under the sanitizers, then a short fuzz run.
check: check-plain check-sanitized
	$(MAKE) fuzz FUZZ_SECONDS=$(CHECK_FUZZ_SECONDS)

check-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check-sanitized: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_FUZZ=ON \
		-DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The converter against the floor of its own job; not part of `make check`.
bench: build
	bench/run $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
