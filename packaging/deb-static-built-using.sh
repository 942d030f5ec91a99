#!/usr/bin/env bash
# Adds the Static-Built-Using field (Debian Policy 7.8) to a .deb whose cmdgate is a static PIE:
# the source package and version of every static archive its link map names, from dpkg's
# database. The .deb is rebuilt with dpkg-deb, which takes its time stamps from SOURCE_DATE_EPOCH
# as CPack does, so the result stays reproducible, and with folder modes that do not depend on the
# builder's umask.
# Usage: deb-static-built-using.sh DEB LINK_MAP
set -euo pipefail
deb="${1:?usage: deb-static-built-using.sh DEB LINK_MAP}" map="${2:?usage: deb-static-built-using.sh DEB LINK_MAP}"
[ -f "$map" ] || { echo "deb-static-built-using: no link map $map" >&2; exit 1; }
fields=()
while read -r archive; do
  owner="$(dpkg-query -S "$(realpath "$archive")" 2>/dev/null | head -n 1 | cut -d: -f1)" \
    || owner="$(dpkg-query -S "$archive" | head -n 1 | cut -d: -f1)"
  [ -n "$owner" ] || { echo "deb-static-built-using: no package owns $archive" >&2; exit 1; }
  fields+=("$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$owner")")
done < <(sed -n 's|^\(/[^(]*\.a\)(.*|\1|p' "$map" | LC_ALL=C sort -u)
[ "${#fields[@]}" -gt 0 ] || { echo "deb-static-built-using: $map names no archive" >&2; exit 1; }
value="$(printf '%s\n' "${fields[@]}" | LC_ALL=C sort -u | paste -sd, - | sed 's/,/, /g')"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$deb" "$work/root"
# dpkg-deb -R makes its folders with the builder's umask: every folder is 0755 and no file is
# group- or world-writable in the rebuilt package, whatever that umask.
find "$work/root" -type d -exec chmod 0755 {} +
chmod -R go-w "$work/root"
sed -i -e '/^Static-Built-Using:/d' -e '/^$/d' "$work/root/DEBIAN/control"
echo "Static-Built-Using: $value" >> "$work/root/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/root" "$work/new.deb" > /dev/null
mv "$work/new.deb" "$deb"
echo "Static-Built-Using: $value"
