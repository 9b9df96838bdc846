#!/usr/bin/env bash
# The end of a failed test run names what broke: a small project of its own
# whose tests pass, fail and time out, run by ctest in parallel with each
# failure's output, gives scripts/failed-tests.awk the console text that
# scripts/test.sh gives it. What it prints must hold each failed test's
# status line and output, none of a passing test's, and end with the names
# of exactly the failed tests.
# Usage: failed_tests_summary_test.sh CMAKE CTEST AWK_SCRIPT
set -euo pipefail
cmake=$1
ctest=$2
summary=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(summary_fixture NONE)
enable_testing()
foreach(i RANGE 1 8)
  add_test(NAME passes_${i} COMMAND sh -c "echo output of a passing test")
endforeach()
add_test(NAME fails COMMAND sh -c "echo first line of the failure; echo second line of the failure; exit 1")
add_test(NAME times_out COMMAND sh -c "echo before the time-out; sleep 30")
set_tests_properties(times_out PROPERTIES TIMEOUT 1)
PROJECT
"$cmake" -S "$scratch" -B "$scratch/build" >/dev/null
if "$ctest" --test-dir "$scratch/build" -j 4 --output-on-failure >"$scratch/console.txt" 2>&1; then
    echo "the fixture's tests all passed; two should have failed" >&2
    exit 1
fi
awk -f "$summary" "$scratch/console.txt" >"$scratch/summary.txt"
cat "$scratch/summary.txt"

fail() {
    echo "$*" >&2
    exit 1
}
for line in 'first line of the failure' 'second line of the failure' 'before the time-out'; do
    grep -q -x -F "$line" "$scratch/summary.txt" || fail "the summary lacks the output line: $line"
done
grep -q -E 'Test +#[0-9]+: fails .*[*]{3}Failed' "$scratch/summary.txt" ||
    fail "the summary lacks the failed test's status line"
! grep -q 'passing test\|passes_' "$scratch/summary.txt" || fail "the summary holds a passing test"
# The last lines: the heading, then exactly the two failed tests' names.
tail -n 3 "$scratch/summary.txt" >"$scratch/last.txt"
head -n 1 "$scratch/last.txt" | grep -q -x '== the tests that failed ==' ||
    fail "the summary does not end with the list of failed tests"
tail -n 2 "$scratch/last.txt" | sed 's/^[[:space:]]*[0-9]* - //' | LC_ALL=C sort >"$scratch/names.txt"
printf '%s\n' 'fails (Failed)' 'times_out (Timeout)' | cmp -s - "$scratch/names.txt" ||
    fail "the summary's last lines do not name exactly the failed tests: $(cat "$scratch/names.txt")"
