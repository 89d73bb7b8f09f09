# Shared by the package tests: a scratch folder removed however the test ends, failures that say
# what was expected, and the checks both the package and the archive must pass.
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }

uri=https://kestrafon.de/lv2/corvane-q500iii

# No file of the product may name the build tree or the source tree: an installed binary that did
# would reach back into the machine it was built on.
no_build_paths() {  # no_build_paths ROOT BUILD SOURCE
  local hits
  hits=$(grep -rlF -e "$2" -e "$3" "$1" || true)
  [ -z "$hits" ] || fail "files name the build or source tree: $hits"
}

# The CLAP module found through CLAP_PATH as a host scans it: its plug-in, and the twelve factory
# presets its discovery lists from the folder beside it.
clap_through_path() {  # clap_through_path CLAP_INFO CLAP_DIR
  local out
  out=$(CLAP_PATH="$2" HOME="$scratch/nohome" "$1") || fail "clap_info found no working module in $2"
  grep -qF "module $2/corvane-q500iii.clap" <<<"$out" || fail "clap_info did not load $2/corvane-q500iii.clap: $out"
  grep -qE "^presets in $2/corvane-q500iii-presets \(Factory presets, factory\): 12$" <<<"$out" ||
    fail "the module's discovery did not list 12 factory presets: $(grep '^presets' <<<"$out")"
}

# The LV2 bundle as lilv's tools see it: both plug-ins, the editor, the twelve presets.
lv2_through_path() {  # lv2_through_path LV2_DIR
  local list info
  list=$(LV2_PATH="$1" lv2ls)
  grep -qx "$uri" <<<"$list" || fail "lv2ls does not list the mono plug-in: $list"
  grep -qx "$uri#stereo" <<<"$list" || fail "lv2ls does not list the stereo plug-in: $list"
  info=$(LV2_PATH="$1" lv2info "$uri")
  grep -qF "$uri#ui" <<<"$info" || fail "lv2info shows no editor: $info"
  grep -qF "X11UI" <<<"$info" || fail "the editor is not an X11 UI: $info"
  [ "$(sed -n '/Presets:/,/^$/p' <<<"$info" | grep -cE '^\s{9,}\S')" = 12 ] || fail "lv2info does not list 12 presets"
  grep -qF "GPL-3.0-or-later" "$1/corvane-q500iii.lv2/corvane-q500iii.ttl" || fail "the LV2 metadata names no license"
}
