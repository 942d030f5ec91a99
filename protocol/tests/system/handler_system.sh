#!/usr/bin/env bash
# The desktop handler on the real parts, as a user meets it: Debian's konsole on a virtual
# display (Xvfb), pkexec asking polkitd on a system bus of the test's own, Debian's pacman on a
# pacman.conf whose root and database are test folders, installing from a local repository made
# here with makepkg and repo-add, and dunst showing the notifications. Everything runs in private
# mount and network namespaces: the users, /etc/pacman.conf, the polkit rules and /run/dbus seen
# here are the test's own. The handler runs as ordinary users (pkexec asks polkit nothing when
# its caller is root): "vokyes" whom polkit allows, "vokno" whom it refuses, "vokwait" whom it
# asks for a password that nobody types.
#   handler_system.sh HANDLER E2E_DATA_DIR CMDMINT ARTIFACTS
# HANDLER is a build of cmdgate-notify that reads its maker key and catalogue from E2E_DATA_DIR.
# Needs root; exits 77 (skipped) without it or without one of the programs. Prints one line per
# check and "N passed, N failed" at the end.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
for program in unshare setpriv konsole pkexec /usr/lib/polkit-1/polkitd dbus-daemon dbus-monitor Xvfb dunst dunstctl \
  pacman makepkg repo-add import xdotool openssl /usr/bin/python3; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "skipped: $program is not installed"
    exit 77
  fi
done

if [ -z "${VOK_SYSTEM_INSIDE:-}" ]; then
  export VOK_SYSTEM_INSIDE=1
  exec unshare --mount --net --fork --propagation private -- "$0" "$@"
fi

handler="$(realpath "$1")" data_dir="$2" cmdmint="$(realpath "$3")" artifacts="$4"
mkdir -p "$artifacts" "$data_dir"
artifacts="$(realpath "$artifacts")"

work="$(mktemp -d /tmp/vok-system.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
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
check() { # check WHAT EXPECTED ACTUAL: ACTUAL contains EXPECTED
  if [[ "$3" == *"$2"* ]]; then pass "$1"; else fail "$1: expected \"$2\", got \"$3\""; fi
}

ip link set lo up

# --- users of this namespace only -------------------------------------------------------------
for f in passwd group shadow; do cp "/etc/$f" "$work/$f"; done
uid=43210
for user in vokyes vokno vokwait; do
  echo "$user:x:$uid:$uid::$work/home-$user:/bin/sh" >>"$work/passwd"
  echo "$user:x:$uid:" >>"$work/group"
  echo "$user:!:19000:0:99999:7:::" >>"$work/shadow"
  mkdir -p "$work/home-$user" "$work/run-$user"
  chmod 700 "$work/run-$user"
  uid=$((uid + 1))
done
for f in passwd group shadow; do mount --bind "$work/$f" "/etc/$f"; done
for user in vokyes vokno vokwait; do chown -R "$user:$user" "$work/home-$user" "$work/run-$user"; done
as_user() { # as_user USER COMMAND...: the user's own ids and groups, nothing of ours kept
  local user="$1"
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
}

# --- the system bus and polkit ----------------------------------------------------------------
mount -t tmpfs tmpfs /run/dbus 2>/dev/null || { mkdir -p /run/dbus && mount -t tmpfs tmpfs /run/dbus; }
mount -t tmpfs tmpfs /etc/polkit-1/rules.d
cat >/etc/polkit-1/rules.d/10-vok-system-test.rules <<'EOF'
polkit.addRule(function(action, subject) {
    if (action.id != "org.freedesktop.policykit.exec") return polkit.Result.NOT_HANDLED;
    if (subject.user == "vokyes") return polkit.Result.YES;
    if (subject.user == "vokno") return polkit.Result.NO;
    if (subject.user == "vokwait") return polkit.Result.AUTH_ADMIN;
    return polkit.Result.NOT_HANDLED;
});
EOF
dbus-daemon --system --nofork >"$work/system-bus.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
/usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
pids+=($!)
has_polkit() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 100); do has_polkit && break; sleep 0.1; done
has_polkit || {
  echo "polkitd did not come up: $(cat "$work/polkitd.log")"
  exit 1
}

# --- pacman on test folders, a local repository of one small package ---------------------------
pm="$work/pacman"
mkdir -p "$pm/root" "$pm/db/local" "$pm/db/sync" "$pm/cache" "$pm/gnupg" "$pm/hooks" "$pm/repo" "$pm/build"
cat >"$pm/pacman.conf" <<EOF
[options]
RootDir = $pm/root
DBPath = $pm/db/
CacheDir = $pm/cache/
LogFile = $pm/pacman.log
GPGDir = $pm/gnupg/
HookDir = $pm/hooks/
Architecture = auto
SigLevel = Never
LocalFileSigLevel = Never

