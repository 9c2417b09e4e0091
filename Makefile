# The two commands a new user runs: `make demo` and `make check`.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
# Where `make deb` leaves the packages.
DEB_BUILD ?= build-deb
# The Debian 13 root that `make check-debian13` makes once and then reuses,
# and where it leaves the Debian 13 packages that it built.
DEBIAN13_ROOT ?= /var/cache/quillory/debian13
DEBIAN13_DEB_BUILD ?= build-deb13
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# How long `make fuzz` runs each fuzz target; `make check` runs each briefly.
FUZZ_SECONDS ?= 180
CHECK_FUZZ_SECONDS ?= 30

.PHONY: all deps test-deps deb-deps build demo check check-plain check-sanitized check-deb \
	check-debian13 deb fuzz bench install uninstall finished-build clean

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

# The packages built as `make deb` builds them, with a signing key named and no
# terminal, hold what they should, as they should; lintian finds nothing to say
# of them or of the source, not even pedantically or experimentally. The one
# source serves Debian 12 and 13: it keeps Debian 12's Standards-Version,
# which Debian 13's lintian calls out of date.
check-deb: deb-deps
	scripts/check-packages $(DEB_BUILD) $(JOBS)
	lintian -I -E --pedantic --fail-on error,warning,info,pedantic,experimental \
		--suppress-tags out-of-date-standards-version $(DEB_BUILD)/*.changes

# make check again, on Debian 13, in a root of its own made from this machine's
# mirror, from a clone of what is committed; as root.
check-debian13:
	@scripts/install-deps debian13
	@scripts/check-debian13 $(DEBIAN13_ROOT) $(JOBS) $(DEBIAN13_DEB_BUILD)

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
install: finished-build
	@exec env --block-signal=INT,TERM,HUP tools/installation install \
		"$$QUILLORY_BUILD" "$$QUILLORY_PREFIX" "$$QUILLORY_DESTDIR"

# Installing needs a finished build and makes none, so that `sudo make install`
# after `make` writes nothing as root into the build folder.
finished-build:
	@test -f "$$QUILLORY_BUILD/cmake_install.cmake" -a -x "$$QUILLORY_BUILD/Quillory" || \
		{ echo "install: nothing is built in $$QUILLORY_BUILD/: run make first" >&2; exit 1; }

# Removes what `make install` recorded, and only what is still as it put it:
# by default the last install from this build folder, with its DESTDIR.
uninstall:
	@exec env --block-signal=INT,TERM,HUP tools/installation uninstall \
		"$$QUILLORY_BUILD" "$$QUILLORY_PREFIX" \
		$(if $(filter-out file,$(origin PREFIX)),--prefix-given) \
		$(if $(filter-out undefined,$(origin DESTDIR)),--destdir "$$QUILLORY_DESTDIR")

# The folders reach the installer through its environment, so that no shell
# reads them: a $, a backtick or a quote in them stays what it is.
install uninstall finished-build: export QUILLORY_BUILD = $(BUILD)
install uninstall: export QUILLORY_PREFIX = $(PREFIX)
install uninstall: export QUILLORY_DESTDIR = $(DESTDIR)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(DEB_BUILD) $(DEBIAN13_DEB_BUILD)
