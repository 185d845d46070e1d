#!/usr/bin/env bash
# Times `kestrune_db load` and `dump` of one dump file with two builds of the
# tool against one server, interleaved (the order alternates each round) and
# repeated; prints each round and the medians. Every dump made is compared
# with the first, so a faster tool that changed a result shows.
#
#   tests/isolated/run bench/client_pipeline/load_dump.sh SERVER TOOL_A TOOL_B [ROUNDS] [RECORDS]
#
# SERVER is a kestrune_db_svc binary, TOOL_A and TOOL_B kestrune_db binaries
# (Release builds, for figures worth reporting). Run it on a test host of its
# own (tests/isolated/run), which gives it a port mapper of its own.
set -euo pipefail
[[ $# -ge 3 ]] || { echo "usage: $0 SERVER TOOL_A TOOL_B [ROUNDS] [RECORDS]" >&2; exit 2; }
server=$1 tool_a=$2 tool_b=$3 rounds=${4:-5} records=${5:-100000}
[[ "${KESTRUNE_ISOLATED:-}" == 1 ]] || { echo "$0: run it through tests/isolated/run" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/bench"
"$server" -h "$work/bench" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do "$tool_a" --home bench ping >/dev/null 2>&1 && break; sleep 0.1; done
"$tool_a" --home bench ping >/dev/null

# The input: keys of 10 bytes, data of 64.
{
  printf 'kestrune-dump 1\ntype=btree\ndbflags=0x0\nDATA\n'
  awk -v n="$records" 'BEGIN { for (i = 0; i < n; i++) printf "key%07d\t%064d\n", i, i * 7919 }'
  printf 'END\n'
} >"$work/input.dump"

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/a.load"; : >"$work/a.dump"; : >"$work/b.load"; : >"$work/b.dump"
reference=
printf '%-6s %-4s %10s %10s\n' round tool load_ms dump_ms
for round in $(seq "$rounds"); do
  order="a b"
  (( round % 2 == 0 )) && order="b a"
  for which in $order; do
    tool=$tool_a
    [[ $which == b ]] && tool=$tool_b
    db="r${round}_${which}.db"
    start=$(date +%s%N)
    "$tool" --home bench --db "$db" load "$work/input.dump"
    load_ms=$(ms_since "$start")
    start=$(date +%s%N)
    "$tool" --home bench --db "$db" dump "$work/out.dump"
    dump_ms=$(ms_since "$start")
    if [[ -z "$reference" ]]; then
      reference="$work/reference.dump"
      mv "$work/out.dump" "$reference"
      [[ $(grep -c $'\t' "$reference") == "$records" ]] || { echo "dump holds the wrong number of records" >&2; exit 1; }
    elif ! cmp -s "$work/out.dump" "$reference"; then
      echo "round $round tool $which: the dump differs" >&2
      exit 1
    fi
    echo "$load_ms" >>"$work/$which.load"
    echo "$dump_ms" >>"$work/$which.dump"
    printf '%-6s %-4s %10s %10s\n' "$round" "$which" "$load_ms" "$dump_ms"
  done
done
echo "medians over $rounds rounds of $records records (ms):"
for which in a b; do
  printf '  tool %s: load %s  dump %s\n' "$which" "$(median <"$work/$which.load")" "$(median <"$work/$which.dump")"
done
