#!/usr/bin/env bash
# The .deb installed as a user installs it, and keydesk started from it shows its window.
# 1. What `apt install --no-install-recommends` brings into an empty root: apt resolves the
#    package against an empty dpkg status, so everything it needs must come through Depends
#    (GTK only recommends the SVG loader that keydesk's window icon needs).
# 2. A throwaway root: this machine's own root under an overlay, in a mount namespace of its own,
#    so the packages apt would bring are the ones the test provides and the machine is left as it
#    was. apt installs the .deb there with --no-install-recommends, and keydesk, started from
#    /usr/bin inside it, must show its window "VOK" on a virtual display.
# Usage: deb_install_check.sh BUILD_DIR (as root)
set -euo pipefail
build="$(cd "$1" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "deb_install_check: skipped: needs root (mount namespace, chroot)" >&2; exit 77; }

if [ "${2:-}" != --inside ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" > "$work/cpack.log" || { cat "$work/cpack.log"; fail cpack; }
  debs=("$work"/out/*.deb)
  [ "${#debs[@]}" = 1 ] || fail "expected one .deb, got ${debs[*]}"
  apt-get -s -o Dir::State::status=/dev/null --no-install-recommends install "${debs[0]}" > "$work/closure" 2>&1 \
    || { cat "$work/closure"; fail "apt cannot resolve the package in an empty root"; }
  # Debian 13 names the GTK library libgtk-3-0t64 (the 64-bit time_t transition).
  for needed in librsvg2-common libgtk-3-0 vok; do
    grep -Eq "^Inst $needed(t64)? " "$work/closure" || fail "an empty root with --no-install-recommends gets no $needed"
  done
  unshare -m --propagation private bash "$0" "$build" --inside "$work" "${debs[0]}"
  exit 0
fi
work="$3" deb="$4"
root="$work/root"
mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
# Nothing of this checkout's installs may be taken for the package's own files.
rm -f "$root/usr/bin/keydesk" "$root/usr/bin/cmdgate" "$root/usr/bin/cmdgate-notify"
cp "$deb" "$root/tmp/vok.deb"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  /tmp/vok.deb > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install in the throwaway root"; }
# shellcheck disable=SC2016  # dpkg-query's own format
chroot "$root" dpkg-query -W -f='${Status}\n' vok | grep -qx 'install ok installed' || fail "vok is not installed"

cat > "$root/tmp/window.sh" <<'INSIDE'
set -euo pipefail
cd /tmp
exec 3> /tmp/display
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp > /tmp/xvfb.log 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s /tmp/display ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 /tmp/display)"
mkdir -p /tmp/home
HOME=/tmp/home NO_AT_BRIDGE=1 /usr/bin/keydesk > /tmp/keydesk.log 2>&1 &
keydesk=$!
window=
for _ in $(seq 300); do
  window="$(xdotool search --onlyvisible --name '^VOK$' 2>/dev/null | head -1 || true)"
  [ -n "$window" ] && break
  kill -0 "$keydesk" 2>/dev/null || break
  sleep 0.1
done
kill -KILL "$keydesk" "$xvfb" 2>/dev/null || true
[ -n "$window" ] || { cat /tmp/keydesk.log; echo "FAIL: the installed keydesk shows no window titled VOK" >&2; exit 1; }
INSIDE
# keydesk binds its fixed address: in a network namespace of its own, with loopback up.
unshare -n bash -c 'ip link set lo up && exec "$@"' _ chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash /tmp/window.sh
echo "the .deb installs with --no-install-recommends and its keydesk shows its window"
