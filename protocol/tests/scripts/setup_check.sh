#!/usr/bin/env bash
# scripts/setup, run as it is, from the package manager states it must take in its stride. The
# real dpkg-query reads a copy of dpkg's database (DPKG_ADMINDIR) in which one package of the
# list is in the state under test; apt-get and npm are stand-ins that record their calls.
#   1. dpkg states: a package whose triggers are still to run (triggers-pending, triggers-awaited)
#      or that is held counts as installed; a half-configured, unpacked or removed one does not.
#   2. dpkg's lock held by another program for a few seconds: setup waits for it, and the real
#      apt-get install (of a package that is there, with --no-upgrade, so nothing changes) passes.
#      That apt-get reads a dpkg folder of the test's own (Dir::State::status), so the lock it
#      waits for is the test's, never the host's: the check passes while another apt runs.
#   3. the package lists' lock held during apt-get update: setup tries again until it is free.
# Needs root, for dpkg's own lock and apt-get install; exits 77 (skipped) otherwise.
#   setup_check.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root"
  exit 77
fi

work="$(mktemp -d)"
holder=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
passes=0 failures=0
pass() {
  echo "ok: $*"
  passes=$((passes + 1))
}
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# One package of setup's list, installed on every machine setup has run on.
subject=cmake

mkdir "$work/bin"
cat >"$work/bin/npm" <<'EOF'
#!/bin/sh
echo "npm $*" >>"$VOK_CALLS"
EOF
# VOK_APT=record only records; "real" hands install to the real apt-get; "lists-locked" fails the
# first update as apt-get does while another apt holds the package lists' lock.
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $*" >>"$VOK_CALLS"
case "$VOK_APT:$*" in
  real:*install*)
    unset DPKG_ADMINDIR
    exec /usr/bin/apt-get -o Dir::State::status="$VOK_APT_ADMIN/status" \
      -o Dir::Cache::Archives="$VOK_APT_ADMIN/archives" "$@" --no-upgrade ;;
  lists-locked:*update*)
    if [ ! -e "$VOK_CALLS.locked" ]; then
      : >"$VOK_CALLS.locked"
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2
      exit 100
    fi ;;
esac
exit 0
EOF
chmod +x "$work/bin/npm" "$work/bin/apt-get"

# A copy of dpkg's database with $subject in STATUS; a trigger state gets the field dpkg requires.
admin_dir() {
  local dir extra=""
  dir="$(mktemp -d "$work/dpkg.XXXXXX")"
  mkdir "$dir/info" "$dir/updates"
  case "$1" in
    *triggers-pending) extra="Triggers-Pending: ldconfig" ;;
    *triggers-awaited) extra="Triggers-Awaited: libc-bin" ;;
  esac
  awk -v pkg="$subject" -v status="$1" -v extra="$extra" '
    /^Package: / { mine = ($2 == pkg) }
    mine && /^Status: / { print "Status: " status; if (extra != "") print extra; next }
    { print }' /var/lib/dpkg/status >"$dir/status"
  [ "$(DPKG_ADMINDIR="$dir" dpkg-query -W -f='${Status}' "$subject")" = "$1" ] || {
    echo "cannot set up the state $1" >&2
    exit 1
  }
  echo "$dir"
}

# run_setup NAME ADMIN_DIR APT_MODE: setup's output in $work/NAME.out, its calls in NAME.calls.
run_setup() {
  : >"$work/$1.calls"
  set +e
  VOK_CALLS="$work/$1.calls" VOK_APT="$3" VOK_APT_ADMIN="${apt_admin:-}" DPKG_ADMINDIR="$2" PATH="$work/bin:$PATH" \
    bash "$source_dir/scripts/setup" >"$work/$1.out" 2>&1 </dev/null
  status=$?
  set -e
}

# Whether setup's heading names $subject among the packages it installs.
installs_subject() { grep -E "^Installing [0-9]+ Debian packages: " "$work/$1.out" | grep -qw -- "$subject"; }

# 1. States.
while read -r expected state; do
  name="state-${state// /-}"
  run_setup "$name" "$(admin_dir "$state")" record
  [ "$status" -eq 0 ] || fail "$state: setup exited with $status: $(cat "$work/$name.out")"
  if [ "$expected" = installed ] && installs_subject "$name"; then
    fail "$state: setup installs $subject again"
  elif [ "$expected" = missing ] && ! { installs_subject "$name" && grep -qw -- "$subject" "$work/$name.calls"; }; then
    fail "$state: setup does not install $subject: $(cat "$work/$name.out")"
  else
    pass "$state counts as $expected"
  fi
done <<'EOF'
installed install ok installed
installed install ok triggers-pending
installed install ok triggers-awaited
installed hold ok installed
missing install ok half-configured
missing install ok unpacked
missing deinstall ok config-files
EOF

# 2. dpkg's lock held for a few seconds by another program, with fcntl as dpkg and apt take it: the
# lock of the dpkg folder that the real apt-get reads here, a copy in which $subject is installed.
apt_admin="$(admin_dir "install ok installed")"
mkdir -p "$apt_admin/archives/partial"
hold_seconds=4
python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[3] + "/lock-frontend", os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
open(sys.argv[1], "w").close()
time.sleep(float(sys.argv[2]))' "$work/held" "$hold_seconds" "$apt_admin" &
holder=$!
for _ in $(seq 100); do [ -e "$work/held" ] && break; sleep 0.05; done
[ -e "$work/held" ] || fail "could not take dpkg's lock"
started="$EPOCHREALTIME"
run_setup lock "$(admin_dir "install ok half-configured")" real
waited="$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
wait "$holder" || true
holder=""
if [ "$status" -ne 0 ]; then
  fail "lock held: setup exited with $status: $(cat "$work/lock.out")"
elif ! installs_subject lock; then
  fail "lock held: setup did not try to install $subject: $(cat "$work/lock.out")"
elif awk -v w="$waited" -v h="$hold_seconds" 'BEGIN { exit !(w < h - 1) }'; then
  fail "lock held: setup ended after ${waited}s, before the lock was free"
else
  pass "setup waited ${waited}s for dpkg's lock, then installed"
fi

# 3. The package lists' lock held at the first apt-get update.
run_setup lists "$(admin_dir "install ok half-configured")" lists-locked
updates="$(grep -c ' update' "$work/lists.calls" || true)"
if [ "$status" -ne 0 ] || [ "$updates" -ne 2 ]; then
  fail "lists locked: status $status, $updates updates: $(cat "$work/lists.out")"
else
  pass "setup tried apt-get update again while the lists were locked"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
