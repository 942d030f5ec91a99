#!/usr/bin/env bash
# The release, from HEAD: vok-VERSION.tar.gz (git archive), SHA256SUMS, and the released Arch
# recipe: packaging/arch/PKGBUILD with the tarball's sha256sums filled in, and its .SRCINFO.
# The same commit gives the same bytes: every entry carries the commit's time (SOURCE_DATE_EPOCH),
# gzip records no name or time, and nothing of the working tree is read. The tarball holds every
# source; the web app's npm packages come from `npm ci` with gui/package-lock.json.
# packaging/arch is export-ignore (.gitattributes): a PKGBUILD cannot hold the checksum of a
# tarball that contains it, and the tarball of a commit names that commit, so the recipe is
# released beside the tarball, never inside it.
# With RELEASE_KEY (a key id or fingerprint in the maker's gpg keyring, GNUPGHOME as usual) the
# release is signed: detached OpenPGP signatures SHA256SUMS.sig and vok-VERSION.tar.gz.sig, each
# verified against that key before the script ends, and the released PKGBUILD names the key's
# fingerprint in validpgpkeys. A signature carries its own time, so only the unsigned files are
# the same from run to run.
# Usage: [RELEASE_KEY=FINGERPRINT] dist.sh OUT_DIR
set -euo pipefail
out="${1:?usage: dist.sh OUT_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(git -C "$here" rev-parse --show-toplevel)"
version="$(git -C "$top" show HEAD:CMakeLists.txt | sed -n 's/^project(protocol .*VERSION \([0-9][0-9.]*\)).*/\1/p')"
[ -n "$version" ] || { echo "dist.sh: no VERSION in project() of CMakeLists.txt" >&2; exit 1; }
SOURCE_DATE_EPOCH="$(git -C "$top" log -1 --format=%ct HEAD)"
export SOURCE_DATE_EPOCH
name="vok-$version"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# git archive writes the commit's time on every entry and the umask 022 modes, whatever the
# checkout; tar.umask is set here so no user configuration changes them.
git -C "$top" -c tar.umask=0022 archive --format=tar --prefix="$name/" HEAD | gzip -9 -n > "$out/$name.tar.gz.part"
mv "$out/$name.tar.gz.part" "$out/$name.tar.gz"
(cd "$out" && sha256sum "$name.tar.gz" > SHA256SUMS)
rm -f "$out/SHA256SUMS.sig" "$out/$name.tar.gz.sig"

fingerprint=
if [ -n "${RELEASE_KEY:-}" ]; then
  # The primary key's fingerprint, which validpgpkeys and the check below name.
  fingerprint="$(gpg --batch --with-colons --fingerprint -- "$RELEASE_KEY" | awk -F: '$1 == "fpr" { print $10; exit }')"
  [ -n "$fingerprint" ] || { echo "dist.sh: no key $RELEASE_KEY in the keyring" >&2; exit 1; }
  for f in SHA256SUMS "$name.tar.gz"; do
    gpg --batch --yes --quiet --local-user "$fingerprint" --detach-sign --output "$out/$f.sig.part" "$out/$f"
    # A good signature by that key (the primary's fingerprint is the VALIDSIG line's last field).
    gpg --batch --status-fd 1 --verify "$out/$f.sig.part" "$out/$f" 2> /dev/null |
      awk -v k="$fingerprint" '$2 == "VALIDSIG" && $NF == k { ok = 1 } END { exit !ok }' ||
      { echo "dist.sh: the signature of $f does not verify with $fingerprint" >&2; exit 1; }
    mv "$out/$f.sig.part" "$out/$f.sig"
  done
fi

git -C "$top" show HEAD:packaging/arch/PKGBUILD > "$out/PKGBUILD"
bash "$here/arch/update-sums.sh" "$out/PKGBUILD" "$out/$name.tar.gz" "$fingerprint"
bash "$here/arch/check-srcinfo.sh" --print "$out/PKGBUILD" > "$out/.SRCINFO"
echo "dist: $out/$name.tar.gz $(cut -d' ' -f1 "$out/SHA256SUMS")${fingerprint:+ signed by $fingerprint}"
[ -n "$fingerprint" ] || echo "dist: not signed (no RELEASE_KEY)"
