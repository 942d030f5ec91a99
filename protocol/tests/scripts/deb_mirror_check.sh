#!/usr/bin/env bash
# .ci/debian-mirror against a table of apt source folders: the one-line and deb822 forms, options,
# several URIs and suites, disabled entries, files apt does not read, and sources without a
# Debian archive, which must fail with the message that says so.
# Usage: deb_mirror_check.sh SOURCE_DIR
set -euo pipefail
script="$1/.ci/debian-mirror"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC1091  # the system's own file
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
status=0

# case NAME EXPECTED: runs the script over $work/NAME (EXPECTED "-" means it must fail).
check() {
  local name="$1" expected="$2" got rc=0
  got="$(APT_SOURCES_DIR="$work/$name" bash "$script" 2> "$work/$name.err")" || rc=$?
  if [ "$expected" = - ]; then
    if [ "$rc" = 0 ]; then echo "FAIL: $name: expected a failure, got $got" >&2; status=1
    elif ! grep -q 'name no Debian archive' "$work/$name.err"; then echo "FAIL: $name: unclear message: $(cat "$work/$name.err")" >&2; status=1
    else echo "$name: fails as it should"; fi
  elif [ "$rc" != 0 ] || [ "$got" != "$expected" ]; then
    echo "FAIL: $name: expected $expected, got '$got' (status $rc): $(cat "$work/$name.err")" >&2; status=1
  else
    echo "$name: $got"
  fi
}
sources() {  # sources NAME FILE: the file's text from standard input
  mkdir -p "$work/$1/sources.list.d"
  cat > "$work/$1/$2"
}

sources one-line sources.list <<LIST
# a comment line
deb-src http://src.invalid/debian $codename main
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://one.invalid/debian/ $codename main contrib
LIST
check one-line http://one.invalid/debian

sources deb822 sources.list.d/debian.sources <<LIST
Types: deb-src
URIs: http://src.invalid/debian
Suites: $codename

Types: deb deb-src
URIs: http://first.invalid/debian http://second.invalid/debian
Suites: $codename-security $codename
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
check deb822 http://first.invalid/debian

# A disabled paragraph and a third-party suite come before the archive of this release.
sources preferred sources.list.d/a.sources <<LIST
Enabled: no
Types: deb
URIs: http://disabled.invalid/debian
Suites: $codename

Types: deb
URIs: http://vendor.invalid/repo
Suites: nodistro
LIST
sources preferred sources.list.d/b.list <<LIST
deb http://archive.invalid/debian $codename-updates main
deb http://archive.invalid/debian $codename main
LIST
check preferred http://archive.invalid/debian

# Only security updates, and files apt does not read.
sources none sources.list <<LIST
deb http://security.invalid/debian-security $codename-security main
LIST
sources none sources.list.d/debian.sources.disabled-by-admin <<LIST
Types: deb
URIs: http://hidden.invalid/debian
Suites: $codename
LIST
sources none sources.list.d/old.list.save <<LIST
deb http://hidden.invalid/debian $codename main
LIST
check none -

mkdir -p "$work/empty"
check empty -
[ "$status" = 0 ] || exit 1
