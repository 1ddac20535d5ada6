#!/usr/bin/env bash
# Builds the two Debian packages and tests them as a user of a fresh Debian 12
# would meet them: lintian, the AppStream entry and the service's sandbox are
# checked, then a new root made by mmdebstrap installs both packages with apt
# and, inside it, the client starts and draws its main menu, music is indexed
# for the service, the service's own command line answers an upload as its
# own user, and removing and purging the packages leave nothing behind.
# Run by hand, as root (mmdebstrap and chroot need it): scripts/test-packages.sh
# Everything it makes is in build-packages/.
set -euo pipefail

cd "$(dirname "$0")/.."
here=$(pwd)
out=$here/build-packages
[ "$(id -u)" -eq 0 ] || { echo "test-packages.sh: run it as root (mmdebstrap and chroot need it)" >&2; exit 2; }
scripts/install-deps.sh --packaging

step() { printf '\n== %s\n' "$*"; }
fail() { echo "test-packages.sh: FAILED: $*" >&2; exit 1; }

step "building the packages in a copy of the tree"
rm -rf "$out"
mkdir -p "$out/src"
git ls-files -co --exclude-standard | tar -cf - -T - | tar -xf - -C "$out/src"
(cd "$out/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b) > "$out/build.log" 2>&1 ||
    { tail -30 "$out/build.log"; fail "dpkg-buildpackage"; }
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
client=$out/harklet_${version}_amd64.deb
server=$out/harklet-server_${version}_amd64.deb
ls -l "$client" "$server"

step "lintian (no error allowed)"
lintian -I --pedantic "$out/harklet_${version}_amd64.changes" || fail "lintian reports an error"

step "AppStream entry, desktop entry, the unit's sandbox"
appstreamcli validate --no-net resources/harklet.metainfo.xml || fail "appstreamcli validate"
desktop-file-validate resources/harklet.desktop || fail "desktop-file-validate"
systemd-analyze security --offline=yes debian/harklet-server.service | tail -1

step "a reference picture of the main menu, drawn outside the root"
dpkg-deb -x "$client" "$out/client-files"
HOME=$out/home XDG_CONFIG_HOME=$out/home/config XDG_DATA_HOME=$out/home/data \
    "$out/client-files/usr/bin/harklet" --headless --run-for 3500 --snapshot "$out/menu-outside.png" > /dev/null

step "music and an upload"
# Three pieces of 30 s of tones, and the client's upload of 11 s of the second
# (the client's 4096-byte header, then 176000 bytes of 8 kHz 16-bit mono).
mkdir -p "$out/music"
/usr/bin/python3 - "$out" <<'PY'
import math, random, struct, sys, wave
out = sys.argv[1]
RATE = 8000
def piece(seed, seconds=30):
    rng = random.Random(seed)
    samples = []
    while len(samples) < seconds * RATE:
        notes = [rng.uniform(300, 3000) for _ in range(rng.choice((1, 2, 3)))]
        length = int(rng.uniform(0.12, 0.4) * RATE)
        for n in range(length):
            t = n / RATE
            envelope = min(1.0, n / 80) * math.exp(-3 * t)
            samples.append(sum(math.sin(2 * math.pi * f * t) + 0.4 * math.sin(4 * math.pi * f * t)
                               for f in notes) * envelope / (1.4 * len(notes)))
    return samples[:seconds * RATE]
def pcm(samples):
    return b"".join(struct.pack("<h", int(max(-1, min(1, 0.7 * s)) * 32767)) for s in samples)
pieces = {}
for k, name in enumerate(("Composer - Morning", "Composer - Noon", "Composer - Night")):
    pieces[k] = piece(1000 + k)
    with wave.open(f"{out}/music/{name}.wav", "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(RATE)
        w.writeframes(pcm(pieces[k]))
header = (b"RIFF\x00\x02\xbf\x78WAVE" b"fmt \x10\x00\x00\x00"
          b"\x01\x00\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x01\x00"
          b"PAD \xcc\x0f\x00\x00").ljust(4088, b"\x00") + b"data\x00\x00\x00\x00"
body = header + pcm(pieces[1][5 * RATE:16 * RATE])
assert len(header) == 4096 and len(body) == 4096 + 176000
open(f"{out}/upload.bin", "wb").write(body)
PY

# What runs inside the root: install, use, remove, purge.
cat > "$out/inside.sh" <<'INSIDE'
#!/bin/sh
set -eu
step() { printf '\n== (in the root) %s\n' "$*"; }
fail() { echo "FAILED in the root: $*" >&2; exit 1; }
# The files of the root, but for the kernel's, the caches and the logs.
files() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/cache \
        -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path /test \) -prune -o -print | sort
}
export DEBIAN_FRONTEND=noninteractive

files > /test/before.txt
step "apt installs both packages and what they depend on"
apt-get install -y -q /test/harklet.deb /test/harklet-server.deb > /test/apt-install.log 2>&1 ||
    { tail -20 /test/apt-install.log; fail "apt-get install"; }
grep -E '^(Setting up|Unpacking) ' /test/apt-install.log | wc -l | sed 's/$/ packages set up or unpacked/'

step "harklet --version"
harklet --version
step "harklet --headless --run-for 3500 --snapshot menu.png"
mkdir -p /tmp/user
HOME=/tmp/user harklet --headless --run-for 3500 --snapshot /test/menu-inside.png > /tmp/user/harklet.out
[ -s /test/menu-inside.png ] || fail "no snapshot"

