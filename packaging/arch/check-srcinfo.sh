#!/usr/bin/env bash
# Checks that the committed .SRCINFO is what makepkg makes of the PKGBUILD; with --print PKGBUILD
# it prints what makepkg makes of that PKGBUILD instead. makepkg refuses to run as root, so as
# root it runs as the user nobody, in a scratch folder that user can write.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pkgbuild="$here/PKGBUILD"
print=
if [ "${1:-}" = --print ]; then print=1 pkgbuild="${2:?usage: check-srcinfo.sh [--print PKGBUILD]}"; fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
install -m 644 "$pkgbuild" "$work/PKGBUILD"
install -d -m 777 "$work/out"
# makepkg looks for pacman before it starts; --printsrcinfo never calls it.
install -d -m 755 "$work/bin"
printf '#!/bin/sh\necho "pacman is not on this machine" >&2\nexit 1\n' > "$work/bin/pacman"
chmod 755 "$work/bin/pacman"
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(runuser -u nobody --); fi
"${as_user[@]}" env -C "$work" PATH="$work/bin:$PATH" HOME="$work/out" BUILDDIR="$work/out/build" PKGDEST="$work/out/pkg" \
  SRCDEST="$work/out/src" SRCPKGDEST="$work/out/srcpkg" makepkg --printsrcinfo > "$work/out/.SRCINFO"
if [ -n "$print" ]; then cat "$work/out/.SRCINFO"; exit 0; fi
if ! diff -u "$here/.SRCINFO" "$work/out/.SRCINFO"; then
  echo "packaging/arch/.SRCINFO is out of date: run makepkg --printsrcinfo > .SRCINFO next to the PKGBUILD" >&2
  exit 1
fi
echo "packaging/arch/.SRCINFO matches the PKGBUILD"
