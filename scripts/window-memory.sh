#!/usr/bin/env bash
# Measures the desktop window's memory and CPU while the listening animation runs:
# harklet at --zoom 2 under Xvfb, a generated sound file as the microphone, the
# key pressed on "ID song!", then 10 s of the animation from 3.6 s after the key.
# Usage: scripts/window-memory.sh [path/to/harklet] (default build/harklet)
set -euo pipefail

program=$(realpath "${1:-build/harklet}")
for tool in Xvfb xdotool sox; do
  command -v "$tool" > /dev/null || { echo "needs $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2> /dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

sox -n -r 44100 -c 2 -b 16 "$work/song.wav" synth 20 sine 440 sine 660 2> /dev/null

# Xvfb picks a free display and writes its number to the given descriptor.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 800x800x24 -nolisten tcp > /dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

: > "$work/settings.reg"
"$program" --zoom 2 --data-dir "$work/data" --settings "$work/settings.reg" \
  --audio-input "file:$work/song.wav" > "$work/out.log" 2>&1 &
app_pid=$!
window=$(xdotool search --sync --name '^Harklet$' | head -n 1)
sleep 4 # the splash screen gives way to the main menu
xdotool windowfocus --sync "$window" key Return

ticks() { awk '{ print $14 + $15 }' "/proc/$app_pid/stat"; }
# Each mapped file's resident and proportional kilobytes, summed over its mappings.
mappings() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anon]") }
       /^Rss:/ { rss[name] += $2 } /^Pss:/ { pss[name] += $2 }
       END { for (n in rss) print n, rss[n], pss[n] }' "/proc/$app_pid/smaps"
}

sleep 3.6
start_ticks=$(ticks)
start=$(date +%s.%N)
# Every half second, each mapping's size, so that a library loaded and unloaded
# inside the window still shows.
: > "$work/samples"
for _ in $(seq 20); do
  mappings >> "$work/samples"
  sleep 0.5
done
end_ticks=$(ticks)
end=$(date +%s.%N)

hz=$(getconf CLK_TCK)
status="/proc/$app_pid/status"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v t="$((end_ticks - start_ticks))" -v hz="$hz" -v s="$start" -v e="$end" \
  'BEGIN { printf "CPU: %.2f%% of one core over %.1f s\n", 100 * t / hz / (e - s), e - s }'
grep -E '^(VmHWM|VmRSS|Threads):' "$status"
grep -E '^Pss:' "/proc/$app_pid/smaps_rollup"
# The largest resident kB each mapping reached (Rss, and Pss at that sample).
awk '{ if ($2 > rss[$1]) { rss[$1] = $2; pss[$1] = $3 } }
     END { for (n in rss) printf "%d %d %s\n", rss[n], pss[n], n }' "$work/samples" > "$work/largest"
echo
echo "by what needs them (kB: Rss, Pss):"
awk '
  function group(n) {
    if (n ~ /libcurl|libssl|libcrypto|libgnutls|libnettle|libhogweed|libgmp|libp11-kit|libtasn1|libidn2|libunistring|libkrb5|libk5crypto|libgssapi|libcom_err|libkeyutils|libldap|liblber|libsasl2|libssh2|librtmp|libnghttp2|libpsl|libbrotli/)
      return "HTTP: libcurl and its TLS, Kerberos, LDAP, SSH libraries"
    if (n ~ /libglib|libgobject|libgio|libgmodule|libmount|libblkid|libselinux|libpcre2|libffi/)
      return "SMS: GLib, GIO and what they bring"
    if (n ~ /libasound|libpulse|libdbus|libsystemd|libgcrypt|libgpg-error|liblz4|libcap|libapparmor|libasyncns/)
      return "sound output: ALSA, the sound server client, D-Bus"
    if (n ~ /libSDL2|libX|libxcb/) return "window: SDL2, X11"
    if (n ~ /\/libc\.so|libstdc|libm\.so|libgcc_s|ld-linux/) return "C and C++ runtime"
    if (n ~ /^\[heap\]$|^\[anon\]$/) return "heap and anonymous memory"
    if (n ~ /^\/SYSV/) return "the window surface (X shared memory)"
    return "everything else"
  }
  { g = group($3); rss[g] += $1; pss[g] += $2; total += $1 }
  END { for (g in rss) printf "%8d %8d  %s\n", rss[g], pss[g], g; printf "%8d           (sum of the mappings)\n", total }
' "$work/largest" | sort -rn
echo
echo "each mapping over 100 kB (kB: Rss, Pss):"
awk '$1 > 100 { printf "%8d %8d  %s\n", $1, $2, $3 }' "$work/largest" | sort -rn
echo
echo "mapped at the end, all files: $(awk '/^[0-9a-f]+-[0-9a-f]+ / && NF >= 6 { print $6 }' \
  "/proc/$app_pid/maps" | sort -u | wc -l)"
echo "program log:"
sed 's/^/  /' "$work/out.log"
