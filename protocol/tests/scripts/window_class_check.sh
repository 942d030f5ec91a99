#!/usr/bin/env bash
# The desktop entry's StartupWMClass is the class that keydesk's window really carries
# (WM_CLASS, read with xprop on a virtual display), so docks group the window with its entry.
# Usage: window_class_check.sh KEYDESK DESKTOP_ENTRY
set -euo pipefail
keydesk="$1" entry="$2"
work="$(mktemp -d)"
pids=()
# keydesk leads a process group of its own, with WebKit's helper processes in it; they go with it.
# A helper may still be writing its cache in the scratch home for a moment after that.
cleanup() {
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && return; sleep 0.1; done
  rm -rf "$work" || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
mkdir "$work/home"
env -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR \
  HOME="$work/home" NO_AT_BRIDGE=1 setsid "$keydesk" > "$work/keydesk.log" 2>&1 &
pids+=($!)
window=
for _ in $(seq 300); do
  window="$(xdotool search --onlyvisible --name '^VOK$' 2>/dev/null | head -1 || true)"
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { cat "$work/keydesk.log"; fail "no window titled VOK"; }
# WM_CLASS(STRING) = "instance", "class"
class="$(xprop -id "$window" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')"
wanted="$(sed -n 's/^StartupWMClass=//p' "$entry")"
[ -n "$class" ] || fail "the window has no WM_CLASS"
[ "$class" = "$wanted" ] || fail "StartupWMClass=$wanted, but the window's class is $class"
echo "StartupWMClass $wanted matches the window"
