#!/usr/bin/env bash
# CI's package stage, each step timed:
#   release   `make dist` twice into two folders, signed with a key made for this run and thrown
#             away after it: the same unsigned bytes, signatures that verify with that key alone,
#             the tarball holds the sources and the lock file but not the Arch recipe, and the
#             released PKGBUILD's sha256sums and validpgpkeys are the tarball's and the key's
#   pacman    the package built as Arch builds it, from a signed release (arch/check-build.sh):
#             makepkg checks the signature and runs check()
#   deb       `make package` twice in two folders: in a git checkout under umask 0022, and in the
#             unpacked release tarball (no git) under umask 0002; the two .debs are the same
#             bytes. A step that fails (here the last one, dpkg-deb) leaves no .deb. lintian
#             --pedantic shows no error.
# Usage: check-packages.sh (as root). JOBS sets the builds' parallelism. With VOK_CI_ARTIFACTS=DIR
# the .deb is copied to DIR for .ci/debian-packages.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
work="$(mktemp -d /tmp/vok-packages.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "check-packages: FAIL: $*" >&2; exit 1; }
stage() { echo "check-packages: $1 passed in $((SECONDS - $2)) s"; }

# The commit under test, for every step, whatever HEAD does meanwhile.
commit="$(git rev-parse HEAD)"
start=$SECONDS
# The run's throwaway release key, in a keyring of its own.
export GNUPGHOME="$work/gnupg"
install -d -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'VOK CI release key, throwaway <vok@norvak.org>' ed25519 sign 1d
RELEASE_KEY="$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')"
export RELEASE_KEY
gpg --batch --export "$RELEASE_KEY" > "$work/release-key.gpg"
make --no-print-directory dist DIST_DIR="$work/dist-a" > /dev/null
sleep 1  # a second later: nothing may depend on the time of the run
make --no-print-directory dist DIST_DIR="$work/dist-b" > /dev/null
for f in SHA256SUMS PKGBUILD .SRCINFO "$(cd "$work/dist-a" && ls vok-*.tar.gz)"; do
  cmp "$work/dist-a/$f" "$work/dist-b/$f" || fail "make dist gave two different $f"
done
(cd "$work/dist-a" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS"
tarball="$(ls "$work"/dist-a/vok-*.tar.gz)"
# What a user does with the published key: gpgv with that key as the only trusted one.
for f in "$work/dist-a/SHA256SUMS" "$tarball"; do
  gpgv --quiet --keyring "$work/release-key.gpg" "$work/dist-a/$(basename "$f").sig" "$f" 2> /dev/null \
    || fail "the signature of $(basename "$f") does not verify with the release key"
done
cp "$tarball" "$work/tampered.tar.gz" && printf 'x' >> "$work/tampered.tar.gz"
if gpgv --quiet --keyring "$work/release-key.gpg" "$tarball.sig" "$work/tampered.tar.gz" 2> /dev/null; then
  fail "the tarball's signature verifies a changed tarball"
fi
sum="$(sha256sum "$tarball" | cut -d' ' -f1)"
grep -qx "sha256sums=('$sum' 'SKIP')" "$work/dist-a/PKGBUILD" || fail "the released PKGBUILD's sha256sums are not the tarball's"
grep -qx "validpgpkeys=('$RELEASE_KEY')" "$work/dist-a/PKGBUILD" || fail "the released PKGBUILD's validpgpkeys is not the release key"
grep -qx "	sha256sums = $sum" "$work/dist-a/.SRCINFO" || fail "the released .SRCINFO's sha256sums are not the tarball's"
listing="$(tar -tzf "$tarball")"
prefix="$(basename "$tarball" .tar.gz)/"
for f in CMakeLists.txt gui/package-lock.json packaging/copyright scripts/setup; do
  grep -qx "$prefix$f" <<< "$listing" || fail "the tarball lacks $f"
done
if grep -q "^${prefix}packaging/arch/" <<< "$listing"; then fail "the tarball holds packaging/arch"; fi
if grep -q "/node_modules/" <<< "$listing"; then fail "the tarball holds node_modules"; fi
stage release "$start"

start=$SECONDS
JOBS="$jobs" bash packaging/arch/check-build.sh
stage pacman "$start"

# Two builds of the commit in two folders, each building its .deb inside itself, as a
# distribution builds a package in its unpacked source: a git checkout under umask 0022, the
# release tarball (no git: the time stamps come from its files) under umask 0002.
start=$SECONDS
git clone -q --no-checkout . "$work/deb-a" && git -C "$work/deb-a" checkout -q "$commit"
mkdir "$work/deb-b" && tar -C "$work/deb-b" --strip-components=1 -xzf "$tarball"
[ ! -e "$work/deb-b/.git" ] || fail "the tarball holds .git"
for side in a:0022 b:0002; do
  (umask "${side#*:}" && env -u SOURCE_DATE_EPOCH make --no-print-directory -C "$work/deb-${side%:*}" package JOBS="$jobs") \
    > "$work/deb-${side%:*}.log" 2>&1 || { tail -n 40 "$work/deb-${side%:*}.log"; fail "make package (${side%:*}, umask ${side#*:})"; }
done
deb_a=("$work"/deb-a/build-package/vok_*.deb) deb_b=("$work"/deb-b/build-package/vok_*.deb)
if ! cmp "${deb_a[0]}" "${deb_b[0]}"; then
  if command -v diffoscope > /dev/null; then diffoscope --text - "${deb_a[0]}" "${deb_b[0]}" | head -n 60 || true; fi
  fail "make package from a checkout (umask 0022) and from the tarball (umask 0002) gave different .debs"
fi
if dpkg-deb -c "${deb_a[0]}" | grep -E '^d' | grep -v '^drwxr-xr-x '; then fail "folders in the .deb that are not 0755"; fi
# A failed step writes no .deb: dpkg-deb, which the last step (Static-Built-Using) runs, fails.
install -d "$work/failing"
cat > "$work/failing/dpkg-deb" <<'STANDIN'
#!/bin/sh
for a in "$@"; do case "$a" in -b | --build) echo "dpkg-deb: failing on purpose" >&2; exit 2 ;; esac; done
exec /usr/bin/dpkg-deb "$@"
STANDIN
chmod 755 "$work/failing/dpkg-deb"
if PATH="$work/failing:$PATH" make --no-print-directory -C "$work/deb-b" package JOBS="$jobs" > "$work/deb-fail.log" 2>&1; then
  fail "make package passed with a failing dpkg-deb"
fi
grep -q 'failing on purpose' "$work/deb-fail.log" || { tail -n 20 "$work/deb-fail.log"; fail "make package failed before its dpkg-deb step"; }
if find "$work/deb-b" -name 'vok_*.deb' | grep .; then fail "make package left a .deb after a failed step"; fi
lintian --pedantic --tag-display-limit 0 "${deb_a[0]}" 2>&1 | { grep -v 'root privileges' || true; } | tee "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi
if [ -n "${VOK_CI_ARTIFACTS:-}" ]; then mkdir -p "$VOK_CI_ARTIFACTS" && cp "${deb_a[0]}" "$VOK_CI_ARTIFACTS/"; fi
stage deb "$start"
