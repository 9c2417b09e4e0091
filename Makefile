# The two commands a new user runs: `make demo` and `make check`.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
# Where `make deb` leaves the packages.
DEB_BUILD ?= build-deb
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# How long `make fuzz` runs each fuzz target; `make check` runs each briefly.
FUZZ_SECONDS ?= 180
CHECK_FUZZ_SECONDS ?= 30

.PHONY: all deps test-deps deb-deps build demo check check-plain check-sanitized check-deb \
	deb fuzz bench install uninstall clean

all: build

# What building needs; the tests' tools come with test-deps.
deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps test

deb-deps:
	@scripts/install-deps deb

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Converts a fresh copy of the bundled example, so that the demo can run again.
demo: build
	@rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	@cp examples/sunset.artpaint $(BUILD)/demo/
	$(BUILD)/Quillory $(BUILD)/demo/sunset.artpaint
	@echo "demo: wrote $(BUILD)/demo/sunset.artpaint.png"

# Every test, then every test again under the sanitizers, the packages built
# and checked, then a short fuzz run, and one line that says what passed.
check: check-plain check-sanitized check-deb
	$(MAKE) fuzz FUZZ_SECONDS=$(CHECK_FUZZ_SECONDS)
	@scripts/check-summary $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)/fuzz-report.txt

check-plain: test-deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --output-log ctest.log

check-sanitized: test-deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS) --output-log ctest.log

# The Debian packages, source and binary, built from the committed tree in a
# clean copy and left in $(DEB_BUILD)/; nothing is installed.
deb: deb-deps
	@scripts/build-packages $(DEB_BUILD) $(JOBS)

# lintian finds nothing to say of the packages or of the source, not even pedantically.
check-deb: deb
	lintian -I --pedantic --fail-on error,warning,info,pedantic $(DEB_BUILD)/*.changes

# The fuzzers' report is kept for the line that ends `make check`.
fuzz: test-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_FUZZ=ON \
		-DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	{ scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS); echo $$? >$(FUZZ_BUILD)/fuzz-status; } \
		| tee $(FUZZ_BUILD)/fuzz-report.txt
	@exit $$(cat $(FUZZ_BUILD)/fuzz-status)

# The converter against the floor of its own job; not part of `make check`.
bench: test-deps build
	bench/run $(BUILD)

# Everything under PREFIX (DESTDIR staged before it), refused before anything
# changes where a file lies that Quillory did not install; the record of what
# was installed lives in the prefix. The desktop's databases are refreshed when
# the files are in their final place. Interrupts are held until the installer
# watches them, so that any of them ends it with its own line; make waits for
# the installer itself, with no shell between them to end first.
install: build
	@exec env --block-signal=INT,TERM,HUP tools/installation install \
		"$$QUILLORY_BUILD" "$$QUILLORY_PREFIX" "$$QUILLORY_DESTDIR"

# Removes what `make install` recorded, and only what is still as it put it:
# by default the last install from this build folder, with its DESTDIR.
uninstall:
	@exec env --block-signal=INT,TERM,HUP tools/installation uninstall \
		"$$QUILLORY_BUILD" "$$QUILLORY_PREFIX" \
		$(if $(filter-out file,$(origin PREFIX)),--prefix-given) \
		$(if $(filter-out undefined,$(origin DESTDIR)),--destdir "$$QUILLORY_DESTDIR")

# The folders reach the installer through its environment, so that no shell
# reads them: a $, a backtick or a quote in them stays what it is.
install uninstall: export QUILLORY_BUILD = $(BUILD)
install uninstall: export QUILLORY_PREFIX = $(PREFIX)
install uninstall: export QUILLORY_DESTDIR = $(DESTDIR)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(DEB_BUILD)
