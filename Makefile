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

.PHONY: all setup configure build run test unit-asan fuzz bench package dist clean lint differential

all: build

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/bin/keydesk

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900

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
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_ct_arith
	mkdir -p $(FUZZ_BUILD)/fuzz/corpus/fuzz_ct_arith
	$(FUZZ_BUILD)/fuzz/fuzz_ct_arith -max_total_time=$(DIFF_FUZZ_SECONDS) -print_final_stats=1 \
	  $(FUZZ_BUILD)/fuzz/corpus/fuzz_ct_arith protocol/fuzz/corpus/fuzz_ct_arith

bench: build
	@set -e; for b in $(BUILD)/bench/*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

# The Debian package, as a distribution builds it: CMAKE_BUILD_TYPE=None with Debian's own build
# flags (dpkg-buildflags with every hardening feature, CPPFLAGS folded in as debhelper does),
# prefix /usr, no tests; CPack writes $(PACKAGE_BUILD)/vok_VERSION-1_ARCH.deb.
package: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
# Two builds of one commit give the same .deb: every time stamp in it is the last commit's.
package: export SOURCE_DATE_EPOCH = $(shell git log -1 --format=%ct)
package: setup
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB

# The release from HEAD: $(DIST_DIR)/vok-VERSION.tar.gz, SHA256SUMS, and the released PKGBUILD
# (with the tarball's sha256sums) and its .SRCINFO.
dist:
	bash packaging/dist.sh $(DIST_DIR)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD) $(DIST_DIR)

# The checks CI runs on the sources: formatting, static analysis, and the web app's linters.
CXX_SOURCES = $(shell git ls-files 'protocol/*.cpp' 'protocol/*.h')
# clang-tidy reads the build's compile_commands.json and its generated headers: run after `make build`.
lint: build
	clang-format-$(CLANG_VERSION) --dry-run -Werror $(CXX_SOURCES)
	run-clang-tidy-$(CLANG_VERSION) -p $(BUILD) -j $(JOBS) -quiet '^$(CURDIR)/protocol/' > $(BUILD)/clang-tidy.log 2>&1 \
	  || { grep -E '(error|warning): ' $(BUILD)/clang-tidy.log | sort -u; exit 1; }
	npm --prefix gui run lint

# Lighthouse's accessibility and best-practices scores of both pages, offline in Chromium; fails
# when accessibility is below 100. Apart from `make test` since it takes about a minute.
.PHONY: lighthouse
lighthouse: build
	node gui/e2e/lighthouse.mjs $(BUILD)/tests/asset_server $(BUILD)/artifacts
