#!/usr/bin/env bash
# `make reprotest`: reprotest builds the .deb twice from the unpacked release tarball (no git),
# the second time with the variations that run on this machine, and compares the .debs; it
# prints diffoscope's report when they differ. The control build and the varied one each run
# `make package` in a copy of the tree that reprotest makes.
# Variations: reprotest's own (environment, build path, kernel, ASLR, CPU count, time through
# faketime, file order through disorderfs, host and domain name, home, locales, exec path,
# time zone, umask), without user_group, which needs a second build user set up.
# Usage: reprotest.sh OUT_DIR JOBS [VARIATIONS]
set -euo pipefail
out="${1:?usage: reprotest.sh OUT_DIR JOBS [VARIATIONS]}" jobs="${2:?usage: reprotest.sh OUT_DIR JOBS [VARIATIONS]}"
vary="${3:-+all,-user_group}"
top="$(cd "$(dirname "$0")/.." && pwd)"
rm -rf "$out"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
RELEASE_KEY='' bash "$top/packaging/dist.sh" "$out/dist" > /dev/null
tarball="$(ls "$out"/dist/vok-*.tar.gz)"
tar -C "$out" -xzf "$tarball"
src="$out/$(basename "$tarball" .tar.gz)"
start=$SECONDS
reprotest --vary="$vary" --store-dir "$out/store" --min-cpus "$jobs" \
  -s "$src" "make package JOBS=$jobs" 'build-package/vok_*.deb'
echo "reprotest: the same .deb under $vary, in $((SECONDS - start)) s"
