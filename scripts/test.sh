#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the whole test suite; then runs the
# tests that exercise threads once more under ThreadSanitizer, the whole suite
# under AddressSanitizer with UndefinedBehaviorSanitizer, and the fuzz targets
# briefly.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
# Most tests spend their time waiting (timers, sockets, child processes, the
# Redis nodes), so the suites run twice as many tests at once as there are cores.
test_jobs=$((jobs * 2))
bash "$root/scripts/install-deps.sh"

# The four builds are the presets of CMakePresets.json.
cd "$root"
cmake --preset plain > /dev/null
cmake --build "$root/build" -j"$jobs"
(cd "$root/build" && ctest --output-on-failure -j"$test_jobs")

# Only the programs of the tests labelled threaded (and what they start) are built here.
# The sanitizer builds are -O1 with line tables only (enough for the reports' stacks).
cmake --preset tsan > /dev/null
cmake --build "$root/build-tsan" -j"$jobs" --target harklet_threaded_tests
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -L threaded --output-on-failure -j"$test_jobs")

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails its test. Only system libraries' leaks are suppressed.
cmake --preset asan > /dev/null
cmake --build "$root/build-asan" -j"$jobs"
(cd "$root/build-asan" && ASAN_OPTIONS="detect_leaks=1 strict_string_checks=1 detect_stack_use_after_return=1" \
  LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" ctest --output-on-failure -j"$test_jobs")

# The fuzz targets, a few seconds each, built with clang (long runs: see the README).
if command -v clang++ > /dev/null && command -v clang > /dev/null; then
  cmake --preset fuzz > /dev/null
  cmake --build "$root/build-fuzz" -j"$jobs" --target harklet_fuzzers
  (cd "$root/build-fuzz" && ctest -L fuzz --output-on-failure -j"$jobs")
else
  echo "clang is not installed: the fuzz targets were not built or run"
fi
