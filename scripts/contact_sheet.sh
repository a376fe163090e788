#!/usr/bin/env bash
# Draws every screen the program reaches from its command line, in two
# themes (or those named), for a person to look at: one PNG per screen per
# theme and one contact sheet per theme with each screen under its name.
# The real program runs against the protocol test server under Xvfb, on
# the screenshot suite's scene (a direct chat with every kind of message,
# a group, a channel, an instance, backups).
#   scripts/contact_sheet.sh OUTDIR [THEME...]      (themes 0-6, default 0 1)
# BUILD names the build directory (default build); it must be configured
# with -DKESTRUNE_TEST_HOOKS=ON (the scene's clocks are pinned).
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 OUTDIR [THEME...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
out=$1
shift
themes=${*:-0 1}
mkdir -p "$out"
out=$(cd "$out" && pwd)

ninja -C "$build" screenshot_suite_test
cd "$root"
KESTRUNE_CONTACT_SHEET_DIR="$out" KESTRUNE_CONTACT_SHEET_THEMES="$themes" \
  KESTRUNE_XVFB_SCREEN=1600x1500x24 PULSE_SERVER=unix:/nonexistent/kestrune-contact-sheet-has-no-sound \
  "$root/tests/support/gui/run_with_xvfb.sh" "$build/screenshot_suite_test" \
  --gtest_filter='ContactSheetTest.*'
