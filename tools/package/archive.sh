#!/usr/bin/env bash
# Builds the portable archive corvane-q500iii-VERSION-linux-x86_64.tar.gz: the installation tree
# (lib/clap, lib/lv2, bin, share) of a release build, stripped, with the README, the license and
# install.sh on top. The same sources give the same archive: fixed owners, times and order.
#   archive.sh BUILD_DIR SOURCE_DIR VERSION OUT_DIR
set -euo pipefail
build=$1 src=$2 version=$3 out=$4
name=corvane-q500iii-$version-linux-x86_64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/$name
cmake --install "$build" --prefix "$root" --strip >/dev/null
install -m 0644 "$src/README.md" "$src/LICENSE" "$root/"
install -m 0755 "$src/tools/package/install.sh" "$root/install.sh"
# The README's links into docs/ hold in the unpacked archive as well.
ln -s share/doc/corvane-q500iii/docs "$root/docs"
mkdir -p "$out"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
echo "wrote $out/$name.tar.gz"
