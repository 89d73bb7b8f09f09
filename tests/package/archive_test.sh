#!/usr/bin/env bash
# The portable archive: unpacked into a scratch folder, installed by its install.sh into a scratch
# HOME (no root), the module scanned and the LV2 bundle listed there, a render through it, a preset
# of the user's own that outlives a reinstall, then uninstalled: no file of it is left, the user's
# preset is.
#   archive_test.sh BUILD SOURCE VERSION CLAP_INFO
build=$1 src=$2 version=$3 clap_info=$4
. "$(dirname "$0")/common.sh"

name=corvane-q500iii-$version-linux-x86_64
archive=$build/packages/$name.tar.gz
[ -f "$archive" ] || fail "no archive $archive"

step "unpacked"
tar -C "$scratch" -xzf "$archive"
dir=$scratch/$name
for f in install.sh README.md LICENSE lib/clap/corvane-q500iii.clap lib/lv2/corvane-q500iii.lv2/corvane-q500iii.so \
  bin/q3amp share/man/man1/q3amp.1.gz docs/manual.md docs/manual/bass.png; do
  [ -f "$dir/$f" ] || fail "the archive lacks $f"
done
grep -q "GNU GENERAL PUBLIC LICENSE" "$dir/LICENSE" || fail "LICENSE is not the GPL"
no_build_paths "$dir" "$build" "$src"
# Nothing of the build machine beyond the system libraries install.sh names.
for f in lib/clap/corvane-q500iii.clap lib/lv2/corvane-q500iii.lv2/corvane-q500iii.so bin/q3amp; do
  if readelf -d "$dir/$f" | grep -qE 'RPATH|RUNPATH'; then fail "$f carries a library search path"; fi
  while read -r lib; do
    grep -qF "$lib)" "$dir/install.sh" || case $lib in libc.so.*|libm.so.*|ld-linux*) ;; *) fail "$f needs $lib, which install.sh does not name";; esac
  done < <(readelf -d "$dir/$f" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sed 's/\.so\..*/.so.*/')
done

home=$scratch/home
mkdir -p "$home"
run() { env -u CLAP_PATH -u LV2_PATH -u XDG_DATA_HOME HOME="$home" PATH="$home/.local/bin:$PATH" "$@"; }

step "installed into a scratch HOME"
run "$dir/install.sh" | tee "$scratch/install.log"
grep -q "missing" "$scratch/install.log" && fail "install.sh reports missing libraries on the build machine"
[ -x "$home/.local/bin/q3amp" ] || fail "no ~/.local/bin/q3amp"
[ -f "$home/.local/share/man/man1/q3amp.1.gz" ] || fail "no manual page"
[ -f "$home/.local/share/doc/corvane-q500iii/docs/manual/bass.png" ] || fail "the manual's plots were not installed"
clap_through_path "$clap_info" "$home/.clap"
lv2_through_path "$home/.lv2"

step "missing system libraries are named with their packages"
# An ldd that reports libsndfile missing and libstdc++ too old, as on a machine without them.
mkdir -p "$scratch/stub"
cat >"$scratch/stub/ldd" <<'STUB'
#!/bin/sh
echo "	libsndfile.so.1 => not found"
echo "$1: /lib/x86_64-linux-gnu/libstdc++.so.6: version \`GLIBCXX_3.4.30' not found (required by $1)"
STUB
chmod +x "$scratch/stub/ldd"
check=$(PATH="$scratch/stub:$PATH" "$dir/install.sh" --check)
echo "$check"
grep -qF "libsndfile.so.1  (Debian/Ubuntu: libsndfile1, Fedora: libsndfile)" <<<"$check" || fail "libsndfile not named with its packages"
grep -qF "GLIBCXX_3.4.30  (Debian/Ubuntu: libstdc++6, Fedora: libstdc++)" <<<"$check" || fail "the old libstdc++ not named"
grep -qF "sudo apt install libsndfile1 libstdc++6" <<<"$check" || fail "no install command"

step "a render through the installed plug-in"
out=$(run q3amp demo "$scratch/demo.wav" --quiet) || fail "q3amp demo failed: $out"
grep -qx "plug-in    $home/.clap/corvane-q500iii.clap" <<<"$out" || fail "q3amp did not play the installed module: $out"

step "a preset of the user's own survives a reinstall"
run q3amp save-preset "My Tone" --about "round, for the test" --preset Growl --set Bass=3.5 ||
  fail "save-preset failed"
mine=$home/.local/share/corvane-q500iii/presets/my-tone.q3preset
[ -f "$mine" ] || fail "save-preset wrote no $mine"
# A file the user dropped into the factory folder is theirs as well.
printf 'name=Dropped In\nabout=a user file in the factory folder\n0=4\n' >"$home/.clap/corvane-q500iii-presets/zz-mine.q3preset"
run "$dir/install.sh" >/dev/null
[ -f "$mine" ] || fail "the reinstall removed the user's preset"
[ -f "$home/.clap/corvane-q500iii-presets/zz-mine.q3preset" ] || fail "the reinstall removed a user's file in the factory folder"
listed=$(run q3amp presets)
grep -qE '^My Tone +round, for the test$' <<<"$listed" || fail "q3amp presets does not list the user's preset: $listed"
run q3amp render "$scratch/demo.wav" "$scratch/mine.wav" --quiet --preset "my tone" --save-state "$scratch/mine.state" ||
  fail "render --preset with the user's preset failed"
grep -qx "3=3.5" "$scratch/mine.state" || fail "the user's preset did not load its Bass: $(cat "$scratch/mine.state")"
grep -qx "0=7" "$scratch/mine.state" || fail "the user's preset did not keep Growl's Volume"
clap=$(CLAP_PATH="$home/.clap" HOME="$home" "$clap_info")
grep -qE "^presets in $home/.local/share/corvane-q500iii/presets \(User presets\): 1$" <<<"$clap" ||
  fail "the module's discovery does not list the user's preset: $(grep '^presets' <<<"$clap")"

step "uninstalled"
run "$dir/install.sh" --uninstall
# What is left is the user's two files and the folders that hold them, nothing else.
dropped=$home/.clap/corvane-q500iii-presets/zz-mine.q3preset
left=$(find "$home" -mindepth 1 -not -type d | sort)
[ "$left" = "$(printf '%s\n' "$dropped" "$mine" | sort)" ] || fail "files left after --uninstall: $left"
while read -r d; do
  case "$mine/" in "$d/"*) continue ;; esac
  case "$dropped/" in "$d/"*) continue ;; esac
  fail "folder left after --uninstall: $d"
done < <(find "$home" -mindepth 1 -type d)
echo "archive $(basename "$archive"): $(stat -c %s "$archive") bytes; installed, used, reinstalled and uninstalled"
