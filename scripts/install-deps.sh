#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need; with
# --packaging also what building the Debian packages and testing them in a
# fresh root need (scripts/test-packages.sh).
# Only what is missing is installed; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  clang libclang-rt-14-dev
  libsdl2-dev
  libfreetype-dev libfontconfig-dev fonts-dejavu-core
  libgif-dev libjpeg-dev libpng-dev
  libcurl4-openssl-dev
  libsndfile1-dev libmpg123-dev libsoxr-dev
  libglib2.0-dev dbus-daemon python3-dbusmock
  liblmdb-dev libsqlite3-dev libtag1-dev libfftw3-dev libhiredis-dev libstb-dev
  libboost-dev libboost-system-dev
  sox libsox-fmt-all
  redis-server redis-tools
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  python3 python3-pil curl
  xvfb xauth xdotool desktop-file-utils
  pulseaudio pulseaudio-utils
  xdg-utils
)
if [ "${1-}" = --packaging ]; then
  packages+=(
    debhelper dpkg-dev fakeroot lintian   # dpkg-buildpackage -us -uc -b and its checks
    appstream                             # appstreamcli validate
    systemd                               # systemd-analyze verify and security
    mmdebstrap                            # the fresh Debian root
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
