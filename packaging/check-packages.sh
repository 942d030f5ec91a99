#!/usr/bin/env bash
# CI's package stage, each step timed:
#   release   `make dist` twice into two folders gives the same bytes, the tarball holds the
#             sources and the lock file but not the Arch recipe, and the released PKGBUILD's
#             sha256sums are the tarball's
#   pacman    the package built as Arch builds it, from that release (arch/check-build.sh)
#   deb       `make package` in two checkouts in two folders gives the same .deb; lintian shows
#             no error
# Usage: check-packages.sh (as root). JOBS sets the builds' parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
work="$(mktemp -d /tmp/vok-packages.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "check-packages: FAIL: $*" >&2; exit 1; }
stage() { echo "check-packages: $1 passed in $((SECONDS - $2)) s"; }

start=$SECONDS
make --no-print-directory dist DIST_DIR="$work/dist-a" > /dev/null
sleep 1  # a second later: nothing may depend on the time of the run
make --no-print-directory dist DIST_DIR="$work/dist-b" > /dev/null
for f in SHA256SUMS PKGBUILD .SRCINFO "$(cd "$work/dist-a" && ls vok-*.tar.gz)"; do
  cmp "$work/dist-a/$f" "$work/dist-b/$f" || fail "make dist gave two different $f"
done
(cd "$work/dist-a" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS"
tarball="$(ls "$work"/dist-a/vok-*.tar.gz)"
sum="$(sha256sum "$tarball" | cut -d' ' -f1)"
grep -qx "sha256sums=('$sum')" "$work/dist-a/PKGBUILD" || fail "the released PKGBUILD's sha256sums are not the tarball's"
grep -qx "	sha256sums = $sum" "$work/dist-a/.SRCINFO" || fail "the released .SRCINFO's sha256sums are not the tarball's"
listing="$(tar -tzf "$tarball")"
prefix="$(basename "$tarball" .tar.gz)/"
for f in CMakeLists.txt gui/package-lock.json packaging/copyright scripts/setup; do
  grep -qx "$prefix$f" <<< "$listing" || fail "the tarball lacks $f"
done
if grep -q "^${prefix}packaging/arch/" <<< "$listing"; then fail "the tarball holds packaging/arch"; fi
if grep -q "/node_modules/" <<< "$listing"; then fail "the tarball holds node_modules"; fi
stage release "$start"

start=$SECONDS
JOBS="$jobs" bash packaging/arch/check-build.sh
stage pacman "$start"

# Two checkouts of the commit in two folders, each building its .deb inside itself, as a
# distribution builds a package in its unpacked source.
start=$SECONDS
commit="$(git rev-parse HEAD)"
for side in a b; do
  git clone -q --no-checkout . "$work/deb-$side" && git -C "$work/deb-$side" checkout -q "$commit"
  make --no-print-directory -C "$work/deb-$side" package JOBS="$jobs" > "$work/deb-$side.log" 2>&1 \
    || { tail -n 40 "$work/deb-$side.log"; fail "make package ($side)"; }
done
deb_a=("$work"/deb-a/build-package/vok_*.deb) deb_b=("$work"/deb-b/build-package/vok_*.deb)
cmp "${deb_a[0]}" "${deb_b[0]}" || fail "two make package runs gave different .debs"
lintian --tag-display-limit 0 "${deb_a[0]}" 2>&1 | grep -v 'root privileges' | tee "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi
stage deb "$start"
