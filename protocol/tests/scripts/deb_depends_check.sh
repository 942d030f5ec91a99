#!/usr/bin/env bash
# The .deb's Depends against what its programs load. Every shared library a program names
# (NEEDED) or may open by name (dlopen: a string that is a soname, such as ICU's libicuuc in
# cmdgate-notify or the NSS modules of the static cmdgate's C library) must come from a package
# in Depends; and every Depends entry must be such a package, or one the package depends on
# for a reason of its own (librsvg2-common: GTK's SVG loader for the window icon).
# Usage: deb_depends_check.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Depends entries that no program loads, each with its reason above.
extra=(librsvg2-common)

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" > "$work/cpack.log" || { cat "$work/cpack.log"; fail cpack; }
debs=("$work"/out/*.deb)
[ "${#debs[@]}" = 1 ] || fail "expected one .deb, got ${debs[*]}"
dpkg-deb -x "${debs[0]}" "$work/root"
# Package names only: alternatives split, versions and architectures dropped.
dpkg-deb -f "${debs[0]}" Depends | sed 's/[,|]/\n/g' | sed -e 's/(.*)//' -e 's/:.*//' -e 's/[[:space:]]//g' \
  | grep . | LC_ALL=C sort -u > "$work/depends"

# Where this machine's dynamic loader finds each soname.
ldconfig -p | sed -n 's/^[[:space:]]*\([^ ]*\) (\([^)]*\)) => \(.*\)$/\1 \2 \3/p' > "$work/ldcache"
: > "$work/loaded"
status=0
while read -r program; do
  name="${program#"$work/root/"}"
  {
    readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
    # A soname may follow other text with no NUL between (constant tables of string views).
    strings -n 6 "$program" | grep -oE 'lib[A-Za-z0-9_+-]+(\.[A-Za-z0-9_+-]+)*\.so\.[0-9]+$' || true
  } | LC_ALL=C sort -u > "$work/sonames"
  while read -r soname; do
    path="$(awk -v s="$soname" '$1 == s && $2 ~ /x86-64|libc6,x86-64/ { print $3; exit }' "$work/ldcache")"
    [ -n "$path" ] || path="$(awk -v s="$soname" '$1 == s { print $3; exit }' "$work/ldcache")"
    if [ -z "$path" ]; then echo "$name loads $soname, which this machine does not have" >&2; status=1; continue; fi
    owner="$(dpkg-query -S "$(realpath "$path")" 2>/dev/null || dpkg-query -S "$path" 2>/dev/null || true)"
    owner="$(head -n 1 <<< "$owner" | cut -d: -f1)"
    if [ -z "$owner" ]; then echo "$name loads $soname ($path), which no package owns" >&2; status=1; continue; fi
    echo "$owner" >> "$work/loaded"
    if grep -qx -- "$owner" "$work/depends"; then
      echo "$name: $soname ($owner)"
    else
      echo "$name loads $soname from $owner, which Depends lacks" >&2; status=1
    fi
  done < "$work/sonames"
done < <(find "$work/root" -type f -perm -u+x -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print | LC_ALL=C sort)
[ -s "$work/loaded" ] || fail "no program of the package loads anything"

while read -r package; do
  grep -qx -- "$package" "$work/loaded" && continue
  printf '%s\n' "${extra[@]}" | grep -qx -- "$package" && continue
  echo "Depends names $package, which no program loads" >&2; status=1
done < "$work/depends"
[ "$status" = 0 ] || fail "Depends and what the programs load differ"
echo "Depends of $(basename "${debs[0]}") match what its programs load"
