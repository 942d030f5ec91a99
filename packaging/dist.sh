#!/usr/bin/env bash
# The release, from HEAD: vok-VERSION.tar.gz (git archive), SHA256SUMS, and the released Arch
# recipe: packaging/arch/PKGBUILD with the tarball's sha256sums filled in, and its .SRCINFO.
# The same commit gives the same bytes: every entry carries the commit's time (SOURCE_DATE_EPOCH),
# gzip records no name or time, and nothing of the working tree is read. The tarball holds every
# source; the web app's npm packages come from `npm ci` with gui/package-lock.json.
# packaging/arch is export-ignore (.gitattributes): a PKGBUILD cannot hold the checksum of a
# tarball that contains it, and the tarball of a commit names that commit, so the recipe is
# released beside the tarball, never inside it.
# Usage: dist.sh OUT_DIR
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

git -C "$top" show HEAD:packaging/arch/PKGBUILD > "$out/PKGBUILD"
bash "$here/arch/update-sums.sh" "$out/PKGBUILD" "$out/$name.tar.gz"
bash "$here/arch/check-srcinfo.sh" --print "$out/PKGBUILD" > "$out/.SRCINFO"
echo "dist: $out/$name.tar.gz $(cut -d' ' -f1 "$out/SHA256SUMS")"
