#!/usr/bin/env bash
# Checks that the committed .SRCINFO is what makepkg makes of the PKGBUILD. makepkg refuses to
# run as root, so as root it runs as the user nobody, in a scratch folder that user can write.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
install -m 644 "$here/PKGBUILD" "$work/PKGBUILD"
install -d -m 777 "$work/out"
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(runuser -u nobody --); fi
"${as_user[@]}" env -C "$work" HOME="$work/out" BUILDDIR="$work/out/build" PKGDEST="$work/out/pkg" \
  SRCDEST="$work/out/src" SRCPKGDEST="$work/out/srcpkg" makepkg --printsrcinfo > "$work/out/.SRCINFO"
if ! diff -u "$here/.SRCINFO" "$work/out/.SRCINFO"; then
  echo "packaging/arch/.SRCINFO is out of date: run makepkg --printsrcinfo > .SRCINFO next to the PKGBUILD" >&2
  exit 1
fi
echo "packaging/arch/.SRCINFO matches the PKGBUILD"
