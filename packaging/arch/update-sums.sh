#!/usr/bin/env bash
# Writes the sha256sums of a PKGBUILD's one source, the release tarball: the line
# sha256sums=(...) becomes the tarball's digest. `make dist` runs it on the released PKGBUILD.
# Usage: update-sums.sh PKGBUILD TARBALL
set -euo pipefail
pkgbuild="${1:?usage: update-sums.sh PKGBUILD TARBALL}" tarball="${2:?usage: update-sums.sh PKGBUILD TARBALL}"
sum="$(sha256sum "$tarball" | cut -d' ' -f1)"
[ "$(grep -c '^sha256sums=(' "$pkgbuild")" = 1 ] || { echo "update-sums.sh: $pkgbuild needs one sha256sums=( line" >&2; exit 1; }
sed -i "s/^sha256sums=(.*)\$/sha256sums=('$sum')/" "$pkgbuild"
grep -qx "sha256sums=('$sum')" "$pkgbuild" || { echo "update-sums.sh: sha256sums of $pkgbuild must fit on one line" >&2; exit 1; }
