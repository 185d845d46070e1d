#!/bin/sh
# check_history's exit statuses and what it prints, on small histories.
# Usage: check_history_test.sh CHECK_HISTORY
set -u
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

# expect LABEL STATUS TEXT -- ARGS...: the tool exits STATUS and its output
# (standard output and error together) has the line TEXT.
expect() {
  label=$1 status=$2 text=$3
  shift 4
  output=$("$tool" "$@" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || ! printf '%s\n' "$output" | grep -qxF -- "$text"; then
    printf 'FAIL %s: exit %s (want %s), output:\n%s\n' "$label" "$got" "$status" "$output"
    failures=$((failures + 1))
  fi
}

cat >"$dir/valid" <<'H'
1 10 invoke write x 1
2 11 invoke read x
1 20 ok write x 1
2 21 ok read x 1
H
cat >"$dir/stale" <<'H'
1 10 invoke write x 1
1 20 ok write x 1
1 30 invoke write x 2
1 40 ok write x 2
2 50 invoke read x
2 60 ok read x 1
H
cat >"$dir/bad" <<'H'
1 10 invoke write x 1
1 20 ok write x
H
cat >"$dir/host_a" <<'H'
1 10 invoke write x 1
1 30 ok write x 1
H
cat >"$dir/host_b" <<'H'
nemesis 15 info pause n2 (SIGSTOP)
2 20 invoke read x
2 40 ok read x 1
H
: >"$dir/hard"
for p in 0 1 2 3 4 5 6 7 8 9; do echo "$p 10 invoke write x $p" >>"$dir/hard"; done
for p in 0 1 2 3 4 5 6 7 8 9; do echo "$p 20 ok write x $p" >>"$dir/hard"; done
printf '20 30 invoke read x\n20 40 ok read x 0\n' >>"$dir/hard"
cat >"$dir/write_skew" <<'H'
1 10 invoke txn read x; read y; append x 1
2 11 invoke txn read x; read y; append y 2
1 20 ok txn read x []; read y []; append x 1
2 21 ok txn read x []; read y []; append y 2
H

expect "valid registers" 0 "verdict: valid" -- --model registers "$dir/valid"
expect "summary" 0 "history: 2 operations by 2 processes on 1 keys; 2 ok, 0 fail, 0 info; from 10 to 21 ns (0.000 s)" \
  -- --model registers "$dir/valid"
expect "stale read" 1 "verdict: INVALID" -- --model registers "$dir/stale"
expect "stale read explained" 1 "      read x 1 by process 2, invoked at 50 ns, ok at 60 ns ($dir/stale:5)" \
  -- --model registers "$dir/stale"
expect "hosts merged" 0 "verdict: valid" -- --model registers "$dir/host_a" "$dir/host_b"
expect "nemesis counted" 0 \
  "history: 2 operations by 2 processes on 1 keys; 2 ok, 0 fail, 0 info; 1 nemesis events; from 10 to 40 ns (0.000 s)" \
  -- --model registers "$dir/host_a" "$dir/host_b"
expect "search limit" 3 "verdict: unknown: search limit" -- --model registers --step-limit 5 "$dir/hard"
expect "enough steps" 0 "verdict: valid" -- --model registers "$dir/hard"
expect "bad line" 2 "check_history: $dir/bad:2: the value written is missing" -- --model registers "$dir/bad"
expect "wrong model" 2 \
  "check_history: a register history holds a transaction (process 1 at 10 ns): check it as a list history" \
  -- --model registers "$dir/write_skew"
expect "G2 allowed at snapshot" 0 "G2: 1 found, allowed at snapshot" -- --model lists "$dir/write_skew"
expect "G2 forbidden when serializable" 1 "G2: 1 found, forbidden at serializable" \
  -- --model lists --level serializable "$dir/write_skew"
expect "no model" 2 "check_history: --model registers or --model lists is required" -- "$dir/valid"
expect "bad level" 2 'check_history: --level is snapshot or serializable, not "strict"' \
  -- --model lists --level strict "$dir/write_skew"
expect "bad step limit" 2 'check_history: --step-limit wants a positive integer, not "-3"' \
  -- --model registers --step-limit -3 "$dir/valid"
expect "level for registers" 2 \
  "check_history: --level and --realtime are for --model lists (registers are always checked for linearizability, which includes real time)" \
  -- --model registers --realtime "$dir/valid"
expect "no file" 2 "check_history: no history file given" -- --model lists
expect "missing file" 2 "check_history: $dir/missing: No such file or directory" -- --model lists "$dir/missing"

[ "$failures" -eq 0 ]
