#!/usr/bin/env bash
# Writes q3amp's manual page from its own help: help2man reads `q3amp --help` and `--version`, and
# each subcommand's help screen becomes a section of its own, so the page never says other than
# the program does.
#   manpage.sh Q3AMP EXTRA.h2m OUT.1
set -euo pipefail
q3amp=$1 extra=$2 out=$3
include=$(mktemp)
trap 'rm -f "$include"' EXIT
cat "$extra" >"$include"
# roff: a backslash is written \e, and a line may not begin with a dot or an apostrophe.
escape() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"; }
for sub in render demo params presets save-preset state response spice; do
  {
    echo "[>SUBCOMMAND: ${sub^^}]"
    echo ".nf"
    "$q3amp" "$sub" --help | escape
    echo ".fi"
  } >>"$include"
done
help2man --no-info --section 1 \
  --name "re-amps audio files through the Corvane Q500-III bass amplifier plug-in" \
  --include "$include" --output "$out.new" "$q3amp"
# No date: the same sources give the same page (and the same package), whenever they are built.
sed -i -E 's/^(\.TH "?[^ ]+"? "?1"?) "[^"]*"/\1 ""/' "$out.new"
mv "$out.new" "$out"