step "systemd-analyze verify the unit"
systemd-analyze verify /lib/systemd/system/harklet-server.service || fail "systemd-analyze verify"

step "harklet-server-index indexes the music as the service's user"
cp -r /test/music /tmp/music
chmod -R a+rX /tmp/music
harklet-server-index --progress never /tmp/music
owner=$(stat -c %U /var/lib/harklet-server/data.mdb)
[ "$owner" = _harklet-server ] || fail "the index belongs to $owner"
runuser -u _harklet-server -- harklet-server stats --store /var/lib/harklet-server

step "the unit's command line as its user, on a port of the configuration"
# Any free port, so that nothing else listening here is in the way.
sed -i 's/^LISTEN=.*/LISTEN=127.0.0.1:0/' /etc/harklet-server/harklet-server.conf
unit=/lib/systemd/system/harklet-server.service
user=$(sed -n 's/^User=//p' $unit)
command=$(sed -n 's/^ExecStart=//p' $unit)
defaults=$(sed -n 's/^Environment=//p' $unit)
echo "as $user: $command"
( eval "export $defaults"; set -a; . /etc/harklet-server/harklet-server.conf; set +a
  command=$(echo "$command" | sed "s|\${LISTEN}|$LISTEN|; s|\${PUBLIC_URL}|$PUBLIC_URL|")
  cd /
  exec runuser -u "$user" -- sh -c "exec $command" ) > /tmp/serve.out 2> /tmp/serve.err &
serve=$!
port=
for i in $(seq 1 300); do
    port=$(sed -n 's/.*serving on 127\.0\.0\.1:\([0-9]*\).*/\1/p' /tmp/serve.err)
    [ -n "$port" ] && break
    sleep 0.1
done
cat /tmp/serve.err
[ -n "$port" ] || { kill $serve; fail "serve did not start"; }
ps -eo user:16,args | grep '^[^ ]* *[/]usr/bin/harklet-server serve' || true

step "one identification of a client upload"
curl -sS --max-time 60 -A Harklet -H 'Content-Type:' --data-binary @/test/upload.bin \
    "http://127.0.0.1:$port/servlet/TarvikId?id=1017&ownerIdentifier=2422" -o /tmp/reply.bin || true
# Stopped as systemd stops it: SIGTERM to the server itself.
kill "$(pgrep -u "$user" -x harklet-server)"
wait $serve || true
cat /tmp/serve.out
tail -n 1 /tmp/serve.err
tr -c '[:print:]\n' '.' < /tmp/reply.bin | grep -o '<TRACK_TITLE>[^<]*</TRACK_TITLE>\|<ARTIST>[^<]*</ARTIST>' || true
grep -q '<TRACK_TITLE>Noon</TRACK_TITLE>' /tmp/reply.bin || fail "the upload was not named Noon"
grep -q 'harklet-server: stopped' /tmp/serve.err || fail "serve did not stop cleanly on SIGTERM"

step "removing the packages (and what only they needed) leaves the index and the configuration"
{ apt-get remove -y -q harklet harklet-server && apt-get autoremove -y -q --purge; } > /test/apt-remove.log 2>&1 ||
    fail "apt-get remove"
files > /test/after-remove.txt
comm -13 /test/before.txt /test/after-remove.txt | sed 's/^/left: /'
step "purging leaves nothing"
# The client left nothing to purge, so only the server is still known.
dpkg --purge harklet-server > /test/apt-purge.log 2>&1 || { cat /test/apt-purge.log; fail "dpkg --purge"; }
files > /test/after-purge.txt
comm -13 /test/before.txt /test/after-purge.txt | sed 's/^/left: /'
[ ! -e /var/lib/harklet-server ] || fail "purge left /var/lib/harklet-server"
INSIDE

step "a fresh Debian 12 root: install, use, remove, purge"
mkdir -p "$out/root-results"
mirrors=(
  "deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main"
)
mmdebstrap --variant=apt --include=systemd,man-db,curl,procps \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    --customize-hook='mkdir -p "$1/test"' \
    --customize-hook="copy-in $client $server $out/upload.bin $out/inside.sh /test" \
    --customize-hook="copy-in $out/music /test" \
    --customize-hook='mv "$1/test/'"$(basename "$client")"'" "$1/test/harklet.deb"; mv "$1/test/'"$(basename "$server")"'" "$1/test/harklet-server.deb"' \
    --customize-hook='chroot "$1" sh /test/inside.sh' \
    --customize-hook="sync-out /test $out/root-results" \
    bookworm /dev/null "${mirrors[@]}" > "$out/root.log" 2>&1 && made=yes || made=no
grep -v '^I: \|^W: .*skipping' "$out/root.log" || true
[ $made = yes ] || fail "the run in the root (see $out/root.log)"

step "the main menu in the root is the one drawn outside"
/usr/bin/python3 - "$out/menu-outside.png" "$out/root-results/menu-inside.png" <<'PY'
import sys
from PIL import Image, ImageChops
a, b = (Image.open(p).convert("RGB") for p in sys.argv[1:3])
assert a.size == b.size, (a.size, b.size)
box = ImageChops.difference(a, b).getbbox()
print("identical" if box is None else f"differs within {box}")
sys.exit(0 if box is None else 1)
PY
echo
echo "test-packages.sh: all passed"
