# The README's two commands are `make run` and `make test`; the rest are their helpers.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
PACKAGE_BUILD ?= build-package
DIST_DIR    ?= build-dist
FUZZ_SECONDS ?= 20
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=
# The LLVM version scripts/setup installs for this Debian release (fuzzers, clang-format, clang-tidy).
CLANG_VERSION ?= $(shell bash scripts/setup --clang-version)
# Warnings are errors for our own builds; a distribution build (the packages) leaves it off.
WERROR     ?= -DVOK_WERROR=ON

.PHONY: all setup configure build run test unit-asan fuzz bench package dist clean lint format shellcheck differential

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

# TEST_ARGS: more ctest arguments, such as -E to leave a test out where it cannot run.
TEST_ARGS ?=
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900 $(TEST_ARGS)

# The unit tests again, under AddressSanitizer and UBSan.
unit-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVOK_SANITIZE=ON -DVOK_BUILD_BENCH=OFF $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -L unit --output-on-failure -j $(JOBS) --timeout 900

# Every libFuzzer target, built with clang, each run for FUZZ_SECONDS on its seed corpus.
fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOK_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-$(CLANG_VERSION) -DCMAKE_CXX_COMPILER=clang++-$(CLANG_VERSION) $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure -j $(JOBS) \
	  --timeout $$(( $(FUZZ_SECONDS) * 4 + 120 ))

# The differential tests at length (their short versions run in `make test` and `make fuzz`): the
# URL parser against whatwg-url, the certificate check against OpenSSL's ECDSA, and the derivation
# arithmetic and decryption fuzzer against OpenSSL's BN and OAEP.
DIFF_SEED         ?= 1
DIFF_URL_INPUTS   ?= 1000000
DIFF_SIGNATURES   ?= 100000
DIFF_FUZZ_SECONDS ?= 300
differential: build
	node protocol/tests/differential/url_differential.mjs --peer $(BUILD)/tests/url_peer \
	  --wpt protocol/tests/data/wpt/urltestdata.json --count $(DIFF_URL_INPUTS) --seed $(DIFF_SEED)
	VOK_CERT_DIFFERENTIAL_COUNT=$(DIFF_SIGNATURES) VOK_CERT_DIFFERENTIAL_SEED=$(DIFF_SEED) \
	  $(BUILD)/tests/test_certificate_differential
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOK_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-$(CLANG_VERSION) -DCMAKE_CXX_COMPILER=clang++-$(CLANG_VERSION) $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_ct_arith
	mkdir -p $(FUZZ_BUILD)/fuzz/corpus/fuzz_ct_arith
	$(FUZZ_BUILD)/fuzz/fuzz_ct_arith -max_total_time=$(DIFF_FUZZ_SECONDS) -print_final_stats=1 \
	  $(FUZZ_BUILD)/fuzz/corpus/fuzz_ct_arith protocol/fuzz/corpus/fuzz_ct_arith

# Only the bench_* programs: build/bench also holds the programs the benches start (cmdgate's
# static and shared builds), which are no benches themselves.
bench: build
	@set -e; for b in $(BUILD)/bench/bench_*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

# The Debian package, as a distribution builds it, from a checkout or the unpacked release
# tarball (packaging/make-package.sh): $(PACKAGE_BUILD)/vok_VERSION-1~debNNu1_ARCH.deb. It installs
# only what building it needs (scripts/setup --package).
package:
	CMAKE_FLAGS="$(CMAKE_FLAGS)" bash packaging/make-package.sh $(PACKAGE_BUILD) $(JOBS)

# reprotest's variations over `make package` from the release tarball (packaging/reprotest.sh);
# the README lists which run here and what they found.
REPROTEST_DIR ?= build-reprotest
REPROTEST_VARY ?= +all,-user_group
.PHONY: reprotest
reprotest:
	bash packaging/reprotest.sh $(REPROTEST_DIR) $(JOBS) "$(REPROTEST_VARY)"

# The release from HEAD: $(DIST_DIR)/vok-VERSION.tar.gz, SHA256SUMS, and the released PKGBUILD
# (with the tarball's sha256sums) and its .SRCINFO; with RELEASE_KEY=FINGERPRINT (a key of the
# maker's gpg keyring) also SHA256SUMS.sig and the tarball's .sig, verified before it ends.
RELEASE_KEY ?=
dist:
	RELEASE_KEY="$(RELEASE_KEY)" bash packaging/dist.sh $(DIST_DIR)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD) $(DIST_DIR) $(REPROTEST_DIR)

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
	@echo "clang-format-$(CLANG_VERSION) --dry-run -Werror over $(words $(CXX_SOURCES)) C++ sources"
	@clang-format-$(CLANG_VERSION) --dry-run -Werror $(CXX_SOURCES)
	run-clang-tidy-$(CLANG_VERSION) -p $(BUILD) -j $(JOBS) -quiet '^$(CURDIR)/protocol/' > $(BUILD)/clang-tidy.log 2>&1 \
	  || { grep -E '(error|warning): ' $(BUILD)/clang-tidy.log | sort -u; exit 1; }
	npm --prefix gui run lint

shellcheck:
	shellcheck $(SHELL_SCRIPTS)
	shellcheck --shell=bash --exclude=SC2034,SC2154,SC2164 packaging/arch/PKGBUILD

# Rewrites the C++ sources in the project's style; the web app has `npm --prefix gui run format`.
format:
	clang-format-$(CLANG_VERSION) -i $(CXX_SOURCES)

# Lighthouse's accessibility and best-practices scores of both pages, offline in Chromium; fails
# when accessibility is below 100. Apart from `make test` since it takes about a minute.
.PHONY: lighthouse
lighthouse: build
	node gui/e2e/lighthouse.mjs $(BUILD)/tests/asset_server $(BUILD)/artifacts
