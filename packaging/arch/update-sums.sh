#!/usr/bin/env bash
# Writes the sha256sums of a PKGBUILD's sources, the release tarball and its signature: the line
# sha256sums=(...) becomes the tarball's digest and SKIP for the signature (makepkg checks that
# with the key instead); with a FINGERPRINT, validpgpkeys=(...) names it. `make dist` runs it on
# the released PKGBUILD.
# Usage: update-sums.sh PKGBUILD TARBALL [FINGERPRINT]
set -euo pipefail
pkgbuild="${1:?usage: update-sums.sh PKGBUILD TARBALL}" tarball="${2:?usage: update-sums.sh PKGBUILD TARBALL}"
sum="$(sha256sum "$tarball" | cut -d' ' -f1)"
[ "$(grep -c '^sha256sums=(' "$pkgbuild")" = 1 ] || { echo "update-sums.sh: $pkgbuild needs one sha256sums=( line" >&2; exit 1; }
sed -i "s/^sha256sums=(.*)\$/sha256sums=('$sum' 'SKIP')/" "$pkgbuild"
grep -qx "sha256sums=('$sum' 'SKIP')" "$pkgbuild" || { echo "update-sums.sh: sha256sums of $pkgbuild must fit on one line" >&2; exit 1; }
if [ -n "${3:-}" ]; then
  [[ "$3" =~ ^[0-9A-F]{40}$ ]] || { echo "update-sums.sh: $3 is no full fingerprint" >&2; exit 1; }
  [ "$(grep -c '^validpgpkeys=(' "$pkgbuild")" = 1 ] || { echo "update-sums.sh: $pkgbuild needs one validpgpkeys=( line" >&2; exit 1; }
  sed -i "s/^validpgpkeys=(.*)\$/validpgpkeys=('$3')/" "$pkgbuild"
  grep -qx "validpgpkeys=('$3')" "$pkgbuild" || { echo "update-sums.sh: validpgpkeys of $pkgbuild must fit on one line" >&2; exit 1; }
fi
