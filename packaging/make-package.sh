#!/usr/bin/env bash
# `make package`: the Debian package, as a distribution builds it, from a git checkout or from
# the unpacked release tarball. CMAKE_BUILD_TYPE=None with Debian's own build flags (dpkg-buildflags
# with every hardening feature, CPPFLAGS folded in as debhelper does), prefix /usr, no tests.
# Every time stamp in the .deb is SOURCE_DATE_EPOCH: the environment's when set, else the last
# commit's (a git checkout), else the newest file time of the tree (the tarball's entries carry
# the commit's time), so two builds of one source give the same bytes.
# The .deb appears in BUILD_DIR only when every step passed: CPack writes into a folder of its
# own, and the file is moved into place last.
# Usage: make-package.sh BUILD_DIR JOBS (CMAKE_FLAGS from the environment, split on spaces)
set -euo pipefail
build="${1:?usage: make-package.sh BUILD_DIR JOBS}" jobs="${2:?usage: make-package.sh BUILD_DIR JOBS}"
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
fail() { echo "make package: $*" >&2; exit 1; }

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ -e "$top/.git" ]; then
    SOURCE_DATE_EPOCH="$(git -C "$top" log -1 --format=%ct)"
  else
    # The sources only: no build folder, no web build output, no npm packages (all made later).
    SOURCE_DATE_EPOCH="$(find "$top" \( -path "$top/build" -o -path "$top/build-*" -o -path "$top/gui/build" \
      -o -name node_modules \) -prune -o -type f -printf '%Ts\n' | sort -n | tail -n 1)"
  fi
fi
[[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || fail "no time for the package's files (SOURCE_DATE_EPOCH='$SOURCE_DATE_EPOCH')"
export SOURCE_DATE_EPOCH
export DEB_BUILD_MAINT_OPTIONS=hardening=+all

bash scripts/setup --package
rm -f "$build"/vok_*.deb
read -r -a flags <<< "${CMAKE_FLAGS:-}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_BENCH=OFF "${flags[@]}"
cmake --build "$build" -j "$jobs"
out="$build/cpack-out"
rm -rf "$out"
# CPack copies its .deb here before a failing post-build step ends it; that one goes too.
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out")
debs=("$out"/vok_*.deb)
if [ "${#debs[@]}" != 1 ] || [ ! -f "${debs[0]}" ]; then fail "CPack wrote no single .deb in $out"; fi
mv "${debs[0]}" "$build/"
echo "make package: $build/$(basename "${debs[0]}")"
