#!/usr/bin/env bash
# `cmake --install` puts the program and what it ships where the program
# finds them: installed into a temporary prefix and started from another
# folder, the program runs the emoji case of its self-test from the
# installed emoji pack (a program that found no pack would skip it).
#   install_test.sh CMAKE BUILD_DIR        (under tests/support/gui/run_with_xvfb.sh)
set -uo pipefail

cmake=${1:?usage: install_test.sh CMAKE BUILD_DIR}
build=$(cd "${2:?usage: install_test.sh CMAKE BUILD_DIR}" && pwd)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-install-test.XXXXXX") || exit 1
trap 'rm -rf "$prefix"' EXIT
failed=0

check() { # description, command...
  local what=$1
  shift
  if ! "$@"; then
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}

if ! "$cmake" --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1; then
  cat "$prefix/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi
check "the program is installed" test -x "$prefix/bin/kestrune"
for file in emoji-pack/pack emoji-pack/sequences emoji-noto/pack emoji-noto/sequences; do
  check "$file is installed beside it" test -f "$prefix/share/kestrune/$file"
done
# The sanitizer build's leak check does not reach into a display's driver.
out=$(cd / && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$prefix/bin/kestrune" --selftest-md 2>&1)
check "the self-test passes" grep -q 'selftest-md: PASS (0 failures)' <<<"$out"
check "its emoji case runs from the installed pack" test "$(grep -c SKIPPED <<<"$out")" = 0
[ "$failed" = 0 ] || echo "$out" >&2
exit "$failed"