[voktest]
SigLevel = Never
Server = file://$pm/repo
EOF
touch /etc/pacman.conf
mount --bind "$pm/pacman.conf" /etc/pacman.conf
chown vokyes:vokyes "$pm/build"
make_package() { # make_package RELEASE: vokhello-1-RELEASE into the repository
  mkdir -p "$pm/build/$1"
  cat >"$pm/build/$1/PKGBUILD" <<EOF
pkgname=vokhello
pkgver=1
pkgrel=$1
pkgdesc="A greeting for the handler's system test"
arch=(any)
license=(MIT)
package() {
  mkdir -p "\$pkgdir/usr/share/vokhello"
  echo "hello, release $1" >"\$pkgdir/usr/share/vokhello/greeting"
}
EOF
  chown -R vokyes:vokyes "$pm/build/$1"
  (cd "$pm/build/$1" && as_user vokyes env -i PATH=/usr/bin:/bin HOME="$work/home-vokyes" \
    PKGDEST="$pm/build/$1" makepkg --nodeps --noconfirm >"$pm/build/makepkg-$1.log" 2>&1) || {
    echo "makepkg failed: $(tail -5 "$pm/build/makepkg-$1.log")"
    exit 1
  }
  cp "$pm/build/$1/vokhello-1-$1-any.pkg.tar."* "$pm/repo/"
  repo-add -q "$pm/repo/voktest.db.tar.gz" "$pm/repo/vokhello-1-$1-any.pkg.tar."* >/dev/null
}
make_package 1
pacman -Sy >"$work/pacman-sync.log" 2>&1 || {
  echo "pacman -Sy failed: $(cat "$work/pacman-sync.log")"
  exit 1
}

# --- the desktop: display, session bus open to every test user, dunst ---------------------------
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
Xvfb :0 -ac -nolisten tcp -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S /tmp/.X11-unix/X0 ] && break; sleep 0.1; done
export DISPLAY=:0
mkdir -p "$work/session"
cat >"$work/session/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/session/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/session/bus.conf" --nofork >"$work/session.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/session/bus" ] && break; sleep 0.1; done
chmod 777 "$work/session/bus"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/session/bus"
# Each urgency its own timeout (never reached here): dunst 1.9's history tells the timeout, not
# the urgency.
cat >"$work/dunstrc" <<'EOF'
[global]
    font = DejaVu Sans 11
    width = 460
    origin = top-right
    offset = 10x10
    format = "<b>%s</b>\n%b"
[urgency_low]
    timeout = 3001
[urgency_normal]
    timeout = 3002
[urgency_critical]
    timeout = 3003
EOF
dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do dunstctl is-paused >/dev/null 2>&1 && break; sleep 0.1; done
dbus-monitor --address "$DBUS_SESSION_BUS_ADDRESS" "interface='org.freedesktop.Notifications',member='Notify'" \
  >"$work/notify-calls.log" 2>&1 &
pids+=($!)

# --- keys, the catalogue, the links ------------------------------------------------------------
mkdir -p "$work/data"
mount --bind "$work/data" "$data_dir"
"$cmdmint" maker-key --no-passphrase "$work/maker" >/dev/null
cp "$work/maker/pub.key" "$data_dir/pub.key"
cat >"$data_dir/operation.yml" <<'EOF'
version: 1
issues:
  cache: sleep 2; echo cleaned the cache
  disk: echo checking the disk; echo "the disk /dev/vokz is not there" >&2; exit 3
EOF
chmod -R a+rX "$work/data" "$work/maker"
for user in vokyes vokno vokwait; do
  home="$work/home-$user"
  mkdir -p "$home/.vok"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$home/.vok/user_private.pem" 2>/dev/null
  openssl pkey -in "$home/.vok/user_private.pem" -pubout -out "$home/.vok/user_public.pem"
  chmod 600 "$home/.vok/user_private.pem"
  chown -R "$user:$user" "$home/.vok"
done
mint() { # mint USER PLAIN
  "$cmdmint" request --maker-key "$work/maker/maker_private.pem" --user-key "$work/home-$1/.vok/user_public.pem" "$2" |
    head -n 1
}

# A PATH with what the handler needs but no konsole.
mkdir -p "$work/no-terminal"
for p in sh pacman pkexec; do ln -s "$(command -v "$p")" "$work/no-terminal/$p"; done

