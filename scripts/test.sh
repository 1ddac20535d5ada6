#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the whole test suite; then runs the
# tests that exercise threads once more under ThreadSanitizer, and the fuzz
# targets briefly.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$root/build" -j"$jobs"
(cd "$root/build" && ctest --output-on-failure -j"$jobs")

cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARKLET_TSAN=ON -DHARKLET_BENCH=OFF > /dev/null
cmake --build "$root/build-tsan" -j"$jobs"
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -L threaded --output-on-failure -j"$jobs")

# The fuzz targets, a few seconds each, built with clang (long runs: see the README).
if command -v clang++ > /dev/null && command -v clang > /dev/null; then
  cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DHARKLET_FUZZ=ON -DHARKLET_TESTS=OFF -DHARKLET_BENCH=OFF > /dev/null
  cmake --build "$root/build-fuzz" -j"$jobs" --target harklet_fuzzers
  (cd "$root/build-fuzz" && ctest -L fuzz --output-on-failure -j"$jobs")
else
  echo "clang is not installed: the fuzz targets were not built or run"
fi
