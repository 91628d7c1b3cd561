#!/usr/bin/env bash
# Runs scripts/test's ctest step over a small project: a test that fails once
# and then passes is retried and named, one that fails every try fails the run
# after three tries, and one that passes at once is not named.
set -euo pipefail
repo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-retry-report.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(retry_report NONE)
enable_testing()
# Counts its own tries in the build folder; passes from the second on. The
# name carries a parameter suffix as discovered GoogleTest names do.
add_test(NAME [=[Suite/Flaky.Case/one  # GetParam() = 1]=]
         COMMAND sh -c "n=$(cat tries 2>/dev/null || echo 0); n=$((n+1)); echo $n >tries; [ $n -ge 2 ]")
add_test(NAME Steady.Passes COMMAND true)
add_test(NAME Steady.Fails COMMAND sh -c "echo x >>fails; false")
CMAKE
cmake -S "$work" -B "$work/build" -G Ninja >/dev/null

source "$repo/scripts/test"
jobs=2
rc=0
out=$(run_tests "$work/build" 2>&1) || rc=$?

fail() {
  echo "FAIL: $1"
  echo "---- output ----"
  echo "$out"
  exit 1
}
((rc != 0)) || fail "the run passed although a test failed every try"
[[ $(wc -l <"$work/build/fails") -eq 3 ]] || fail "the failing test was not tried exactly three times"
grep -q '^  Suite/Flaky.Case/one (failed 1 time before passing)$' <<<"$out" ||
  fail "the test that passed on its second try is not named"
! grep -q 'Steady\.\(Passes\|Fails\) (failed' <<<"$out" || fail "a test that needed no retry or never passed is named"
[[ -s "$work/build/ctest-output.log" ]] || fail "the run's output was not kept"
echo "ok"
