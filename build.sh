#!/usr/bin/env bash
# Kestrune's one entry for newcomers and CI.
#   ./build.sh run    install what is missing, build, run the program
#   ./build.sh test   install what is missing, build, run every test:
#                     the normal build, the sanitizer build, and each fuzz
#                     target for a short time
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)
# Every fuzz target runs: 20 s each on a machine of 8 cores or more, a time
# scaled to the cores below that (5 s each on two), so that the fuzz stage
# keeps its share of the run on a small machine.
fuzz_default=$((jobs >= 8 ? 20 : jobs * 20 / 8))
[ "$fuzz_default" -ge 5 ] || fuzz_default=5
fuzz_seconds=${KESTRUNE_FUZZ_SECONDS:-$fuzz_default}

configure_and_build() { # dir [--target name... --] extra cmake args...
  local dir=$1 start=$SECONDS targets=()
  shift
  if [ "${1:-}" = --target ]; then
    shift
    while [ "$1" != -- ]; do targets+=("$1"); shift; done
    shift
  fi
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
  echo "timing: $dir built in $((SECONDS - start)) s"
}

passed=0
failed=0
cases=0
skipped=0

# A stage that runs beside the tests of the stage before it, at a lower
# priority: those tests spend much of their time waiting (on windows, the
# test server and timers), and a build or a fuzzer takes what they leave.
# Its output is kept in a log and shown when it is waited for.
side_pid=
side_log=
side_start() { # log, command...: runs the command beside what comes next
  side_log=$1
  shift
  ( renice -n 10 -p "$BASHPID" >/dev/null; "$@" ) >"$side_log" 2>&1 &
  side_pid=$!
}
side_wait() { # returns the side stage's status after showing its output
  local rc=0
  wait "$side_pid" || rc=$?
  side_pid=
  cat "$side_log"
  return $rc
}
stop_tree() { # pid: that process and everything it started
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
side_stop() { # a failed stage ends the run: nothing is left running behind it
  [ -n "$side_pid" ] || return 0
  stop_tree "$side_pid"
  wait "$side_pid" 2>/dev/null || true
  side_pid=
}

summary_of() { # log: "failed total" of its last ctest summary
  sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$1" | tail -n 1
}

run_tests() { # dir [ctest args...]: runs its tests and adds them to the totals
  local dir=$1 log="$1/ctest-output.log" rc=0 total bad crashed again_bad start=$SECONDS
  shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@" 2>&1 | tee "$log" || rc=1
  read -r bad total < <(summary_of "$log")
  # Should LeakSanitizer's tracer, which stops every thread for the leak
  # check at exit, crash itself ("Tracer caught signal 11") after the
  # program's tests all passed (its known cause is switched off below), and
  # that be the only reason for every failure, the failed programs run once
  # more; any other failure stands.
  crashed=$(grep -c 'LeakSanitizer has encountered a fatal error' "$log" || true)
  if [ "$rc" -ne 0 ] && [ "${bad:-0}" -gt 0 ] && [ "$crashed" -eq "$bad" ]; then
    echo "tests: $bad failed only in LeakSanitizer's own tracer; running them once more"
    rc=0
    ctest --test-dir "$dir" --output-on-failure --timeout 600 --rerun-failed 2>&1 | tee "$log.again" || rc=1
    read -r again_bad _ < <(summary_of "$log.again")
    bad=${again_bad:-$bad}
  fi
  passed=$((passed + ${total:-0} - ${bad:-0}))
  failed=$((failed + ${bad:-0}))
  # A ctest entry is a program or a share of one: GoogleTest's reports say
  # how many cases ran in them.
  local run=0 skip=0
  if [ -d "$dir/test-results" ]; then
    run=$(cat "$dir"/test-results/*.xml 2>/dev/null | grep -c '<testcase .*status="run"' || true)
    skip=$(cat "$dir"/test-results/*.xml 2>/dev/null | grep -c '<testcase .*result="skipped"' || true)
  fi
  cases=$((cases + run))
  skipped=$((skipped + skip))
  echo "tests: $dir ran $run cases ($skip skipped) in ${total:-0} entries"
  echo "timing: $dir tests ran in $((SECONDS - start)) s"
  return $rc
}

fuzz_one() { # dir, target: runs one target for its time; its log stays in dir
  local dir=$1 target=$2 name corpus
  name=$(basename "$target")
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null
  # -timeout: an input that runs 30 s is a finding (a hang), not a stalled run
  if "$target" -max_total_time="$fuzz_seconds" -timeout=30 -print_final_stats=0 "$corpus" > "$dir/$name.log" 2>&1; then
    echo "fuzz: $name ran ${fuzz_seconds}s, no finding"
  else
    echo "fuzz: $name FAILED (see $dir/$name.log)"; tail -n 40 "$dir/$name.log"; return 1
  fi
}

run_fuzzers() { # dir: builds every fuzz target there, then runs them
  local dir=$1 start=$SECONDS targets
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_FUZZ=ON -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF \
    -DKESTRUNE_EMOJI_PACKS=OFF -DKESTRUNE_TEST_HOOKS=ON \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" >/dev/null || return 1
  mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\([a-z0-9_]*_fuzz\): .*/\1/p')
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}" || return 1
  echo "timing: $dir built in $((SECONDS - start)) s"
  run_fuzzers "$dir"
}

run_fuzzers() { # dir: every target, as many at once as there are cores
  local dir=$1 failed=0 running=0 target start=$SECONDS
  for target in "$dir"/*_fuzz; do
    [ -x "$target" ] || continue
    if [ "$running" -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
    fuzz_one "$dir" "$target" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  echo "timing: fuzz targets ran in $((SECONDS - start)) s"
  return $failed
}

check_format() { # every tracked C++ source must match .clang-format
  local files
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
  if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "format: sources differ from .clang-format (run: git ls-files '*.cpp' '*.h' | xargs clang-format -i)" >&2
    return 1
  fi
  echo "format: ${#files[@]} sources match .clang-format"
}

case "${1:-}" in
  run)
    # Without --host, the program is pointed at the bundled protocol test
    # server on loopback, whose keys and state live in build/local-server/:
    # started here (and stopped when the window closes), or reused when an
    # earlier `./build.sh run` still has it running. Test switches:
    # KESTRUNE_RUN_SKIP_BUILD=1 (no install, no build), KESTRUNE_RUN_BUILD_DIR,
    # KESTRUNE_RUN_STATE_DIR, KESTRUNE_RUN_PROGRAM (a stand-in for the window).
    shift
    run_build=${KESTRUNE_RUN_BUILD_DIR:-build}
    run_cmake_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_TEST_HOOKS=OFF)
    if [ "${KESTRUNE_RUN_SKIP_BUILD:-0}" != 1 ]; then
      ./scripts/install-deps.sh
      # Only the window and the bundled server: a first run need not wait
      # for the tests and benchmarks to build.
      cmake -S . -B "$run_build" -G Ninja "${run_cmake_flags[@]}" >/dev/null
      cmake --build "$run_build" -j "$jobs" --target kestrune kestrune_testserver_cli
    fi
    run_build=$(cd "$run_build" && pwd)
    program=${KESTRUNE_RUN_PROGRAM:-$run_build/kestrune}
    for arg in "$@"; do
      case "$arg" in --host | --host=*) exec "$program" "$@" ;; esac
    done

    server_bin=$run_build/kestrune-testserver
    state=${KESTRUNE_RUN_STATE_DIR:-$run_build/local-server}
    mkdir -p -m 700 "$state"
    state=$(cd "$state" && pwd)
    server_pid=
    started=0

    # The pid file names our server only while that process runs this
    # program on this folder.
    ours() { # pid
      local args=()
      [ -r "/proc/$1/cmdline" ] || return 1
      mapfile -d '' -t args < "/proc/$1/cmdline" 2>/dev/null || return 1
      [ "${#args[@]}" -ge 3 ] && [ "${args[0]}" = "$server_bin" ] || return 1
      local i
      for ((i = 1; i + 1 < ${#args[@]}; i++)); do
        [ "${args[i]}" = --keys ] && [ "${args[i + 1]}" = "$state" ] && return 0
      done
      return 1
    }
    stop_server() { # only the one this invocation started; waits so that it writes its state
      [ "$started" = 1 ] && [ -n "$server_pid" ] || return 0
      local pid=$server_pid
      server_pid=
      kill -TERM "$pid" 2>/dev/null || true
      if ! wait "$pid"; then
        echo "run: the bundled server did not stop cleanly (see $state/server.log)" >&2
      fi
      [ "$(cat "$state/server.pid" 2>/dev/null)" = "$pid" ] && rm -f "$state/server.pid"
      return 0
    }
    trap stop_server EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM

    # One invocation at a time decides whether to start a server.
    exec {run_lock}>"$state/run.lock"
    flock "$run_lock"
    old_pid=$(cat "$state/server.pid" 2>/dev/null || true)
    if [[ "$old_pid" =~ ^[0-9]+$ ]] && ours "$old_pid" && [ -s "$state/port" ]; then
      port=$(cat "$state/port")
      echo "run: using the bundled server already running (pid $old_pid) on 127.0.0.1:$port" >&2
    else
      # The port of the last run when it is free, so that the window finds
      # the accounts it keeps under this server's address; else any port.
      ask=$(cat "$state/port" 2>/dev/null || true)
      [[ "$ask" =~ ^[0-9]+$ ]] || ask=0
      rm -f "$state/port" "$state/server.pid"
      while :; do
        "$server_bin" --port "$ask" --keys "$state" --port-file "$state/port" >>"$state/server.log" 2>&1 {run_lock}>&- &
        server_pid=$!
        started=1
        echo "$server_pid" >"$state/server.pid"
        for _ in $(seq 100); do
          [ -s "$state/port" ] && break
          kill -0 "$server_pid" 2>/dev/null || break
          sleep 0.1
        done
        [ -s "$state/port" ] && break
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
        rm -f "$state/server.pid"
        if [ "$ask" != 0 ] && tail -n 1 "$state/server.log" | grep -q "cannot listen"; then
          ask=0
          continue
        fi
        echo "run: the bundled server did not start; the end of $state/server.log:" >&2
        tail -n 5 "$state/server.log" >&2
        exit 1
      done
      port=$(cat "$state/port")
      echo "run: started the bundled server (pid $server_pid) on 127.0.0.1:$port; its log: $state/server.log" >&2
    fi
    flock -u "$run_lock"
    exec {run_lock}>&-
    if [[ ! "$port" =~ ^[0-9]+$ ]]; then
      echo "run: $state/port does not hold a port" >&2
      exit 1
    fi

    rc=0
    "$program" --host "127.0.0.1:$port" "$@" || rc=$?
    stop_server
    exit $rc
    ;;
  test)
    ./scripts/install-deps.sh
    check_format
    rm -rf build/test-results build-asan/test-results build-tsan/test-results
    # The test hooks (KESTRUNE_TEST_NOW pins the program's clocks) are on in
    # the test builds and off in the program ./build.sh run builds.
    # Line tables only in the test builds: a failure still shows file and
    # line, and the builds with their ~190 test programs stay within a few
    # gigabytes of disk (full debug information took about 7 GB).
    # The test programs' own sources compile without optimisation (the code
    # under test keeps its optimisation): half the compile time.
    normal_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_TEST_HOOKS=ON -DKESTRUNE_TESTS_UNOPTIMIZED=ON
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
    # One clang build serves the sanitizer tests and the fuzz targets. The
    # code under test is built at -O1, which keeps every check and runs its
    # tests about a quarter faster than unoptimised code; the test programs'
    # own sources stay unoptimised.
    asan_flags=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_FUZZ=ON -DKESTRUNE_BENCH=OFF -DKESTRUNE_TESTS_UNOPTIMIZED=ON
      -DKESTRUNE_TEST_HOOKS=ON -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only")
    # ThreadSanitizer over the tests that run threads: the network engine and
    # pool, the client engine (connection, session, client record) and the
    # protocol test server (only those targets are built in this directory,
    # and only their ctest entries carry the label "threaded").
    mapfile -t tsan_targets < <(grep -v '^#' scripts/threaded-tests.txt | awk 'NF {print $1}')
    tsan_only=()
    # A machine of fewer than 4 cores cannot build the three builds and run
    # all their tests within the 45 minutes a run may take there; it runs a
    # shorter set, and says so. The full run stays the default elsewhere.
    small=0
    [ "$jobs" -ge 4 ] || small=1
    if [ "$small" = 1 ]; then
      echo "tests: this machine has $jobs cores (fewer than 4), so the run is shortened to fit 45 minutes:"
      echo "tests:  - the normal build builds only the program and the bundled server, and runs no tests:"
      echo "tests:    every one of its tests runs in the sanitizer build, with more checks"
      echo "tests:  - ThreadSanitizer runs the network engine and pool, the connection, the session, the store"
      echo "tests:    and the test server, not the client engine's programs (kestrune_client_*), which run in the"
      echo "tests:    sanitizer build; a machine of 4 cores or more runs them under ThreadSanitizer too"
      echo "tests:  - each fuzz target runs ${fuzz_seconds} s (20 s on 8 cores)"
      mapfile -t tsan_targets < <(printf '%s\n' "${tsan_targets[@]}" | grep -v '^kestrune_client_')
      tsan_only=(-E '^kestrune_client_')
    fi
    tsan_flags=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_TSAN=ON -DKESTRUNE_BENCH=OFF -DKESTRUNE_TESTS_UNOPTIMIZED=ON
      -DKESTRUNE_TEST_HOOKS=ON -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG"
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG")
    trap side_stop EXIT
    if [ "$small" = 1 ]; then
      configure_and_build build --target kestrune kestrune_testserver_cli -- "${normal_flags[@]}"
      configure_and_build build-asan "${asan_flags[@]}"
    else
      configure_and_build build "${normal_flags[@]}"
      # the sanitizer build compiles while the normal build's tests run
      side_start build/side-build-asan.log configure_and_build build-asan "${asan_flags[@]}"
      run_tests build
      side_wait
    fi
    # intercept_tls_get_addr=0: the leak check's tracer read a block of the
    # thread-local storage that the GL driver's libraries allocate when loaded
    # at run time (recorded with a start near 0), and crashed with "Tracer
    # caught signal 11" in about one window test run in twelve under load.
    # Without that record the check still scans every thread's stack and its
    # static thread-local storage, which holds all of this program's own.
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # The thread build compiles while the sanitizer tests run.
    side_start build/side-build-tsan.log configure_and_build build-tsan --target "${tsan_targets[@]}" -- "${tsan_flags[@]}"
    run_tests build-asan
    side_wait
    # The fuzz targets run beside the thread tests.
    side_start build/side-fuzz.log run_fuzzers build-asan
    TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -L threaded ${tsan_only[@]+"${tsan_only[@]}"}
    fuzz_rc=0
    side_wait || fuzz_rc=1
    echo "timing: all of it $SECONDS s"
    echo "tests: $passed passed, $failed failed ($cases cases run, $skipped skipped)"
    exit $fuzz_rc
    ;;
  *)
    echo "usage: $0 run [program options] | test" >&2
    exit 2
    ;;
esac
