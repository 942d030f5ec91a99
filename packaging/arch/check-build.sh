#!/usr/bin/env bash
# Builds the pacman package the way Arch builds it and checks what it holds. From HEAD's release
# (packaging/dist.sh: the tarball and the released PKGBUILD), Debian's makepkg runs the PKGBUILD's
# own prepare(), build() and package() as an unprivileged user, with Arch's makepkg defaults:
# OPTIONS=(strip docs !libtool !staticlibs emptydirs zipman purge debug lto) and Arch's compiler
# and linker flags. What Arch lacks is taken away first, in a mount namespace of this script's
# own: the static archives of ICU, libyaml, libsecp256k1 and BearSSL are hidden (any link that
# reaches for one fails), and BearSSL's headers lie flat in /usr/include as Arch installs them.
# prepare() (npm ci) may use the network; build(), check() and package() run without one
# (loopback only).
# The release is signed: with RELEASE_KEY from the caller's keyring (GNUPGHOME), else with a
# throwaway key made here; makepkg checks the tarball's signature against the released
# PKGBUILD's validpgpkeys, and must refuse a signature by another key.
# makepkg runs check() too: the unit tests, built in the same folder.
# Then the .pkg.tar.zst: its file list, .PKGINFO's depends against the PKGBUILD's, and every
# NEEDED entry and every soname a program may dlopen covered by a depends entry (arch-sonames.txt
# maps sonames to Arch's packages). What this cannot show: that Arch's own libraries, compiler and headers build
# and run it; they are Debian's here.
# Usage: check-build.sh (as root: it needs mount and network namespaces). JOBS sets make's -j.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(git -C "$here" rev-parse --show-toplevel)"
fail() { echo "check-build: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (mount and network namespaces, makepkg as nobody)"

if [ "${1:-}" != --inside ]; then
  work="$(mktemp -d /tmp/vok-arch-build.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  if [ -z "${RELEASE_KEY:-}" ]; then
    export GNUPGHOME="$work/gnupg"
    install -d -m 700 "$GNUPGHOME"
    gpg --batch --quiet --passphrase '' --quick-gen-key 'VOK release check, throwaway <vok@norvak.org>' ed25519 sign 1d
    RELEASE_KEY="$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')"
    export RELEASE_KEY
  fi
  gpg --batch --armor --export "$RELEASE_KEY" > "$work/release-key.asc"
  RELEASE_KEY="$RELEASE_KEY" bash "$top/packaging/dist.sh" "$work/dist" > /dev/null
  [ -f "$work/dist/SHA256SUMS.sig" ] || fail "make dist wrote no signature"
  # A signature by another key, which makepkg must refuse.
  install -d -m 700 "$work/gnupg-other"
  GNUPGHOME="$work/gnupg-other" gpg --batch --quiet --passphrase '' --quick-gen-key 'Someone else <other@example.org>' ed25519 sign 1d
  mkdir "$work/other-sig"
  GNUPGHOME="$work/gnupg-other" gpg --batch --quiet --detach-sign --output "$work/other-sig/$(basename "$work"/dist/vok-*.tar.gz).sig" "$work"/dist/vok-*.tar.gz
  start=$SECONDS
  unshare -m --propagation private bash "$0" --inside "$work"
  echo "check-build: passed in $((SECONDS - start)) s"
  exit 0
fi
work="$2"
libdir=/usr/lib/x86_64-linux-gnu

# What Arch does not have. The archives become empty files, so a link naming one stops at once.
for archive in "$libdir"/libicu*.a "$libdir"/libyaml.a "$libdir"/libsecp256k1.a "$libdir"/libbearssl.a; do
  [ -e "$archive" ] && mount --bind /dev/null "$archive"
done
# Arch's bearssl puts bearssl.h and bearssl_*.h into /usr/include, with no bearssl/ folder.
mkdir -p "$work/include/upper" "$work/include/work"
cp /usr/include/bearssl/bearssl*.h "$work/include/upper/"
mknod "$work/include/upper/bearssl" c 0 0  # an overlay whiteout: the folder is gone
mount -t overlay overlay -o "lowerdir=/usr/include,upperdir=$work/include/upper,workdir=$work/include/work" /usr/include
if [ -e /usr/include/bearssl ] || [ ! -f /usr/include/bearssl_rsa.h ]; then fail "cannot lay BearSSL's headers flat"; fi

# makepkg.conf: Debian's, with Arch's options and flags (Arch's makepkg.conf and makepkg.conf.d/).
conf="$work/makepkg.conf"
cp /etc/makepkg.conf "$conf"
cat >> "$conf" <<CONF
OPTIONS=(strip docs !libtool !staticlibs emptydirs zipman purge debug lto)
CFLAGS="-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions -Wp,-D_FORTIFY_SOURCE=3 -Wformat -Werror=format-security -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer"
CXXFLAGS="\$CFLAGS -Wp,-D_GLIBCXX_ASSERTIONS"
LDFLAGS="-Wl,-O1 -Wl,--sort-common -Wl,--as-needed -Wl,-z,relro -Wl,-z,now -Wl,-z,pack-relative-relocs"
LTOFLAGS="-flto=auto"
DEBUG_CFLAGS="-g"
DEBUG_CXXFLAGS="\$DEBUG_CFLAGS"
MAKEFLAGS="-j${JOBS:-$(nproc)}"
BUILDENV=(!distcc color !ccache check !sign)
PKGEXT='.pkg.tar.zst'
COMPRESSZST=(zstd -c -T0 -)
CONF

# makepkg looks for pacman before it starts; --nodeps never calls it.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "pacman is not on this machine" >&2\nexit 1\n' > "$work/bin/pacman"
chmod 755 "$work/bin/pacman"
# The released PKGBUILD in a folder of its own, the tarball where makepkg looks for sources.
install -d -m 777 "$work/out"
install -d -o nobody "$work/out/recipe" "$work/out/src" "$work/out/home" "$work/out/pkg" "$work/out/log"
install -m 644 -o nobody "$work/dist/PKGBUILD" "$work/out/recipe/PKGBUILD"
install -m 644 -o nobody "$work"/dist/vok-*.tar.gz "$work"/dist/vok-*.tar.gz.sig "$work/out/src/"
as_nobody=(runuser -u nobody -- env -C "$work/out/recipe" PATH="$work/bin:$PATH" HOME="$work/out/home"
  MAKEPKG_CONF="$conf" BUILDDIR="$work/out/build" PKGDEST="$work/out/pkg" SRCDEST="$work/out/src"
  SRCPKGDEST="$work/out/srcpkg" LOGDEST="$work/out/log" npm_config_cache="$work/out/npm"
  GNUPGHOME="$work/out/home/.gnupg")

# The maker's public key, as a user imports it.
"${as_nobody[@]}" gpg --batch --quiet --import "$work/release-key.asc"
# Another key's signature is refused.
install -d -o nobody "$work/out/src-other"
install -m 644 -o nobody "$work"/dist/vok-*.tar.gz "$work"/other-sig/*.sig "$work/out/src-other/"
if "${as_nobody[@]}" SRCDEST="$work/out/src-other" makepkg --nodeps --verifysource > "$work/other.log" 2>&1; then
  cat "$work/other.log"; fail "makepkg accepted a signature by a key validpgpkeys does not name"
fi
grep -q 'validpgpkeys\|unknown public key\|FAILED' "$work/other.log" || { cat "$work/other.log"; fail "makepkg failed on the other key's signature, but not for the signature"; }
# The release tarball and its signature are in SRCDEST, so nothing is downloaded; the checksum and
# the signature are verified.
"${as_nobody[@]}" makepkg --nodeps --nobuild --log > "$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "makepkg --nobuild"; }
cat "$work/verify.log"
grep -q 'Verifying source file signatures' "$work/verify.log" || fail "makepkg checked no signature"
# Without a network but with loopback up, as in a build chroot: check()'s server tests use it.
unshare -n bash -c 'ip link set lo up && exec "$@"' _ "${as_nobody[@]}" makepkg --nodeps --noextract --log

pkgs=("$work"/out/pkg/vok-[0-9]*.pkg.tar.zst)
if [ "${#pkgs[@]}" != 1 ] || [ ! -f "${pkgs[0]}" ]; then fail "expected one vok package, got ${pkgs[*]}"; fi
pkg="${pkgs[0]}"
root="$work/pkgroot"
mkdir -p "$root" && bsdtar -xf "$pkg" -C "$root"

diff -u <(printf '%s\n' .BUILDINFO .MTREE .PKGINFO \
  usr/bin/cmdgate usr/bin/cmdgate-notify usr/bin/keydesk \
  usr/share/applications/org.norvak.vok.desktop usr/share/applications/org.norvak.vok.cmdgate.desktop \
  usr/share/metainfo/org.norvak.vok.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/org.norvak.vok.svg usr/share/icons/norvak/vok.svg \
  usr/share/man/man1/keydesk.1.gz usr/share/man/man1/cmdgate.1.gz usr/share/man/man1/cmdgate-notify.1.gz \
  usr/share/licenses/vok/LICENSE usr/share/licenses/vok/copyright | LC_ALL=C sort) \
  <(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) || fail "file list"

# Nothing in the package names the folder it was built in (makepkg's BUILDDIR); .BUILDINFO, which
# records it by design, is metadata, not an installed file.
if grep -rlF --exclude=.BUILDINFO "$work/out/build" "$root"; then fail "the package holds the build folder's path"; fi

# .PKGINFO's depends are the PKGBUILD's, in its order.
# shellcheck disable=SC1091,SC2154  # the released PKGBUILD defines depends
pkgbuild_depends="$(. "$work/dist/PKGBUILD" && printf '%s\n' "${depends[@]}")"
pkginfo_depends="$(sed -n 's/^depend = //p' "$root/.PKGINFO")"
diff -u <(echo "$pkgbuild_depends") <(echo "$pkginfo_depends") || fail ".PKGINFO depends"

# Every NEEDED entry of every program is one of the package's depends.
status=0
while read -r program; do
  while read -r soname; do
    package="$(awk -v s="$soname" '!/^#/ && NF == 2 && s ~ ("^" $1 "$") { print $2; exit }' "$here/arch-sonames.txt")"
    if [ -z "$package" ]; then
      echo "check-build: ${program#"$root"/} needs $soname, which arch-sonames.txt does not know" >&2; status=1
    elif ! grep -qx -- "$package" <<< "$pkginfo_depends"; then
      echo "check-build: ${program#"$root"/} needs $soname from $package, which is not in depends" >&2; status=1
    else
      echo "${program#"$root"/}: $soname ($package)"
    fi
  done < <({
    readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
    strings -n 6 "$program" | grep -E '^lib[A-Za-z0-9_+.-]+\.so\.[0-9]+$' || true
  } | LC_ALL=C sort -u)
done < <(find "$root/usr" -type f -perm -u+x -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print | LC_ALL=C sort)
[ "$status" = 0 ] || fail "NEEDED or dlopen sonames without a depends entry"
grep -q '^100% tests passed' "$work"/out/log/vok-*-check.log || fail "makepkg ran no check(), or its tests did not all pass"
echo "check-build: $(basename "$pkg"): signature, check(), file list, depends, NEEDED and dlopen checked"
