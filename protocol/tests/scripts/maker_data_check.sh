#!/usr/bin/env bash
# The maker-data options of a fresh configure: good files are installed as they are; a private
# key given as pub.key stops the configure, and a pub.key with a line feed or a catalogue with a
# warning fails the build's check and the install, which then installs nothing.
# Usage: maker_data_check.sh SOURCE_DIR CMDMINT
set -euo pipefail
source="$1" cmdmint="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# contains FILE TEXT: TEXT in FILE with its lines joined (CMake wraps messages at spaces).
contains() { tr -s ' \n' '  ' < "$1" | grep -q -- "$2"; }

"$cmdmint" maker-key --no-passphrase "$work/key" 2> /dev/null > /dev/null
printf 'version: 1\nissues:\n  a: echo a\n' > "$work/operation.yml"

# configure KEY CATALOGUE: a fresh tree with the maker-data options and cmdmint as the checker.
configure() {
  rm -rf "$work/build"
  cmake -S "$source" -B "$work/build" -DVOK_BUILD_KEYDESK=OFF -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_BENCH=OFF \
    -DVOK_MAKER_DATA_CHECKER="$cmdmint" -DVOK_MAKER_KEY_FILE="$1" -DVOK_MAKER_CATALOGUE_FILE="$2" > "$work/configure.log" 2>&1
}
# install: the component alone into a fresh DESTDIR.
install_data() {
  rm -rf "$work/dest"
  DESTDIR="$work/dest" cmake --install "$work/build" --component maker-data > "$work/install.log" 2>&1
}

configure "$work/key/pub.key" "$work/operation.yml" || { cat "$work/configure.log"; fail "configure with good files"; }
cmake --build "$work/build" --target maker-data-check > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "check of good files"; }
install_data || { cat "$work/install.log"; fail "install of good files"; }
data_dir="$(sed -n 's/^VOK_DATA_DIR:PATH=//p' "$work/build/CMakeCache.txt")"
if ! cmp "$work/dest$data_dir/pub.key" "$work/key/pub.key" || ! cmp "$work/dest$data_dir/operation.yml" "$work/operation.yml"; then
  fail "maker data"
fi
[ "$(stat -c %a "$work/dest$data_dir/pub.key")" = 644 ] || fail "pub.key mode"

# The private key as pub.key: the configure stops with a plain reason.
if configure "$work/key/maker_private.pem" "$work/operation.yml"; then fail "a private key as pub.key was configured"; fi
contains "$work/configure.log" "is a private key, not a pub.key" || { cat "$work/configure.log"; fail "the private key's reason"; }

# Files that configure but fail cmdgate's readers: the build's check and the install both fail.
printf '%s\n' "$(cat "$work/key/pub.key")" > "$work/lf.key"
printf 'issues:\n  a: echo a\n  a: echo again\n' > "$work/doubled.yml"
printf 'issues:\n  a: ""\n' > "$work/empty.yml"
printf 'issues: {a: echo a\n' > "$work/broken.yml"
for files in "lf.key operation.yml|holds a line end" "key/pub.key doubled.yml|is named on lines 2 and 3" \
             "key/pub.key empty.yml|has an empty command" "key/pub.key broken.yml|operation.yml\|broken.yml"; do
  read -r key catalogue <<< "${files%%|*}"
  reason="${files#*|}"
  configure "$work/$key" "$work/$catalogue" || { cat "$work/configure.log"; fail "configure $key $catalogue"; }
  if cmake --build "$work/build" --target maker-data-check > "$work/build.log" 2>&1; then fail "the build passed $key $catalogue"; fi
  contains "$work/build.log" "$reason" || { cat "$work/build.log"; fail "the build's reason for $key $catalogue"; }
  if install_data; then fail "installed $key $catalogue"; fi
  contains "$work/install.log" "maker-data not installed: .*$reason" || { cat "$work/install.log"; fail "the install's reason for $key $catalogue"; }
  [ ! -e "$work/dest" ] || [ -z "$(find "$work/dest" -type f)" ] || fail "files installed for $key $catalogue"
done
echo "maker data checked"
