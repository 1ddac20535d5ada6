#!/usr/bin/env bash
# Fetches the development corpus: recorded music that Debian ships, downloaded
# with apt-get and unpacked with dpkg -x into a cache folder outside the
# repository (default /work/corpus-cache, or the first argument). Only these
# packages are used, so that a later check on other music stays honest.
# A package already unpacked is not fetched again.
set -euo pipefail

cache="${1:-/work/corpus-cache}"
packages=(
  wesnoth-1.16-music
  warzone2100-music
  supertux-data
  supertuxkart-data
  marsshooter-data
  singularity-music
  hyperrogue-music
  fretsonfire-songs-muldjord
  fretsonfire-songs-sectoid
  asc-music
)

mkdir -p "$cache/debs" "$cache/root"
cd "$cache/debs"
for p in "${packages[@]}"; do
  if [ -e "$cache/root/.unpacked-$p" ]; then
    continue
  fi
  if ! ls "$p"_*.deb >/dev/null 2>&1; then
    echo "fetching $p"
    apt-get download "$p" || { echo "fetch-corpus: cannot download $p (try apt-get update first)" >&2; exit 1; }
  fi
  dpkg -x "$p"_*.deb "$cache/root"
  touch "$cache/root/.unpacked-$p"
done

# Every music track of the corpus, one path a line; the evaluation tool splits
# this list into indexed and left-out tracks. The games' sound effects are not
# music, and a Frets on Fire song folder's guitar.ogg is only a stem of its
# song.ogg, so both are left out.
find "$cache/root" -type f \( -path '*/music/*' -o -path '*/songs/*/song.ogg' \) \
  \( -iname '*.ogg' -o -iname '*.opus' -o -iname '*.mp3' -o -iname '*.flac' -o -iname '*.wav' \) \
  | sort > "$cache/files.txt"
echo "corpus: $(wc -l < "$cache/files.txt") tracks in $cache/root (list: $cache/files.txt)"
