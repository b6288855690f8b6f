#!/usr/bin/env bash
# scripts/demo_road beside other boards and under Ctrl-C: a second demo under a running
# board's name gives up at once with the board's own message and leaves that board
# working; Ctrl-C ends every program the road started and removes its run directory.
set -euo pipefail
road=$1 bin=$2 image=$3 zprboard=$4
tmp=$(mktemp -d)
first=
cleanup() {
  set +e
  [[ -n "$first" ]] && kill -KILL "$first" 2>/dev/null && wait "$first" 2>/dev/null
  rm -f "/dev/shm/zpr.g$$"
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
# Bounded waits: the condition is polled every 0.1 s for at most $1 seconds.
await() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

echo "-- a second road under a running board's name"
board=g$$
mkdir -p "$tmp/other"
ZPR_BOARD=$board ZPR_RUNTIME_DIR="$tmp/other" "$image" > "$tmp/first.log" 2>&1 &
first=$!
await 60 test -e "$tmp/other/boards/$board" || fail "the first board did not come up"
status=0
out=$(ZPR_DEMO_BOARD=$board timeout 120 "$road" "$bin" 2>&1) || status=$?
echo "$out"
[[ $status -ne 0 && $status -ne 124 ]] || fail "the second road exited with $status"
[[ "$out" == *"a board of this name is running"* ]] || fail "the board's own message is not shown"
[[ "$out" != *"did not come up"* ]] || fail "the road waited for a board that had given up"
kill -0 "$first" 2>/dev/null || fail "the running board has ended"
[[ -e /dev/shm/zpr.$board ]] || fail "the running board's memory object was removed"
ZPR_RUNTIME_DIR="$tmp/other" "$zprboard" stop "$board" > /dev/null || fail "the running board cannot be stopped"
status=0; wait "$first" || status=$?; first=
[[ $status -eq 0 ]] || fail "the running board exited with $status after its stop"

echo "-- Ctrl-C while the host program runs"
mkdir -p "$tmp/run"
# Its own session and process group, as a terminal's job: Ctrl-C reaches the whole group.
# A job this script puts in the background ignores SIGINT; a terminal's does not.
job() { exec /usr/bin/python3.11 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL); os.setsid(); os.execvp(sys.argv[1], sys.argv[1:])' "$@"; }
TMPDIR="$tmp/run" PYTHONUNBUFFERED=1 ZPR_DEMO_OVERRUN=count job "$road" "$bin" > "$tmp/road.log" 2>&1 &
road_pid=$!
if ! await 240 grep -q "found by the server" "$tmp/road.log"; then
  cat "$tmp/road.log"; kill -KILL -- -"$road_pid" 2>/dev/null; fail "the road did not reach the server"
fi
kill -INT -- -"$road_pid"
status=0
# Ended: gone, or a zombie until it is waited for.
road_ended() { local s; s=$(ps -o stat= -p "$road_pid") || return 0; [[ $s == Z* ]]; }
await 60 road_ended || fail "the road did not end after Ctrl-C"
wait "$road_pid" || status=$?
cat "$tmp/road.log"
[[ $status -eq 130 ]] || fail "the road exited with $status after Ctrl-C, not 130"
# Every program of the road (the board, the bus, the server) has the run's environment.
none_left() {
  local e
  for e in /proc/[0-9]*/environ; do
    grep -qsz "^ZPR_RUNTIME_DIR=$tmp/run/" "$e" && { left=${e//[^0-9]/}; return 1; }
  done
  return 0
}
left=
await 30 none_left || { ps -o pid,args -p "$left" || true; fail "a program the road started is still running"; }
[[ -z "$(ls -A "$tmp/run")" ]] || { find "$tmp/run" -ls; find "$tmp/run" -type f -exec cat {} +; fail "the road's run directory was left"; }
# The road's named objects carry its process id in their namespace.
objects=$(compgen -G "/dev/shm/zpr.$(id -u).*.zpr-demo.*.$road_pid.*") && fail "the road left its named objects: $objects"
echo "demo road guard: passed"
