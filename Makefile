# The two commands a new user runs: `make demo` and `make check`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo check install clean
PREFIX ?= /usr/local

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

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
