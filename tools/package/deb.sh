#!/usr/bin/env bash
# Builds the Debian package corvane-q500iii_VERSION_amd64.deb with Debian's own tools: the
# installation tree under /usr (stripped), the dependencies computed from the binaries by
# dpkg-shlibdeps, md5sums, and dpkg-deb with root as the owner of every file.
#   deb.sh BUILD_DIR SOURCE_DIR VERSION OUT_DIR
set -euo pipefail
build=$1 src=$2 version=$3 out=$4
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
umask 022
for component in plugins q3amp docs debian; do
  cmake --install "$build" --prefix "$root/usr" --strip --component "$component" >/dev/null
done

# dpkg-shlibdeps reads the package's name from a debian/control of its working folder.
mkdir -p "$stage/debian" "$root/DEBIAN"
printf 'Source: corvane-q500iii\n\nPackage: corvane-q500iii\nArchitecture: amd64\n' >"$stage/debian/control"
binaries=("$root/usr/bin/q3amp" "$root/usr/lib/clap/corvane-q500iii.clap"
  "$root/usr/lib/lv2/corvane-q500iii.lv2/corvane-q500iii.so")
depends=$(cd "$stage" && dpkg-shlibdeps -O "${binaries[@]}" | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "deb.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

{
  echo "Package: corvane-q500iii"
  echo "Version: $version"
  echo "Architecture: amd64"
  echo "Maintainer: kestrafon <plugins@kestrafon.de>"
  echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
  echo "Depends: $depends"
  echo "Section: sound"
  echo "Priority: optional"
  echo "Homepage: https://kestrafon.de/corvane-q500iii"
  cat "$src/tools/package/description"
} >"$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p "$out"
deb=$out/corvane-q500iii_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb.new" >/dev/null
mv -f "$deb.new" "$deb"
echo "wrote $deb"
