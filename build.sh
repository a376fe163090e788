#!/usr/bin/env bash
# Kestrune's one entry for newcomers and CI.
#   ./build.sh run    install what is missing, build, run the program
#   ./build.sh test   install what is missing, build, run every test:
#                     the normal build, the sanitizer build, and each fuzz
#                     target for a short time
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${KESTRUNE_FUZZ_SECONDS:-20}

configure_and_build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() { # dir
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 600
}

run_fuzzers() {
  configure_and_build build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=ON -DKESTRUNE_FUZZ=ON \
    -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF
  local failed=0
  for target in build-fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    local name corpus
    name=$(basename "$target")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
    echo "fuzz: $name for ${fuzz_seconds}s"
    if ! "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" > "build-fuzz/$name.log" 2>&1; then
      echo "fuzz: $name FAILED (see build-fuzz/$name.log)"; tail -n 40 "build-fuzz/$name.log"; failed=1
    fi
  done
  return $failed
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
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests build
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests build-asan
    run_fuzzers
    ;;
  *)
    echo "usage: $0 run [program options] | test" >&2
    exit 2
    ;;
esac
