#!/usr/bin/env bash
# Measures the server's and the client's main figures in one run on this
# machine and prints them as one Markdown table, each beside its bound or
# goal, with the load average before and after. Takes about five minutes.
# Usage: bench/figures.sh CORPUS_LIST QUERY_CACHE BUILD_DIR
#   CORPUS_LIST  the development corpus (server/eval/fetch-corpus.sh)
#   QUERY_CACHE  the evaluation's saved uploads (its --query-cache)
# Everything runs on CPUS, a range FIRST-LAST of at least six (default 0-11);
# a piece that is missing or fails prints why in its row and the rest goes on.
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: bench/figures.sh CORPUS_LIST QUERY_CACHE BUILD_DIR" >&2
  exit 2
fi
corpus=$(realpath "$1")
cache=$(realpath "$2")
build=$(realpath "$3")
repo=$(realpath "$(dirname "$0")/..")
cpus=${CPUS:-0-11}
first_cpu=${cpus%%[-,]*}
server="$build/server/harklet-server"
scores="$build/server/eval/harklet-match-scores"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rows="$work/rows"
: > "$rows"
row() { printf '| %s | %s | %s |\n' "$1" "$2" "$3" >> "$rows"; }
missing() { row "$1" "not measured: $2" "$3"; echo "figures: $1: $2" >&2; }
note() { echo "figures: $*" >&2; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# Percentiles and the like, from numbers one a line on standard input.
figure() { python3 -c '
import statistics, sys
v = sorted(float(x) for x in sys.stdin if x.strip())
q = lambda p: v[min(len(v) - 1, int(len(v) * p))] if v else float("nan")
print({"p50": q(0.5), "p99": q(0.99), "median": statistics.median(v) if v else float("nan"),
       "max": v[-1] if v else float("nan"), "n": len(v)}[sys.argv[1]])' "$1"; }

load_before=$(load)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
commit=$(git -C "$repo" rev-parse --short HEAD 2> /dev/null || echo unknown)
note "started $started, load $load_before, on CPUs $cpus"

# The corpus laid out as the evaluation does, and --draw 1's uploads.
if ! python3 "$repo/bench/figures_corpus.py" "$corpus" "$cache" "$work" >&2; then
  note "cannot lay out the corpus or list its uploads; the indexing run and all that is measured on the index are left out"
fi

# Indexing, its stages on one core, the bytes read as their bound.
bench="$build/bench/server/server_IndexingBench"
if [ -x "$bench" ]; then
  note "indexing stages, one core"
  if HARKLET_BENCH_FILES="$corpus" taskset -c "$first_cpu" "$bench" --benchmark_out="$work/stages.json" \
       --benchmark_out_format=json > /dev/null 2> "$work/stages.err"; then
    read -r hours read_x decode_x print_x tags_x all_x mb <<< "$(python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))["benchmarks"][0]
print(*(f"{c[k]:.1f}" if k == "audio_hours" else f"{c[k]:.0f}"
        for k in ("audio_hours", "read_x", "decode_x", "fingerprint_x", "tags_cover_x", "all_x", "MB_read")))' \
      "$work/stages.json")"
    row "indexing stages, one core (\`server_IndexingBench\`, $(wc -l < "$corpus") files, $hours h)" \
        "all four stages: $all_x x real time per processor second" \
        "decoding alone $decode_x x, fingerprinting alone $print_x x, tags and cover $tags_x x; reading the bytes ($mb MB): $read_x x"
  else
    missing "indexing stages" "server_IndexingBench failed: $(tail -n 1 "$work/stages.err")" ""
  fi
else
  missing "indexing stages" "no $bench (build with the benchmarks)" ""
fi

# Catalogue figures of an index folder: "tracks seconds".
catalogue() { python3 -c '
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}/catalogue.sqlite?mode=ro", uri=True)
print(*db.execute("SELECT count(*), coalesce(sum(duration), 0) FROM tracks WHERE state = 1").fetchone())' "$1"; }

# index_into STORE TREE: a whole `index --jobs 4` on four CPUs, timed.
index_into() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" taskset -c "$first_cpu-$((first_cpu + 3))" \
    "$server" index --jobs 4 --progress never --store "$1" "$2" > /dev/null 2> "$work/index.err"
}
if [ ! -x "$server" ]; then
  missing "indexing, the whole corpus" "no $server" ""
elif [ ! -d "$work/all" ]; then
  missing "indexing, the whole corpus" "the corpus could not be laid out" ""
else
  note "index --jobs 4, the whole corpus"
  if index_into "$work/store-all" "$work/all"; then
    read -r wall user sys peak_kb < "$work/time"
    read -r tracks seconds <<< "$(catalogue "$work/store-all")"
    read -r cpu_s per_cpu hours <<< "$(awk -v u="$user" -v s="$sys" -v a="$seconds" \
      'BEGIN { printf "%.1f %.0f %.1f", u + s, a / (u + s), a / 3600 }')"
    row "indexing, the whole corpus (\`harklet-server index --jobs 4\`, 4 CPUs, $tracks tracks, $hours h, into an empty folder)" \
        "wall ${wall} s, processor $cpu_s s: $per_cpu x real time per processor second; $((peak_kb / 1024)) MB resident at most" \
        "the stages on one core: ${all_x:-?} x; decoding alone ${decode_x:-?} x"
  else
    missing "indexing, the whole corpus" "harklet-server index failed: $(tail -n 1 "$work/index.err")" ""
  fi
fi

# The evaluation's index (--draw 1's indexed tracks), which the rest is measured on.
store="$work/store"
if [ -x "$server" ] && [ -d "$work/indexed" ]; then
  note "index of --draw 1's indexed tracks"
  index_into "$store" "$work/indexed" || { note "that index failed: $(tail -n 1 "$work/index.err")"; store=""; }
else
  store=""
fi
if [ -n "$store" ]; then
  read -r tracks seconds <<< "$(catalogue "$store")"
  index_name="$tracks tracks, $(awk -v s="$seconds" 'BEGIN { printf "%.2f", s / 3600 }') h, $(stat -c %s "$store/data.mdb" | awk '{ printf "%.1f", $1 / 1e6 }') MB \`data.mdb\`"
fi

# The lookups alone, the match's bound.
qbench="$build/bench/server/server_QueryBench"
lookup=""
if [ -x "$qbench" ]; then
  note "1300 lookups (server_QueryBench)"
  if taskset -c "$first_cpu" "$qbench" --benchmark_filter='BM_StoreLookup' --benchmark_repetitions=3 \
       --benchmark_report_aggregates_only=true --benchmark_out="$work/lookup.json" --benchmark_out_format=json \
       > /dev/null 2> "$work/lookup.err"; then
    lookup=$(python3 -c '
import json, sys
b = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"][0]
t, n = b["real_time"] / 1000, b["postings_per_query"]
print(f"{t:.2f} ms ({n:.0f} postings)")' "$work/lookup.json")
  else
    note "server_QueryBench failed: $(tail -n 1 "$work/lookup.err")"
  fi
fi

# The match in process on one core, every upload of --draw 1.
what="the match in process, one core (\`harklet-match-scores\`, ${index_name:-no index})"
if [ -z "$store" ]; then
  missing "the match in process" "no index" "goal 7 ms, 20 ms, 1.5 x"
elif [ ! -x "$scores" ]; then
  missing "the match in process" "no $scores" "goal 7 ms, 20 ms, 1.5 x"
else
  note "match, $(wc -l < "$work/uploads.txt") uploads, one core"
  # In a fixed shuffled order: the negatives come last in the list, and a
  # block of no-matches alone would be timed in minutes of its own.
  if cut -d' ' -f1 "$work/uploads.txt" | shuf --random-source=<(yes) |
       taskset -c "$first_cpu" "$scores" "$store" > "$work/scores.csv" \
       2> "$work/scores.err"; then
    # accepted is the 2nd column, cpu_ms the last.
    awk -F, 'NR > 1 && $2 == 1 { print $NF }' "$work/scores.csv" > "$work/match"
    awk -F, 'NR > 1 && $2 == 0 { print $NF }' "$work/scores.csv" > "$work/nomatch"
    m50=$(figure p50 < "$work/match"); m99=$(figure p99 < "$work/match"); n50=$(figure p50 < "$work/nomatch")
    n99=$(figure p99 < "$work/nomatch")
    # The ratio to two places: its goal is 1.5.
    row "$what, $(($(wc -l < "$work/scores.csv") - 1)) uploads: $(wc -l < "$work/match") named" \
        "$(printf 'p50 %.2f ms, p99 %.1f ms; a no-match %.2f ms (p99 %.1f ms), %.2f x a match' "$m50" "$m99" "$n50" "$n99" \
           "$(awk -v n="$n50" -v m="$m50" 'BEGIN { print n / m }')")" \
        "goal 7 ms, 20 ms, 1.5 x; 1300 lookups alone (\`server_QueryBench\`): ${lookup:-not measured}"
  else
    missing "the match in process" "harklet-match-scores failed: $(tail -n 1 "$work/scores.err")" ""
  fi
fi

# One query process's peak resident memory over 40 uploads.
if [ -n "$store" ]; then
  note "query, 40 processes"
  total=$(wc -l < "$work/uploads.txt")
  : > "$work/query-kb"
  awk -v step=$((total >= 40 ? total / 40 : 1)) 'NR % step == 1 && n++ < 40 { print $1 }' "$work/uploads.txt" |
    while read -r upload; do
      /usr/bin/time -f '%M' -o "$work/qtime" taskset -c "$first_cpu" "$server" query --store "$store" "$upload" \
        > /dev/null 2>&1
      tail -n 1 "$work/qtime" >> "$work/query-kb"
    done
  if [ -s "$work/query-kb" ]; then
    row "\`harklet-server query FILE\`, whole process, $(wc -l < "$work/query-kb") uploads" \
        "$(printf '%.1f MB resident at most (median; the largest %.1f MB)' \
           "$(figure median < "$work/query-kb" | awk '{ print $1 / 1024 }')" \
           "$(figure max < "$work/query-kb" | awk '{ print $1 / 1024 }')")" "goal 20 MB"
  else
    missing "\`harklet-server query FILE\`" "no process ran" "goal 20 MB"
  fi
else
  missing "\`harklet-server query FILE\`" "no index" "goal 20 MB"
fi

# serve on 4 CPUs under 16 clients on the CPUs beside it.
if [ -n "$store" ]; then
  note "serve under load, 10,500 uploads"
  serve_cpus="$first_cpu-$((first_cpu + 3))"
  if taskset -c "$((first_cpu + 4))-${cpus##*-}" python3 "$repo/bench/server/serve_load.py" --server "$server" \
       --store "$store" --uploads "$cache" --connections kept --checkpoints 1000,10000 --cpus "$serve_cpus" \
       > "$work/serve.out" 2> "$work/serve.err"; then
    cat "$work/serve.out" >&2
    at() { grep "^after $1 " "$work/serve.out" | sed 's/.*: \([0-9.]* MB resident ([^)]*)\).*/\1/'; }
    mb() { grep "^after $1 " "$work/serve.out" | sed 's/.*: \([0-9.]*\) MB resident.*/\1/'; }
    after=$(grep '^2 s after' "$work/serve.out" | sed 's/^[^:]*: //')
    rate=$(grep '^after 10000 ' "$work/serve.out" | grep -o '[0-9]* uploads/s, p50 [0-9.]* ms, p99 [0-9.]* ms')
    row "\`harklet-server serve\`, CPUs $serve_cpus, 16 clients on kept connections, 10,000 uploads ($index_name)" \
        "after 1,000: $(at 1000); after 10,000: $(at 10000), $(awk -v a="$(mb 1000)" -v b="$(mb 10000)" 'BEGIN { printf "%+.1f", 100 * (b / a - 1) }') %; $rate; 2 s after the load: $after" \
        "goal 64 MB, within 10 %"
  else
    missing "\`harklet-server serve\` under load" "serve_load.py failed: $(tail -n 1 "$work/serve.err")" \
        "goal 64 MB, within 10 %"
  fi
else
  missing "\`harklet-server serve\` under load" "no index" "goal 64 MB, within 10 %"
fi

# The client's window while the listening animation runs.
if [ -x "$build/harklet" ]; then
  note "the client's window"
  if taskset -c "$cpus" "$repo/scripts/window-memory.sh" "$build/harklet" > "$work/window.out" 2> "$work/window.err"; then
    hwm=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "$work/window.out")
    cpu=$(sed -n 's/^CPU: \([0-9.]*%\).*/\1/p' "$work/window.out")
    row "the client's window while the listening animation runs (\`scripts/window-memory.sh\`)" \
        "$hwm MB resident at most, $cpu of one core" "goal under 25 MB"
  else
    missing "the client's window" "window-memory.sh failed: $(tail -n 1 "$work/window.err")" "goal under 25 MB"
  fi
else
  missing "the client's window" "no $build/harklet" "goal under 25 MB"
fi

echo "Measured $started at commit $commit on CPUs $cpus of $(nproc --all); load average before: $load_before, after: $(load)."
echo
echo "| what | figure | bound or goal |"
echo "| --- | --- | --- |"
cat "$rows"
