#!/usr/bin/env bash
# `cmake --install BUILD --prefix /usr` with DESTDIR, checked with the desktop's own tools: the
# exact file list, desktop-file-validate, appstreamcli, mandoc, the licence and the icons; then
# the cmdmint component alone.
# Usage: install_tree_check.sh BUILD_DIR SOURCE_DIR ICON_PATH
set -euo pipefail
build="$1" source="$2" icon_path="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

listing() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }
expect_listing() {
  local tree="$1"; shift
  diff -u <(printf '%s\n' "$@" | LC_ALL=C sort) <(listing "$tree") || fail "unexpected files in $tree"
}

stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr > "$work/install.log"
expect_listing "$stage" \
  usr/bin/cmdgate usr/bin/cmdgate-notify usr/bin/keydesk \
  usr/share/applications/org.norvak.vok.desktop usr/share/applications/org.norvak.vok.cmdgate.desktop \
  usr/share/metainfo/org.norvak.vok.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/org.norvak.vok.svg "${icon_path#/}" \
  usr/share/man/man1/keydesk.1.gz usr/share/man/man1/cmdgate.1.gz usr/share/man/man1/cmdgate-notify.1.gz \
  usr/share/doc/vok/LICENSE usr/share/doc/vok/copyright

apps="$stage/usr/share/applications"
desktop-file-validate "$apps/org.norvak.vok.desktop" "$apps/org.norvak.vok.cmdgate.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$stage/usr/share/metainfo/org.norvak.vok.metainfo.xml" || fail "appstreamcli validate"
grep -qx '  <launchable type="desktop-id">org.norvak.vok.desktop</launchable>' \
  "$stage/usr/share/metainfo/org.norvak.vok.metainfo.xml" || fail "metainfo names no launchable org.norvak.vok.desktop"
grep -q '<image[^>]*>https://' "$stage/usr/share/metainfo/org.norvak.vok.metainfo.xml" || fail "no https screenshot"

entry() { sed -n "s/^$2=//p" "$apps/$1"; }
[ "$(entry org.norvak.vok.desktop Icon)" = org.norvak.vok ] || fail "keydesk entry: Icon"
[ -n "$(entry org.norvak.vok.desktop StartupWMClass)" ] || fail "keydesk entry: no StartupWMClass"
# desktop-file-validate accepts a handler that is never given the URL: check the field code.
handler=org.norvak.vok.cmdgate.desktop
[ "$(grep -c '^Exec=' "$apps/$handler")" = 1 ] || fail "handler: not one Exec line"
exec_words=($(entry $handler Exec))
[ "${exec_words[0]}" = cmdgate-notify ] || fail "handler: Exec runs ${exec_words[0]}"
[ "$(printf '%s\n' "${exec_words[@]}" | grep -cx '%u')" = 1 ] || fail "handler: Exec has no %u field of its own"
[ "$(entry $handler NoDisplay)" = true ] || fail "handler: NoDisplay"
[ "$(entry $handler MimeType)" = "x-scheme-handler/vok;" ] || fail "handler: MimeType"

for page in "$stage"/usr/share/man/man1/*.gz; do
  gzip -t "$page" || fail "$page is not gzip"
  mandoc -T lint -W warning "$page" || fail "mandoc -T lint $page"
done
notify_page="$stage/usr/share/man/man1/cmdgate-notify.1.gz"
if [ ! -f "$notify_page" ] || [ -L "$notify_page" ]; then fail "cmdgate-notify.1.gz is not a page of its own"; fi
cmp "$stage/usr/share/doc/vok/LICENSE" /usr/share/common-licenses/Apache-2.0 || fail "LICENSE is not Apache-2.0"
cmp "$stage/usr/share/icons/hicolor/scalable/apps/org.norvak.vok.svg" "$source/gui/public/vok.svg" || fail "hicolor icon"
cmp "$stage$icon_path" "$source/gui/public/vok.svg" || fail "window icon"
for program in "$stage"/usr/bin/*; do
  if readelf -d "$program" | grep -Eq 'RUNPATH|RPATH'; then fail "$program keeps a run path"; fi
done

# The maker's tool, only on request.
DESTDIR="$work/cmdmint" cmake --install "$build" --prefix /usr --component cmdmint > /dev/null
expect_listing "$work/cmdmint" usr/bin/cmdmint usr/share/man/man1/cmdmint.1.gz

# A maker's data package (the maker-data options) is the maker_data test's.
echo "install tree complete and valid"
