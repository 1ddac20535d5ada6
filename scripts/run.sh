#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the whole system: the
# identification server on its index (indexing --music folders first), then
# the client in a window, pointed at that server; the server stops when the
# client ends. Other options are passed on to the client (see --help).
#
#   scripts/run.sh [--music DIR]... [--store DIR] [CLIENT OPTION]...
#
# --music DIR   index the music below DIR before starting (repeatable)
# --store DIR   the server's index (default $XDG_DATA_HOME/harklet-server)
# The server listens on 127.0.0.1:8642, the address the client uses unless
# its idServerUrl setting names another; its request log goes to
# server.log in the index folder. HARKLET_BUILD_DIR chooses the build folder
# (default build/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

music=()
store=""
client_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --music) [ $# -ge 2 ] || { echo "run.sh: --music needs a folder" >&2; exit 2; }; music+=("$2"); shift 2 ;;
    --music=*) music+=("${1#--music=}"); shift ;;
    --store) [ $# -ge 2 ] || { echo "run.sh: --store needs a folder" >&2; exit 2; }; store="$2"; shift 2 ;;
    --store=*) store="${1#--store=}"; shift ;;
    *) client_args+=("$1"); shift ;;
  esac
done
[ -n "$store" ] || store="${XDG_DATA_HOME:-$HOME/.local/share}/harklet-server"
listen="127.0.0.1:8642"

bash "$root/scripts/install-deps.sh"
build="${HARKLET_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" --target harklet harklet-server -j"$(nproc)"
server="$build/server/harklet-server"

if [ ${#music[@]} -gt 0 ]; then
  "$server" index --store "$store" "${music[@]}"
fi

mkdir -p "$store"
# The server's start line (or why it cannot start) goes to the terminal, its
# request log to the file.
"$server" serve --store "$store" --listen "$listen" >> "$store/server.log" &
server_pid=$!
stop_server() {
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

# Wait until it listens (it binds before it says so), or has ended.
for _ in $(seq 100); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    wait "$server_pid" || true
    echo "run.sh: the identification server did not start (is $listen in use?)" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/${listen%:*}/${listen##*:}") 2>/dev/null; then
    break
  fi
  sleep 0.1
done

# The client runs as a child that a signal to this script is passed on to, so
# that stopping the script stops both.
"$build/harklet" ${client_args[@]+"${client_args[@]}"} <&0 &
client_pid=$!
trap 'kill -TERM "$client_pid" 2>/dev/null || true' INT TERM HUP
status=0
while :; do
  wait "$client_pid" && status=0 || status=$?
  kill -0 "$client_pid" 2>/dev/null || break
done
exit "$status"
