#!/usr/bin/env bash
# Times two builds of harklet-match-scores on the same uploads at the same
# moments, by hand: each takes every chunk of uploads at once on its own core,
# and the two swap cores every chunk, so that neither gains from a core or a
# minute the other did not have. On a machine whose speed moves with other
# work, only runs made this way compare. The uploads are taken in an order
# shuffled the same way each run, so that matches and no-matches share the
# minutes too (a list of the evaluation's uploads ends with its negatives, a
# block of no-matches that would otherwise have minutes of its own). Prints
# each build's match and no-match percentiles and whether any upload's answer
# differs.
# Usage: bench/server/match_side_by_side.sh A B INDEX UPLOADS [OUT]
#   A, B     two harklet-match-scores programs
#   INDEX    an index folder
#   UPLOADS  upload paths, one a line (a second field on the line is ignored)
#   OUT      where the two CSVs go (OUT-a.csv, OUT-b.csv; default a new folder)
# CORES=4,6 picks the two cores, CHUNK=250 the uploads per chunk.
set -euo pipefail

if [ $# -lt 4 ] || [ $# -gt 5 ]; then
  echo "usage: bench/server/match_side_by_side.sh A B INDEX UPLOADS [OUT]" >&2
  exit 2
fi
a=$(realpath "$1")
b=$(realpath "$2")
index=$(realpath "$3")
uploads=$4
out=${5:-$(mktemp -d)/run}
cores=${CORES:-4,6}
first=${cores%%,*}
second=${cores##*,}
chunk=${CHUNK:-250}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cut -d' ' -f1 "$uploads" | shuf --random-source=<(yes) | split -l "$chunk" -d -a 4 - "$work/chunk"
: > "$out-a.csv"
: > "$out-b.csv"
i=0
for c in "$work"/chunk*; do
  if [ $((i % 2)) = 0 ]; then ca=$first; cb=$second; else ca=$second; cb=$first; fi
  taskset -c "$ca" "$a" "$index" < "$c" 2> /dev/null | tail -n +2 >> "$out-a.csv" &
  taskset -c "$cb" "$b" "$index" < "$c" 2> /dev/null | tail -n +2 >> "$out-b.csv" &
  wait
  i=$((i + 1))
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg); CSVs: $out-a.csv, $out-b.csv"
python3 - "$out-a.csv" "$out-b.csv" <<'PY'
import csv
import sys

# harklet-match-scores' columns; cpu_ms is the match's own processor time.
COLUMNS = ("upload,accepted,passes,landmarks,postings,track,group,score,seconds,offset_ms,"
           "runner_track,runner_group,runner_score,runner_seconds,runner_offset_ms,cpu_ms").split(",")


def quantile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


runs = []
for name, path in zip("ab", sys.argv[1:]):
    rows = {r[0]: dict(zip(COLUMNS, r)) for r in csv.reader(open(path))}
    runs.append(rows)
    match = [float(r["cpu_ms"]) for r in rows.values() if r["accepted"] == "1"]
    none = [float(r["cpu_ms"]) for r in rows.values() if r["accepted"] == "0"]
    print(f"{name}: {len(rows)} uploads, {len(match)} named: match p50 {quantile(match, 0.5):.2f} ms, "
          f"p99 {quantile(match, 0.99):.2f} ms; no-match p50 {quantile(none, 0.5):.2f} ms, "
          f"p99 {quantile(none, 0.99):.2f} ms; {quantile(none, 0.5) / quantile(match, 0.5):.2f} x")
a, b = runs
same = [c for c in COLUMNS if c != "cpu_ms"]
differ = [u for u in a if u in b and [a[u][c] for c in same] != [b[u][c] for c in same]]
print(f"uploads whose answer, passes or scores differ: {len(differ)}")
PY
