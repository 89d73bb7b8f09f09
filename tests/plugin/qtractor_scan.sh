#!/bin/sh
# A real third-party host's view of the module: Qtractor's plug-in scanner loads it through
# clap_entry, creates and initialises the plug-in and prints one line per plug-in found:
#   CLAP|name|audio ins:outs|MIDI ins:outs|parameter ins:outs|flags|file|index|0x<unique id>
# (the unique id is a hash seeded anew in every run, so only its form is checked). The flags
# name what the scanner found: GUI for "clap.gui", EXT for "clap.state".
# Usage: qtractor_scan.sh <module.clap> [runtime to preload into the scanner, for a sanitizer build]
# Exit status 77 (skipped) where Qtractor is not installed.
set -u
module=$1
preload=${2:-}

scanner=${QTRACTOR_PLUGIN_SCAN:-}
if [ -z "$scanner" ]; then
  for candidate in "$(command -v qtractor_plugin_scan 2>/dev/null)" \
    /usr/lib/*/qtractor/qtractor_plugin_scan /usr/lib/qtractor/qtractor_plugin_scan \
    /usr/local/lib/*/qtractor/qtractor_plugin_scan /usr/local/lib/qtractor/qtractor_plugin_scan; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      scanner=$candidate
      break
    fi
  done
fi
if [ -z "$scanner" ] || [ ! -x "$scanner" ]; then
  echo "SKIPPED: qtractor_plugin_scan not found (install the Debian package qtractor, or set QTRACTOR_PLUGIN_SCAN)"
  exit 77
fi

fail() {
  echo "FAILED: $*"
  echo "scanner: $scanner"
  echo "output:"
  printf '%s\n' "$out"
  exit 1
}

out=$(printf 'CLAP:%s\n' "$module" |
  env QT_QPA_PLATFORM=offscreen ${preload:+LD_PRELOAD="$preload"} ASAN_OPTIONS=detect_leaks=0 \
    timeout 60 "$scanner")
rc=$?
[ "$rc" -eq 0 ] || fail "the scanner exited with status $rc"

lines=$(printf '%s\n' "$out" | grep -c '^CLAP|')
[ "$lines" -eq 1 ] || fail "$lines plug-ins reported, want exactly 1"
line=$(printf '%s\n' "$out" | grep '^CLAP|')

# Split on "|", which no field holds.
old_ifs=$IFS
IFS='|'
# shellcheck disable=SC2086
set -- $line
IFS=$old_ifs
[ "$#" -eq 9 ] || fail "$# fields, want 9"

[ "$2" = "Corvane Q500-III Bass Amp" ] || fail "name '$2'"
[ "$3" = "2:2" ] || fail "audio channels in:out '$3', want 2:2 (one stereo port each way)"
[ "$4" = "0:0" ] || fail "MIDI ports in:out '$4', want 0:0"
[ "$5" = "20:0" ] || fail "parameters in:out '$5', want 20:0"
case ",$6," in *,GUI,*) ;; *) fail "flags '$6' without GUI (the editor)" ;; esac
case ",$6," in *,EXT,*) ;; *) fail "flags '$6' without EXT (the state)" ;; esac
[ "$7" = "$module" ] || fail "file '$7', want '$module'"
[ "$8" = "0" ] || fail "index '$8', want 0"
printf '%s\n' "$9" | grep -Eq '^0x[0-9a-f]+$' || fail "unique id '$9'"

echo "Qtractor found: $line"
exit 0
