#!/usr/bin/env bash
# What an idle signed-in window costs: for each program given, a new account
# is registered on a private test server and the window left on its home
# screen, untouched; after a settling time the wake-ups (voluntary context
# switches: waits that ended) of the program's own threads, the GL driver's
# named ones apart (llvmpipe and the other Mesa workers; its unnamed helper
# threads sleep while nothing is drawn), and the processor time of the whole
# process are counted over the measured seconds.
# Each program runs on its own Xvfb and server, one after the other, so the
# figures of two builds (main's and this one) come from one run.
#   scripts/idle_figures.sh [--seconds N] [--threads] BUILD_DIR [BUILD_DIR...]
# A build directory holds kestrune and kestrune-testserver. --threads also
# prints each thread's wake-ups a second.
set -u
seconds=60
settle=10
per_thread=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --threads) per_thread=1; shift ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--seconds N] [--threads] BUILD_DIR..." >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
xvfb=$here/tests/support/gui/run_with_xvfb.sh
hz=$(getconf CLK_TCK)

# "switches ticks" of one process's threads: the GL driver's apart, and the
# whole process's processor time in clock ticks.
sample() { # pid
  local own=0 t name v n
  for t in /proc/"$1"/task/*; do
    name=$(cat "$t/comm" 2>/dev/null) || continue
    case "$name" in llvmpipe* | gallium* | glsl* | disk_cache* | radeon* | si_* | gdrv*) continue ;; esac
    v=$(awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null)
    own=$((own + ${v:-0}))
  done
  n=$(awk '{print $14 + $15}' /proc/"$1"/stat 2>/dev/null)
  echo "$own ${n:-0}"
}

threads() { # pid: "tid:name switches" a line for each thread
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s:%s %s\n' "${t##*/}" "$(cat "$t/comm" 2>/dev/null)" \
      "$(awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null)"
  done
}

measure() { # build dir
  local dir work port spid kpid a b t0 t1 before after
  dir=$(cd "$1" && pwd)
  work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-idle.XXXXXX")
  "$dir/kestrune-testserver" --port 0 --keys "$work/server" --port-file "$work/port" >"$work/server.log" 2>&1 &
  spid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(cat "$work/port" 2>/dev/null)
  if [ -z "$port" ]; then echo "$1: the test server did not start" >&2; kill "$spid"; return 1; fi
  "$xvfb" "$dir/kestrune" --host "127.0.0.1:$port" --user idle --pass 'idle-figures-pass' --register \
    --autoconnect --data "$work/data" >"$work/window.log" 2>&1 &
  local wrap=$!
  kpid=
  for _ in $(seq 100); do
    kpid=$(pgrep -P "$wrap" -x kestrune | head -n 1)
    [ -n "$kpid" ] && break
    sleep 0.1
  done
  if [ -z "$kpid" ]; then echo "$1: the window did not start" >&2; kill "$wrap" "$spid"; return 1; fi
  sleep "$settle"
  [ "$per_thread" = 1 ] && before=$(threads "$kpid")
  read -r a t0 < <(sample "$kpid")
  sleep "$seconds"
  read -r b t1 < <(sample "$kpid")
  [ "$per_thread" = 1 ] && after=$(threads "$kpid")
  local signed=no
  grep -q . "$work/server.log" && [ -d "$work/data" ] && signed=yes
  awk -v w=$((b - a)) -v c=$((t1 - t0)) -v s="$seconds" -v hz="$hz" -v name="$1" -v n="$(ls /proc/"$kpid"/task | wc -l)" \
    'BEGIN {printf "%-28s %5d threads  %7.1f wake-ups/s (own threads)  %6.2f s CPU in %d s = %5.2f %% of a core\n",
            name, n, w / s, c / hz, s, 100 * c / hz / s}'
  if [ "$per_thread" = 1 ]; then
    join <(echo "$before" | sort) <(echo "$after" | sort) 2>/dev/null |
      awk -v s="$seconds" '{d = $3 - $2; if (d > 0) printf "    %-24s %7.1f /s\n", $1, d / s}' | sort -k2 -nr
  fi
  kill "$kpid" 2>/dev/null
  wait "$wrap" 2>/dev/null
  kill "$spid" 2>/dev/null
  wait "$spid" 2>/dev/null
  rm -rf "$work"
}

echo "idle signed-in window, home screen of an empty account, $seconds s after $settle s; load: $(uptime)"
for d in "$@"; do measure "$d"; done
echo "load after: $(uptime)"
