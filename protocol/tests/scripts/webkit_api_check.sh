#!/usr/bin/env bash
# Checks that each PROGRAM uses one WebKitGTK API only: its own NEEDED entries name WebKit and
# JavaScriptCore of API, and everything it loads (ldd) comes from API as well, libsoup included
# (4.1 uses libsoup 3, 4.0 libsoup 2.4). A process with both libsoups aborts when it starts.
# Usage: webkit_api_check.sh API PROGRAM...
set -euo pipefail
api="$1"
shift
case "$api" in
  4.1) other=4.0 soup=libsoup-3.0 other_soup=libsoup-2.4 ;;
  4.0) other=4.1 soup=libsoup-2.4 other_soup=libsoup-3.0 ;;
  *) echo "FAIL: unknown WebKitGTK API $api" >&2; exit 1 ;;
esac
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for program in "$@"; do
  needed="$(LC_ALL=C readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
  [ -n "$needed" ] || { fail "$program: no NEEDED entries"; continue; }
  for lib in "libwebkit2gtk-$api.so" "libjavascriptcoregtk-$api.so"; do
    grep -q "^$lib\." <<<"$needed" || fail "$program: does not link $lib"
  done
  loaded="$(LC_ALL=C ldd "$program" | awk '{print $1}')"
  for lib in "libwebkit2gtk-$other.so" "libjavascriptcoregtk-$other.so" "$other_soup.so"; do
    if grep -q "^$lib\." <<<"$loaded"; then
      fail "$program: loads $lib next to WebKitGTK $api ($(grep "^$lib\." <<<"$loaded" | head -1))"
    fi
  done
  grep -q "^$soup\.so\." <<<"$loaded" || fail "$program: does not load $soup, which WebKitGTK $api uses"
  [ "$status" = 0 ] && echo "$program: WebKitGTK $api only"
done
exit "$status"
