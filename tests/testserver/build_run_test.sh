#!/usr/bin/env bash
# `./build.sh run` on an already built tree (no install, no build), with its
# bundled server in a temporary folder: the server starts, the window gets
# --host 127.0.0.1:<its port>, a second run with --data reuses it and leaves
# it running, and when the first window closes (or Ctrl-C reaches the run)
# the server is gone and its state file is there; a run with --host starts
# no server; a broken state file stops the run and is kept.
#   build_run_test.sh BUILD_DIR        (under tests/support/gui/run_with_xvfb.sh)
# The window is a stand-in that records its arguments. To drive the real
# window instead, set KESTRUNE_RUN_TEST_WINDOW to the program: the stand-in
# records and checks as before, then execs it with the same arguments; set
# KESTRUNE_RUN_TEST_CLOSER to a command that closes the window it opens (the
# stand-in starts it in the background just before).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: build_run_test.sh BUILD_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-run-test.XXXXXX") || exit 1
passed=0
failed=0
trap 'rm -rf "$work"' EXIT

check() { # description, command...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}

export KESTRUNE_RUN_SKIP_BUILD=1 KESTRUNE_RUN_BUILD_DIR="$build"
export KESTRUNE_RUN_PROGRAM="$work/window" RUN_TEST_WORK="$work" RUN_TEST_ROOT="$root"
cat >"$work/window" <<'EOF'
#!/usr/bin/env bash
# Records its arguments (one per line) as args-first, or args-second when
# given --data; the first one runs a second `build.sh run --data` while it is
# "open" and notes whether the server outlived that run.
name=first
for a in "$@"; do [ "$a" = --data ] && name=second; done
printf '%s\n' "$@" >"$RUN_TEST_WORK/args-$name"
state=$KESTRUNE_RUN_STATE_DIR
if [ "$name" = first ] && [ "${RUN_TEST_MODE:-}" = nested ]; then
  cat "$state/server.pid" >"$RUN_TEST_WORK/pid"
  "$RUN_TEST_ROOT/build.sh" run --data "$RUN_TEST_WORK/second-data" >"$RUN_TEST_WORK/nested.log" 2>&1
  echo $? >"$RUN_TEST_WORK/nested-rc"
  kill -0 "$(cat "$RUN_TEST_WORK/pid")" 2>/dev/null && echo alive >"$RUN_TEST_WORK/after-second"
fi
if [ "${RUN_TEST_MODE:-}" = wait ]; then
  cat "$state/server.pid" >"$RUN_TEST_WORK/pid"
  # Until the Ctrl-C below, which comes as soon as "ready" is there: a
  # foreground sleep started after it could miss a signal that lands while
  # the shell starts it (the shell then waits the whole sleep out). The trap
  # takes it wherever it lands, and the stand-in ends by it as a window
  # would.
  trap 'kill "$sleeper" 2>/dev/null; trap - INT; kill -INT $$' INT
  sleep 600 &
  sleeper=$!
  touch "$RUN_TEST_WORK/ready"
  wait "$sleeper"
fi
if [ -n "${KESTRUNE_RUN_TEST_WINDOW:-}" ]; then
  [ -n "${KESTRUNE_RUN_TEST_CLOSER:-}" ] && $KESTRUNE_RUN_TEST_CLOSER &
  exec "$KESTRUNE_RUN_TEST_WINDOW" "$@"
fi
exit 0
EOF
chmod +x "$work/window"

run() { # build.sh run with the arguments; its output in $work/run.log
  "$root/build.sh" run "$@" >"$work/run.log" 2>&1
}
gone() { [[ "$1" =~ ^[0-9]+$ ]] && [ ! -e "/proc/$1" ]; }
line_is() { [ "$(sed -n "$2p" "$1" 2>/dev/null)" = "$3" ]; }

# 1. A fresh folder: the server starts, both windows get its port, the
# second run leaves it running, the first stops it.
export KESTRUNE_RUN_STATE_DIR="$work/local-server"
RUN_TEST_MODE=nested run
rc=$?
state=$KESTRUNE_RUN_STATE_DIR
check "the first run exits 0 (got $rc)" [ "$rc" = 0 ]
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$state/server.log" | tail -n 1)
check "the server logged its port" [ -n "$port" ]
check "the window got --host 127.0.0.1:$port" line_is "$work/args-first" 1 --host
check "... with the server's port" line_is "$work/args-first" 2 "127.0.0.1:$port"
check "the second window got the same server" line_is "$work/args-second" 2 "127.0.0.1:$port"
check "... and its own --data" line_is "$work/args-second" 4 "$work/second-data"
check "the second run exits 0" line_is "$work/nested-rc" 1 0
check "the second run reused the running server" grep -q "using the bundled server already running" "$work/nested.log"
check "the server outlived the second window" [ -f "$work/after-second" ]
pid=$(cat "$work/pid" 2>/dev/null)
check "the server's pid is gone" gone "$pid"
check "its pid file is gone" [ ! -e "$state/server.pid" ]
check "its state file exists" [ -s "$state/state.bin" ]
check "its state file is private" [ "$(stat -c %a "$state/state.bin")" = 600 ]
check "its folder is private" [ "$(stat -c %a "$state")" = 700 ]

# 2. The next run asks for the same port (the window keeps its accounts
# under the server's address), and takes another when that one is taken.
rm -f "$work/args-first"
run
check "a second run exits 0" [ $? = 0 ]
check "... on the same port" line_is "$work/args-first" 2 "127.0.0.1:$port"
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
open(sys.argv[2], "w").close(); time.sleep(600)' "$port" "$work/taken" &
holder=$!
for _ in $(seq 600); do
  [ -e "$work/taken" ] && break
  sleep 0.1
done
run
check "a run whose port is taken exits 0" [ $? = 0 ]
check "... on another port" [ "$(sed -n 2p "$work/args-first")" != "127.0.0.1:$port" ]
check "... that it got from the server" grep -q "^127\.0\.0\.1:[0-9][0-9]*$" <(sed -n 2p "$work/args-first")
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

# 3. With --host nothing is started: the arguments go to the window as given.
rm -f "$work/args-first"
run --host example.org:7420 --theme 2
check "a run with --host exits 0" [ $? = 0 ]
check "its window got exactly the arguments" [ "$(cat "$work/args-first")" = $'--host\nexample.org:7420\n--theme\n2' ]
check "... and no server was started" [ ! -e "$state/server.pid" ]

# 4. Ctrl-C while the window is open: the server still stops and writes its state.
rm -f "$state/state.bin" "$work/ready" "$work/pid"
set -m
RUN_TEST_MODE=wait run &
run_pid=$!
set +m
for _ in $(seq 600); do
  [ -e "$work/ready" ] && break
  sleep 0.1
done
check "the window opened" [ -e "$work/ready" ]
kill -INT -- "-$run_pid"
wait "$run_pid"
rc=$?
check "Ctrl-C ends the run with 130 (got $rc)" [ "$rc" = 130 ]
pid=$(cat "$work/pid" 2>/dev/null)
check "the server's pid is gone after Ctrl-C" gone "$pid"
check "the state was written at the stop" [ -s "$state/state.bin" ]

# 5. A broken state file: the run fails, says why, and keeps the file.
export KESTRUNE_RUN_STATE_DIR="$work/broken"
mkdir -m 700 "$KESTRUNE_RUN_STATE_DIR"
printf 'not a state file at all' >"$KESTRUNE_RUN_STATE_DIR/state.bin"
rm -f "$work/args-first"
run
rc=$?
check "a broken state file fails the run (got $rc)" [ "$rc" = 1 ]
check "... saying why" grep -q "state.bin is not a state file of the test server; the file is kept as it is" "$work/run.log"
check "... keeping the file" [ "$(cat "$KESTRUNE_RUN_STATE_DIR/state.bin")" = "not a state file at all" ]
check "... without opening the window" [ ! -e "$work/args-first" ]

# 6. The real window against the server the run started, closed once it
# is mapped by a stop signal, which the program takes as its window's close
# button (no window manager runs here to send that); the server stops with
# it.
export KESTRUNE_RUN_STATE_DIR="$work/real"
cat >"$work/closer" <<'EOF'
#!/usr/bin/env bash
# Waits for the window (a slow build may take minutes to show it), then
# stops the program that shows it and waits for it to end.
win=$(timeout 240 xdotool search --sync --onlyvisible --name '^Kestrune$' 2>/dev/null | head -n 1)
if [ -z "$win" ]; then
  echo "closer: no window to close" >"$RUN_TEST_WORK/closer-failed"
  exit 0
fi
pid=$(xdotool getwindowpid "$win" 2>/dev/null)
if [ -z "$pid" ]; then
  echo "closer: the window names no process" >"$RUN_TEST_WORK/closer-failed"
  exit 0
fi
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 120); do
  kill -0 "$pid" 2>/dev/null || exit 0
  sleep 1
