#!/usr/bin/env bash
# The kill -9 fault test at its full size: 2,000 pictures imported through the real program
# with 20 kills at random points (CTest runs it smaller). Prints the test's result and the
# seed of the run; VARNICA_KILL_TEST_SEED repeats a run, VARNICA_KILL_TEST_FILES and
# VARNICA_KILL_TEST_KILLS change its size.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build" varnica varnica_tests >/dev/null
export VARNICA_KILL_TEST_FILES="${VARNICA_KILL_TEST_FILES:-2000}"
export VARNICA_KILL_TEST_KILLS="${VARNICA_KILL_TEST_KILLS:-20}"
start=$(date +%s.%N)
status=0
"${VARNICA_BUILD_DIR:-$root/build}/varnica_tests" --gtest_filter='KillAnywhere.AnImport*' \
  --gtest_output=xml:"${TMPDIR:-/tmp}/kill_anywhere.xml" || status=$?
seed=$(grep -o 'name="seed" value="[0-9]*"' "${TMPDIR:-/tmp}/kill_anywhere.xml" | head -1 | grep -o '[0-9]\+' || true)
awk -v a="$(date +%s.%N)" -v b="$start" -v f="$VARNICA_KILL_TEST_FILES" -v k="$VARNICA_KILL_TEST_KILLS" \
  'BEGIN { printf "files=%d kills=%d took %.1f s\n", f, k, a - b }'
echo "seed=${seed:-unknown} exit=$status"
exit "$status"