run_handler() { # run_handler USER PATH URL [DISPLAY]: in the background; its pid in $handler_pid
  local user="$1" path="$2" url="$3" display="${4-:0}"
  as_user "$user" env -i HOME="$work/home-$user" PATH="$path" DISPLAY="$display" LANG=C.UTF-8 \
    DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" XDG_RUNTIME_DIR="$work/run-$user" \
    XDG_STATE_HOME="$work/home-$user/state" "$handler" "$url" >"$work/handler.out" 2>"$work/handler.err" &
  handler_pid=$!
}
wait_handler() { # wait_handler SECONDS: 0 when the handler ended in time
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    if ! kill -0 "$handler_pid" 2>/dev/null; then
      wait "$handler_pid" || true
      return 0
    fi
    sleep 0.1
  done
  return 1
}
konsole_windows() { xdotool search --onlyvisible --class konsole 2>/dev/null || true; }
close_terminals() { # closes every konsole window of this display, by its process
  local w p
  for w in $(xdotool search --class konsole 2>/dev/null || true); do
    p="$(xdotool getwindowpid "$w" 2>/dev/null || true)"
    if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; fi
  done
  sleep 0.5
}
shot() { import -window root -display :0 "$artifacts/system-$1.png" 2>/dev/null || true; }
# The newest notification: "SUMMARY|BODY|URGENCY", once closed into dunst's history.
last_notice() {
  dunstctl close-all
  sleep 0.3
  dunstctl history | /usr/bin/python3 -c '
import json, sys
entries = json.load(sys.stdin)["data"][0]
if not entries:
    print("none||")
    sys.exit()
n = max(entries, key=lambda e: e["id"]["data"])
urgency = {3001: "LOW", 3002: "NORMAL", 3003: "CRITICAL"}.get(n["timeout"]["data"] // 1000000, "?")
print(n["summary"]["data"] + "|" + n["body"]["data"].replace("\n", " / ") + "|" + urgency)'
}
history_of() { # history_of USER: the handler's --history
  as_user "$1" env -i HOME="$work/home-$1" XDG_STATE_HOME="$work/home-$1/state" PATH=/usr/bin:/bin \
    "$handler" --history 2>&1 || true
}
notify_calls() { grep -c 'member=Notify' "$work/notify-calls.log" || true; }

# One case: opens URL as USER with PATH, waits for the handler, shows the held terminal and the
# notification, and checks the summary, a part of the body and the urgency.
case_run() { # case_run NAME USER PATH URL SUMMARY BODY_PART URGENCY [DISPLAY]
  local name="$1" user="$2" path="$3" url="$4" notice
  dunstctl history-clear >/dev/null 2>&1 || true
  local calls_before
  calls_before="$(notify_calls)"
  run_handler "$user" "$path" "$url" "${8-:0}"
  if ! wait_handler 60; then
    fail "$name: the handler did not end within 60 s"
    shot "$name-stuck"
    close_terminals
    kill "$handler_pid" 2>/dev/null || true
    wait_handler 5 || true
  fi
  sleep 1.5 # the held window draws its last line, dunst its notification
  shot "$name"
  notice="$(last_notice)"
  check "$name: summary" "$5" "${notice%%|*}"
  local rest="${notice#*|}"
  check "$name: body" "$6" "${rest%|*}"
  check "$name: urgency" "$7" "${notice##*|}"
  case_calls=$(($(notify_calls) - calls_before))
  close_terminals
}
installed() { pacman -Q vokhello 2>/dev/null || echo "not installed"; }

# 1. install: asked first, then told; pacman -Q shows the package; the window stays open.
url="$(mint vokyes 'vok://pacman/i?apps=vokhello')"
dunstctl history-clear >/dev/null 2>&1 || true
before="$(notify_calls)"
run_handler vokyes /usr/bin:/bin "$url"
if wait_handler 60; then
  sleep 1.5
  shot install-held-terminal
  held="$(konsole_windows | wc -l)"
  if [ "$held" -ge 1 ]; then pass "install: the terminal stays open after pacman"; else fail "install: no terminal left open"; fi
else
  fail "install: the handler did not end within 60 s"
  close_terminals
fi
notice="$(last_notice)"
check "install: summary" "Packages installed" "${notice%%|*}"
check "install: body" "vokhello" "$notice"
check "install: urgency" "NORMAL" "${notice##*|}"
check "install: pacman -Q" "vokhello 1-1" "$(installed)"
calls=$(($(notify_calls) - before))
if [ "$calls" -eq 2 ]; then pass "install: asked, then told (2 notifications)"; else fail "install: $calls notifications, not 2"; fi
check "install: the question came first" "The maker asks to install packages" \
  "$(grep -A 6 'member=Notify' "$work/notify-calls.log" | grep -m 1 'asks' || true)"
replaces="$(grep -A 3 'member=Notify' "$work/notify-calls.log" | grep -o 'uint32 [0-9]*' | tr '\n' ' ')"
if [[ "$replaces" =~ ^uint32\ 0\ uint32\ [1-9][0-9]*\ $ ]]; then pass "install: the outcome replaced the question"; else
  fail "install: the outcome did not replace the question (replaces_id: $replaces)"
fi
close_terminals
check "install: history" "Packages installed  vokhello  used" "$(history_of vokyes)"
case_run "install-again" vokyes /usr/bin:/bin "$url" "Link already used" "runs only once" NORMAL

# 2. a package that is not in the repository: pacman fails, with its status.
case_run "not-in-repository" vokyes /usr/bin:/bin "$(mint vokyes 'vok://pacman/i?apps=vokabsent')" \
  "The package tool failed" "pacman stopped with an error (status 1)" NORMAL

# 3. update: a newer release in the repository, then the update link.
make_package 2
case_run "update" vokyes /usr/bin:/bin "$(mint vokyes 'vok://pacman/u')" "Packages updated" \
  "pacman updated this machine" NORMAL
check "update: pacman -Q" "vokhello 1-2" "$(installed)"

# 4. remove.
case_run "remove" vokyes /usr/bin:/bin "$(mint vokyes 'vok://pacman/r?apps=vokhello')" "Packages removed" \
  "vokhello" NORMAL
check "remove: pacman -Q" "not installed" "$(installed)"

# 5. a tool that is not installed: no terminal opens, and the link stays usable.
url="$(mint vokyes 'vok://kiv/update')"
case_run "tool-missing" vokyes /usr/bin:/bin "$url" "Package tool not installed" \
  "kiv is not installed on this machine" NORMAL
if [ "$case_calls" -eq 1 ]; then pass "tool-missing: no question asked"; else fail "tool-missing: $case_calls notifications"; fi
case_run "tool-missing-again" vokyes /usr/bin:/bin "$url" "Package tool not installed" "You can open the link again" \
  NORMAL

# 6. konsole missing.
url="$(mint vokyes 'vok://pacman/i?apps=vokhello')"
case_run "no-terminal" vokyes "$work/no-terminal" "$url" "No terminal window" \
  "could not be opened" CRITICAL
check "no-terminal: nothing installed" "not installed" "$(installed)"
check "no-terminal: history" "may be opened again" "$(history_of vokyes | head -n 1)"
# konsole is there but cannot open a window (no display): it ends before the command starts.
case_run "terminal-cannot-start" vokyes /usr/bin:/bin "$url" "No terminal window" \
  "Nothing was installed. You can open the link again." CRITICAL ""
check "terminal-cannot-start: nothing installed" "not installed" "$(installed)"

# 7. authorisation refused: nothing installed, the link usable again.
url="$(mint vokno 'vok://pacman/i?apps=vokhello')"
case_run "not-authorised" vokno /usr/bin:/bin "$url" "Not allowed" \
  "Nothing was installed. You can open the link again." NORMAL
check "not-authorised: nothing installed" "not installed" "$(installed)"
case_run "not-authorised-again" vokno /usr/bin:/bin "$url" "Not allowed" "You can open the link again" NORMAL

# 8. the window closed before the end (at pkexec's password prompt): no status, the link spent.
url="$(mint vokwait 'vok://pacman/i?apps=vokhello')"
dunstctl history-clear >/dev/null 2>&1 || true
run_handler vokwait /usr/bin:/bin "$url"
for _ in $(seq 100); do [ -n "$(konsole_windows)" ] && break; sleep 0.1; done
sleep 3 # the prompt is drawn
shot window-closed-password-prompt
if kill -0 "$handler_pid" 2>/dev/null; then pass "window-closed: the handler waits at the password prompt"; else
  fail "window-closed: the handler ended before the window closed"
fi
close_terminals
if wait_handler 30; then pass "window-closed: the handler ended with the window"; else
  fail "window-closed: the handler did not end with the window"
  kill "$handler_pid" 2>/dev/null || true
fi
sleep 1
shot window-closed
notice="$(last_notice)"
check "window-closed: summary" "Terminal closed early" "${notice%%|*}"
check "window-closed: body" "The link counts as used." "$notice"
check "window-closed: nothing installed" "not installed" "$(installed)"
check "window-closed: history" "used" "$(history_of vokwait | head -n 1)"

# 9. fixes: one that runs for two seconds and succeeds, one that fails with a message.
before="$(notify_calls)"
case_run "fix-done" vokyes /usr/bin:/bin "$(mint vokyes 'vok://maintenance?ops=cache')" "Fixes done" "cache" NORMAL
check "fix-done: a running note, then the outcome" "Running a fix" \
  "$(tail -n 40 "$work/notify-calls.log" | grep -m 1 'Running a fix' || true)"
case_run "fix-failed" vokyes /usr/bin:/bin "$(mint vokyes 'vok://maintenance?ops=disk')" "A fix failed" \
  "It said: the disk /dev/vokz is not there" NORMAL
check "fix-failed: history" "A fix failed  disk  used" "$(history_of vokyes | head -n 1)"

cp "$work/notify-calls.log" "$artifacts/system-notify-calls.log" 2>/dev/null || true
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
