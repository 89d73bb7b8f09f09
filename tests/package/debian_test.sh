#!/usr/bin/env bash
# The Debian package: built with its version and computed dependencies, clean for lintian (no error;
# each warning it still gives is explained in the README), and working from a scratch root it is
# unpacked into: the CLAP module through CLAP_PATH, the LV2 bundle through LV2_PATH, and the
# unpacked q3amp rendering the demo through the unpacked plug-in.
#   debian_test.sh BUILD SOURCE VERSION CLAP_INFO
build=$1 src=$2 version=$3 clap_info=$4
. "$(dirname "$0")/common.sh"

deb=$build/packages/corvane-q500iii_${version}_amd64.deb
[ -f "$deb" ] || fail "no package $deb"

step "control fields"
[ "$(dpkg-deb -f "$deb" Package)" = corvane-q500iii ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), not $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed from the binaries: each library they link appears (with the least version of the symbols
# used, where the library's package records them), and nothing else.
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort)
want=$(printf '%s\n' libc6 libcairo2 libx11-6 libsndfile1 libsamplerate0 libfftw3-single3 libstdc++6 libgcc-s1 | sort)
[ "$names" = "$want" ] || fail "Depends names $(echo $names), not the libraries linked: $(echo $want)"

step "lintian"
report=$(lintian --fail-on error --display-level '>=warning' "$deb") || { echo "$report"; fail "lintian reports errors"; }
echo "${report:-lintian: no warnings}"
# Every warning left is one the README explains, by its tag.
while read -r tag; do
  [ -z "$tag" ] && continue
  grep -qF "\`$tag\`" "$src/README.md" || fail "lintian warns $tag, which the README does not explain"
done < <(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' <<<"$report" | sort -u)

step "unpacked into a scratch root"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/lib/clap/corvane-q500iii.clap usr/lib/lv2/corvane-q500iii.lv2/corvane-q500iii.so \
  usr/lib/lv2/corvane-q500iii.lv2/manifest.ttl usr/bin/q3amp usr/share/man/man1/q3amp.1.gz \
  usr/share/doc/corvane-q500iii/copyright usr/share/doc/corvane-q500iii/README.md \
  usr/share/doc/corvane-q500iii/docs/manual.md usr/share/doc/corvane-q500iii/docs/manual/bass.png; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done
[ "$(ls "$root"/usr/lib/clap/corvane-q500iii-presets/*.q3preset | wc -l)" = 12 ] || fail "not 12 factory presets"
no_build_paths "$root" "$build" "$src"

step "CLAP module through CLAP_PATH"
clap_through_path "$clap_info" "$root/usr/lib/clap"
step "LV2 bundle through LV2_PATH"
lv2_through_path "$root/usr/lib/lv2"

step "the unpacked q3amp renders through the unpacked plug-in"
# A HOME of its own and no CLAP_PATH: the only module q3amp can find is the one beside it.
home=$scratch/home
mkdir -p "$home"
out=$(env -u CLAP_PATH -u XDG_DATA_HOME HOME="$home" "$root/usr/bin/q3amp" demo "$scratch/demo.wav" --quiet) ||
  fail "the unpacked q3amp failed: $out"
echo "$out"
grep -qx "plug-in    $root/usr/lib/clap/corvane-q500iii.clap" <<<"$out" || fail "q3amp did not play the unpacked module"
[ -s "$scratch/demo.wav" ] || fail "no demo written"
presets=$(env -u CLAP_PATH HOME="$home" "$root/usr/bin/q3amp" presets)
[ "$(wc -l <<<"$presets")" = 12 ] || fail "the unpacked q3amp lists not 12 presets: $presets"
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
