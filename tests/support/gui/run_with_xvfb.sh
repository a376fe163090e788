#!/usr/bin/env bash
# Runs one GUI test program (or any command) against a private Xvfb server.
# Xvfb picks a free display number itself and reports it on a pipe
# (-displayfd), so parallel runs never race for a number; the server is
# stopped by its own pid when the command ends. The sanitizer build's leak
# check gets the suppressions for Mesa, X11, fontconfig and FreeType.
#   run_with_xvfb.sh PROGRAM [ARGS...]
# KESTRUNE_XVFB_SCREEN sets the screen (default 1280x1024x24).
set -u

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-xvfb.XXXXXX") || exit 1
xvfb_pid=

stop_server() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
  fi
  rm -rf "$work"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

mkfifo "$work/displayfd" || exit 1
Xvfb -displayfd 3 -screen 0 "${KESTRUNE_XVFB_SCREEN:-1280x1024x24}" -nolisten tcp -noreset \
  3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!

display=
if ! read -r -t 20 display <"$work/displayfd" || [ -z "$display" ]; then
  echo "run_with_xvfb: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$display"
if [ -f "$here/lsan.supp" ]; then
  export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
"$@"
exit $?
