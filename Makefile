# The README's two commands are `make run` and `make test`; the rest are their helpers.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
PACKAGE_BUILD ?= build-package
FUZZ_SECONDS ?= 20
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors for our own builds; a distribution build (the packages) leaves it off.
WERROR     ?= -DVOK_WERROR=ON

.PHONY: all setup configure build run test unit-asan fuzz bench package clean lint format shellcheck

all: build

setup:
	bash scripts/setup

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) $(CMAKE_FLAGS)

configure: setup
	$(CONFIGURE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the window needs, so a first run waits for no test or benchmark; cmdgate comes
# along to try a request with the keys START makes. `make test` and `make bench` build the rest.
# RUN_IN is a command to start keydesk through, such as a private network namespace when another
# keydesk holds the fixed address.
RUN_IN ?=
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target keydesk cmdgate
	$(RUN_IN) ./$(BUILD)/bin/keydesk

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900

# The unit tests again, under AddressSanitizer and UBSan.
unit-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVOK_SANITIZE=ON -DVOK_BUILD_BENCH=OFF $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -L unit --output-on-failure -j $(JOBS) --timeout 900

# Every libFuzzer target, built with clang 14, each run for FUZZ_SECONDS on its seed corpus.
fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOK_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure -j $(JOBS) \
	  --timeout $$(( $(FUZZ_SECONDS) * 4 + 120 ))

bench: build
	@set -e; for b in $(BUILD)/bench/*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

# The Debian package, as a distribution builds it: CMAKE_BUILD_TYPE=None with Debian's own build
# flags (dpkg-buildflags with every hardening feature, CPPFLAGS folded in as debhelper does),
# prefix /usr, no tests; CPack writes $(PACKAGE_BUILD)/vok_VERSION-1_ARCH.deb.
package: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
package: setup
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD)

# The checks CI runs on the sources: formatting, static analysis, the shell scripts and the web
# app's linters. Lint installs and builds nothing: it only configures, which writes what clang-tidy
# reads (compile_commands.json and the generated vok/config.h); the tools come from `make setup`.
CXX_SOURCES = $(shell git ls-files 'protocol/*.cpp' 'protocol/*.h')
# Every shell script (a first line "#!…sh") of the tree's tooling, CI and packaging, and the bench
# scripts (templates that CMake fills in). The PKGBUILD is bash that makepkg sources: makepkg reads its variables, sets
# srcdir and pkgdir, and runs each function with errexit, so a failed cd stops the build.
SHEBANG := \#!
SHELL_SCRIPTS = $(shell git ls-files scripts .ci packaging 'protocol/bench/*.sh.in' \
  | xargs awk 'FNR == 1 && /^$(SHEBANG).*sh/ { print FILENAME }')
lint: shellcheck
	@test -d gui/node_modules || { echo "lint: gui/node_modules is missing; run 'make setup' first" >&2; exit 1; }
	$(CONFIGURE) > /dev/null
	@echo "clang-format-14 --dry-run -Werror over $(words $(CXX_SOURCES)) C++ sources"
	@clang-format-14 --dry-run -Werror $(CXX_SOURCES)
	run-clang-tidy-14 -p $(BUILD) -j $(JOBS) -quiet '^$(CURDIR)/protocol/' > $(BUILD)/clang-tidy.log 2>&1 \
	  || { grep -E '(error|warning): ' $(BUILD)/clang-tidy.log | sort -u; exit 1; }
	npm --prefix gui run lint

shellcheck:
	shellcheck $(SHELL_SCRIPTS)
	shellcheck --shell=bash --exclude=SC2034,SC2154,SC2164 packaging/arch/PKGBUILD

# Rewrites the C++ sources in the project's style; the web app has `npm --prefix gui run format`.
format:
	clang-format-14 -i $(CXX_SOURCES)

# Lighthouse's accessibility and best-practices scores of both pages, offline in Chromium; fails
# when accessibility is below 100. Apart from `make test` since it takes about a minute.
.PHONY: lighthouse
lighthouse: build
	node gui/e2e/lighthouse.mjs $(BUILD)/tests/asset_server $(BUILD)/artifacts
