#!/usr/bin/env bash
# Kestrune's one entry for newcomers and CI.
#   ./build.sh run    install what is missing, build, run the program
#   ./build.sh test   install what is missing, build, run every test:
#                     the normal build, the sanitizer build, and each fuzz
#                     target for a short time
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)
# 20 s per fuzz target; 10 s on a machine of one or two cores, so that the
# whole test command stays well under 20 minutes there too
if [ "$jobs" -le 2 ]; then fuzz_default=10; else fuzz_default=20; fi
fuzz_seconds=${KESTRUNE_FUZZ_SECONDS:-$fuzz_default}

configure_and_build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

passed=0
failed=0

run_tests() { # dir [ctest args...]: runs its tests and adds them to the totals
  local dir=$1 log="$1/ctest-output.log" rc=0 total bad
  shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@" 2>&1 | tee "$log" || rc=1
  read -r bad total < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
  passed=$((passed + ${total:-0} - ${bad:-0}))
  failed=$((failed + ${bad:-0}))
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

run_fuzzers() { # dir: every target, as many at once as there are cores
  local dir=$1 failed=0 running=0 target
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
    shift
    ./scripts/install-deps.sh
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    exec ./build/kestrune "$@"
    ;;
  test)
    ./scripts/install-deps.sh
    check_format
    # The test hooks (KESTRUNE_TEST_NOW pins the program's clocks) are on in
    # the test builds and off in the program ./build.sh run builds.
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_TEST_HOOKS=ON
    run_tests build
    # One clang build serves the sanitizer tests and the fuzz targets.
    configure_and_build build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_FUZZ=ON -DKESTRUNE_BENCH=OFF \
      -DKESTRUNE_TEST_HOOKS=ON
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    run_tests build-asan
    # ThreadSanitizer over the tests that run threads: the network engine and
    # pool, the client engine (connection, session, client record) and the
    # protocol test server (only those targets are built in this directory).
    cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_TSAN=ON -DKESTRUNE_BENCH=OFF >/dev/null
    cmake --build build-tsan -j "$jobs" --target network_engine_test network_pool_test conn_test \
      client_session_test client_session_keys_test kestrune_client_test kestrune_client_cycles_test \
      kestrune_client_run_test kestrune_client_run_steps_test kestrune_client_run_modes_test kestrune_client_api_test \
      kestrune_client_jobs_race_test kestrune_client_run_rooms_test test_server_test test_server_exchanges_test
    TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan \
      -R '^(NetEngine|NetPool|ConnTest|SessionTest|SessionKeysTest|ScopeWrapper|ClientTest|ClientCycles|ClientRunTest|ClientRunSocket|ClientRunSteps|ClientModesTest|ApiTest|ClientJobsRace|ClientRoomsTest|TestServerTest|TestServerExchanges)\.'
    fuzz_rc=0
    run_fuzzers build-asan || fuzz_rc=1
    echo "tests: $passed passed, $failed failed"
    exit $fuzz_rc
    ;;
  *)
    echo "usage: $0 run [program options] | test" >&2
    exit 2
    ;;
esac