done
echo "closer: the window did not close" >"$RUN_TEST_WORK/closer-failed"
EOF
chmod +x "$work/closer"
rm -f "$work/args-first" "$work/pid"
# Under the leak check: Mesa unloads its software GL driver as the display
# closes, before the check runs, so the driver's allocations it keeps for the
# process's life can no longer be named and no suppression can match them.
# Preloaded, the driver stays mapped (the desktop toolkit did that before the
# window stopped bringing it up at start).
gl_driver=/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so
preload=
if [ -n "${ASAN_OPTIONS:-}" ] && [ -f "$gl_driver" ]; then preload="$gl_driver"; fi
XDG_DATA_HOME="$work/xdg" KESTRUNE_RUN_TEST_WINDOW="$build/kestrune" KESTRUNE_RUN_TEST_CLOSER="$work/closer" \
  LD_PRELOAD="$preload" timeout 300 "$root/build.sh" run >"$work/run.log" 2>&1
rc=$?
check "the real window ran and closed cleanly on a stop signal (got $rc)" [ "$rc" = 0 ]
check "... closed by the closer" [ ! -e "$work/closer-failed" ]
check "... against the bundled server" line_is "$work/args-first" 1 --host
check "... whose pid file is gone afterwards" [ ! -e "$KESTRUNE_RUN_STATE_DIR/server.pid" ]
check "... and whose state was written" [ -s "$KESTRUNE_RUN_STATE_DIR/state.bin" ]
check "... the window kept its data under XDG_DATA_HOME" [ -d "$work/xdg/kestrune" ]

echo "build_run: $passed passed, $failed failed"
[ "$failed" = 0 ]
