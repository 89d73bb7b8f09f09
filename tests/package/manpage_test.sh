#!/usr/bin/env bash
# q3amp's manual page renders with no warning of man or groff, and says what q3amp says: its
# version and every subcommand.
#   manpage_test.sh PAGE Q3AMP
set -euo pipefail
page=$1 q3amp=$2
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "FAIL: the manual page renders with warnings:"; echo "$warnings"; exit 1; }
text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
version=$("$q3amp" --version)
grep -qF "$version" <<<"$text" || { echo "FAIL: the page does not give the version ($version)"; exit 1; }
for sub in render demo params presets save-preset state response spice; do
  grep -qE "^SUBCOMMAND: ${sub^^}" <<<"$text" || { echo "FAIL: no section for $sub"; exit 1; }
done
grep -qF -- "--ir FILE" <<<"$text" || { echo "FAIL: the render options are missing"; exit 1; }
echo "the manual page renders cleanly ($(wc -l <<<"$text") lines)"
