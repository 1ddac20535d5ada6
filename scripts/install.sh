#!/usr/bin/env bash
# Builds Harklet from this tree and installs the client and the server with
# their manuals, menu entry, icons and AppStream entry. As root it installs
# into /usr/local; as a user with sudo, sudo runs the install step alone;
# without sudo it installs into ~/.local. --prefix DIR picks the place.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "Usage: scripts/install.sh [--prefix DIR]"
    echo "Build and install harklet and harklet-server (default /usr/local, or ~/.local without root or sudo)."
}

prefix=""
while [ $# -gt 0 ]; do
    case "$1" in
        --prefix) [ $# -ge 2 ] || { usage >&2; exit 2; }; prefix=$2; shift 2 ;;
        --prefix=*) prefix=${1#*=}; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "install.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done

have_sudo=no
command -v sudo >/dev/null 2>&1 && have_sudo=yes
if [ -z "$prefix" ]; then
    if [ "$(id -u)" -eq 0 ] || [ $have_sudo = yes ]; then
        prefix=/usr/local
    else
        prefix=$HOME/.local
    fi
fi

scripts/install-deps.sh
cmake -S . -B build-install -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARKLET_TESTS=OFF -DHARKLET_BENCH=OFF > /dev/null
cmake --build build-install -j "$(nproc)"

# sudo only when the place cannot be written otherwise.
parent=$prefix
while [ ! -e "$parent" ]; do parent=$(dirname "$parent"); done
if [ -w "$parent" ]; then
    cmake --install build-install --prefix "$prefix"
elif [ $have_sudo = yes ]; then
    sudo cmake --install build-install --prefix "$prefix"
else
    echo "install.sh: $prefix cannot be written and there is no sudo; try --prefix ~/.local" >&2
    exit 1
fi
echo "Installed harklet and harklet-server in $prefix/bin."
case ":$PATH:" in
    *":$prefix/bin:"*) ;;
    *) echo "Add $prefix/bin to PATH to start them by name." ;;
esac
