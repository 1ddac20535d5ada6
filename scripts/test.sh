#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the whole test suite; then runs the
# tests that exercise threads once more under ThreadSanitizer, the whole suite
# under AddressSanitizer with UndefinedBehaviorSanitizer, and the fuzz targets
# briefly. It ends with one line that counts the tests of every phase, and
# exits non-zero when any test failed or any phase could not be built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
# Most tests spend their time waiting (timers, sockets, child processes, the
# Redis nodes), so the suites run twice as many tests at once as there are cores.
test_jobs=$((jobs * 2))
bash "$root/scripts/install-deps.sh"

passed=0
failed=0
skipped=0
# The value of the named attribute of the report's test suite (its first).
junit_count() {
  grep -o "[[:space:]]$1=\"[0-9]*\"" "$2" | head -n 1 | grep -o '[0-9][0-9]*' || echo 0
}
# Runs CTest in the build folder given first, with the options after it, and
# adds its counts (read from its JUnit report) to the totals. A phase whose
# tests fail, or that reports nothing, does not stop the others.
run_tests() {
  local dir="$1"
  shift
  local report="$dir/ctest-report.xml"
  rm -f "$report"
  (cd "$dir" && "$@" --output-junit "$report") || true
  if [ ! -s "$report" ]; then
    echo "$dir: CTest wrote no report"
    failed=$((failed + 1))
    return
  fi
  local tests failures skips
  tests=$(junit_count tests "$report")
  failures=$(junit_count failures "$report")
  skips=$(junit_count skipped "$report")
  passed=$((passed + tests - failures - skips))
  failed=$((failed + failures))
  skipped=$((skipped + skips))
}
# A phase that cannot be built counts as one failure; its tests are not run.
build() {
  if ! cmake --build "$@"; then
    echo "the build in $1 failed: its tests were not run"
    failed=$((failed + 1))
    return 1
  fi
}
summary() {
  local line="$passed passed, $failed failed"
  [ "$skipped" -gt 0 ] && line="$line, $skipped skipped"
  echo "$line"
}
trap summary EXIT

# The four builds are the presets of CMakePresets.json.
cd "$root"
cmake --preset plain > /dev/null
if build "$root/build" -j"$jobs"; then
  run_tests "$root/build" ctest --output-on-failure -j"$test_jobs"
fi

# Only the programs of the tests labelled threaded (and what they start) are built here.
# The sanitizer builds are -O1 with line tables only (enough for the reports' stacks).
cmake --preset tsan > /dev/null
if build "$root/build-tsan" -j"$jobs" --target harklet_threaded_tests; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_tests "$root/build-tsan" ctest -L threaded --output-on-failure -j"$test_jobs"
fi

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails its test. Only system libraries' leaks are suppressed.
cmake --preset asan > /dev/null
if build "$root/build-asan" -j"$jobs"; then
  ASAN_OPTIONS="detect_leaks=1 strict_string_checks=1 detect_stack_use_after_return=1" \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" run_tests "$root/build-asan" ctest --output-on-failure -j"$test_jobs"
fi

# The fuzz targets, a few seconds each, built with clang (long runs: see the README).
if command -v clang++ > /dev/null && command -v clang > /dev/null; then
  cmake --preset fuzz > /dev/null
  if build "$root/build-fuzz" -j"$jobs" --target harklet_fuzzers; then
    run_tests "$root/build-fuzz" ctest -L fuzz --output-on-failure -j"$jobs"
  fi
else
  echo "clang is not installed: the fuzz targets were not built or run"
fi

[ "$failed" -eq 0 ]
