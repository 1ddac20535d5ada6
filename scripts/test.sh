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

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$root/build" -j"$jobs"
(cd "$root/build" && ctest --output-on-failure -j"$test_jobs")

# The sanitizer builds: -O1 and line tables only (enough for the reports'
# stacks), which compiles a source in about half the time of -O2 -g.
sanitizer_flags="-O1 -g1 -DNDEBUG"

# Only the programs of the tests labelled threaded (and what they start) are built here.
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARKLET_TSAN=ON -DHARKLET_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$sanitizer_flags" > /dev/null
cmake --build "$root/build-tsan" -j"$jobs" --target harklet_threaded_tests
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -L threaded --output-on-failure -j"$test_jobs")

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails its test. Only system libraries' leaks are suppressed.
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARKLET_ASAN=ON -DHARKLET_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$sanitizer_flags" > /dev/null
cmake --build "$root/build-asan" -j"$jobs"
(cd "$root/build-asan" && ASAN_OPTIONS="detect_leaks=1 strict_string_checks=1 detect_stack_use_after_return=1" \
  LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" ctest --output-on-failure -j"$test_jobs")

# The fuzz targets, a few seconds each, built with clang (long runs: see the README).
if command -v clang++ > /dev/null && command -v clang > /dev/null; then
  cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DHARKLET_FUZZ=ON -DHARKLET_TESTS=OFF -DHARKLET_BENCH=OFF > /dev/null
  cmake --build "$root/build-fuzz" -j"$jobs" --target harklet_fuzzers
  (cd "$root/build-fuzz" && ctest -L fuzz --output-on-failure -j"$jobs")
else
  echo "clang is not installed: the fuzz targets were not built or run"
fi
