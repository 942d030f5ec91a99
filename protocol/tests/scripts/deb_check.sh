#!/usr/bin/env bash
# Builds the Debian package from BUILD with CPack, extracts it and checks what it ships: the
# exact file list (no cmdmint, no maker data, nothing of the build folder), the licence in the
# copyright file (Debian Policy 12.5), the control fields (Depends, Static-Built-Using),
# desktop-file-validate and appstreamcli on the shipped files.
# Usage: deb_check.sh BUILD_DIR ICON_PATH
set -euo pipefail
build="$1" icon_path="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" > "$work/cpack.log" || { cat "$work/cpack.log"; fail cpack; }
debs=("$work"/out/*.deb)
[ "${#debs[@]}" = 1 ] || fail "expected one .deb, got ${debs[*]}"
deb="${debs[0]}"
[ "$(dpkg-deb -f "$deb" Package)" = vok ] || fail "package name"
[ -n "$(dpkg-deb -f "$deb" Depends)" ] || fail "no Depends (dpkg-shlibdeps)"
dpkg-deb -f "$deb" Depends | grep -q libssl3 || fail "Depends lacks libssl3"
# GTK only recommends the SVG loader, and keydesk cannot start without it (its window icon).
dpkg-deb -f "$deb" Depends | grep -Eq '(^|, )librsvg2-common(,|$| )' || fail "Depends lacks librsvg2-common"
# A static cmdgate names what it is built from (Debian Policy 7.8), and lintian is told why.
overrides=()
if readelf -d "$build/bin/cmdgate" | grep -q NEEDED; then
  [ -z "$(dpkg-deb -f "$deb" Static-Built-Using)" ] || fail "Static-Built-Using on a shared cmdgate"
else
  for source in bearssl glibc icu libsecp256k1 libyaml; do
    dpkg-deb -f "$deb" Static-Built-Using | grep -Eq "(^|, )$source \(= [^)]+\)" || fail "Static-Built-Using lacks $source"
  done
  overrides=(usr/share/lintian/overrides/vok)
fi

dpkg-deb -x "$deb" "$work/root"
diff -u <(printf '%s\n' \
  usr/bin/cmdgate usr/bin/cmdgate-notify usr/bin/keydesk \
  usr/share/applications/org.norvak.vok.desktop usr/share/applications/org.norvak.vok.cmdgate.desktop \
  usr/share/metainfo/org.norvak.vok.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/org.norvak.vok.svg "${icon_path#/}" \
  usr/share/man/man1/keydesk.1.gz usr/share/man/man1/cmdgate.1.gz usr/share/man/man1/cmdgate-notify.1.gz \
  usr/share/doc/vok/copyright usr/share/doc/vok/changelog.Debian.gz "${overrides[@]}" | LC_ALL=C sort) \
  <(cd "$work/root" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) || fail "file list"
if dpkg-deb -c "$deb" | grep -v ' root/root '; then fail "files not owned by root"; fi
if grep -rlF "$(cd "$build" && pwd -P)" "$work/root"; then fail "the build folder's path is in the package"; fi

grep -qx 'License: Apache-2.0' "$work/root/usr/share/doc/vok/copyright" || fail "copyright: no Apache-2.0 licence"
grep -q '/usr/share/common-licenses/Apache-2.0' "$work/root/usr/share/doc/vok/copyright" || fail "copyright: licence text"
desktop-file-validate "$work"/root/usr/share/applications/*.desktop || fail desktop-file-validate
appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.norvak.vok.metainfo.xml" || fail "appstreamcli validate"
echo "package $(basename "$deb") checked"
