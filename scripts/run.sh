#!/usr/bin/env bash
# Sets up what is missing, builds, and starts the client in a window.
# Options are passed on to the program (see: scripts/run.sh --help).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$root/build" --target harklet -j"$(nproc)"
exec "$root/build/harklet" "$@"
