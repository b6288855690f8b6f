#!/usr/bin/env bash
# The README's main job as a test: the zadirera_3626 image in real time, the two demo
# sequences through zprrun, and what a person must see in its output, in order. With a
# ninth argument, the launcher, the image is a VT3615's and runs under its boot firmware.
# Without it the image starts as its own board (a VT3626 or a VT3741 unit).
# With "--road smd" first, the road is the smd model's on the unit's smd_3741_sl, with the
# sequences smd_force and smd_limit of the folder given: the mass pushed and settled, a
# limit it passes, its force read; the board is not stopped by zprrun, and the host then
# resets the unit on line 3 and reads its run state before it stops it.
set -euo pipefail
road=demo
if [[ ${1:-} == --road ]]; then road=$2; shift 2; fi
image=$1 zprrun=$2 zprboard=$3 builder=$4 stdlib=$5 hlib=$6 sequences=$7 signer=$8 launcher=${9:-}
export ZPR_RUNTIME_DIR=$(mktemp -d)
export ZPR_HLIB_PATH=$hlib
# The engine-call mutex is shared by every host program of this user: other test runs on the
# machine must not hold this run's calls up.
export ZPR_RPC_MUTEX=VTZephrunManagerServerRPC.demo.$$
pid=
# The frame publishes its timer task once the board library, the engine and the model are
# up; before that the engine does not answer.
wait_for_frame() {
  local board=$1 image=$2 zprboard=$3 addr value
  addr=0x$(nm -P --defined-only "$image" | awk '$1=="pMbi_TIMERA_TState"{print $3}')
  for _ in $(seq 600); do
    value=$("$zprboard" peek "$board" "$addr" 2>/dev/null | awk '{print $2}') || true
    [[ -n "$value" && "$value" != "0x00000000" ]] && return 0
    sleep 0.05
  done
  echo "board $board did not come up" >&2
  return 1
}
trap '[[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null; rm -rf "$ZPR_RUNTIME_DIR"' EXIT
sym() { nm -P --defined-only "$image" | awk -v n="$1" '$1==n{print "0x"$3}'; }
# What differs between the roads: the sequences, the variable read at the end and whether
# zprrun stops the board.
case $road in
  demo) names=(demo_setpoint demo_failure) read="plant output=$(sym zadirera_PlantOutput)"
    ending=(--host-calls --stop-board) ;;
  smd) names=(smd_force smd_limit) read="force=$(sym smd_Force)" ending=() ;;
  *) echo "unknown road $road"; exit 2 ;;
esac
archives=()
for s in "${names[@]}"; do
  /usr/bin/python3.11 "$builder" sequence "$ZPR_RUNTIME_DIR/$s.bcg" "$sequences/$s.py" >/dev/null
  archives+=("$ZPR_RUNTIME_DIR/$s.bcg")
done
# The board imports the archives as the server sends them: signed.
/usr/bin/python3.11 "$builder" sign --signer "$signer" "${archives[@]}"
head -c 8 "${archives[0]}" | grep -q ZPRSIG01
# One board of its own; memory objects are named system-wide, so the name is this run's.
# The road is about what a person sees, not about this machine's timing: the timer task
# only counts its overruns, so a busy machine makes model time lag but never stops it.
# The model waits (simState PAUSE, written into the image before it starts) until zprrun
# has set that, and zprrun then starts it.
board=r$$
if [[ -n "$launcher" ]]; then
  # The boot firmware's defaults, as the README starts it; no start again after the image ends.
  ZPR_IMAGE_WORDS="$(sym simState)=1" "$launcher" -b "$board" -p "restarts = 0" \
    -- "$image" >"$ZPR_RUNTIME_DIR/board.log" 2>&1 &
else
  ZPR_BOARD=$board ZPR_IMAGE_WORDS="$(sym simState)=1" "$image" >"$ZPR_RUNTIME_DIR/board.log" 2>&1 &
fi
pid=$!
for _ in $(seq 400); do [[ -e "$ZPR_RUNTIME_DIR/boards/$board" ]] && break; sleep 0.05; done
wait_for_frame "$board" "$image" "$zprboard"
status=0
out=$("$zprrun" --trz "${image}.trz" --stdlib "$stdlib" --read "$read" --overrun count \
  --restart-simulation --remove --timeout 60 "${ending[@]}" "$board" "${archives[@]}" 2>&1) || status=$?
echo "$out"
# 1: the second sequence fails on purpose.
if [[ $status -ne 1 ]]; then
  echo "zprrun exited with $status; the board's last lines:"
  tail -n 40 "$ZPR_RUNTIME_DIR/board.log"
  exit 1
fi
if [[ $road == smd ]]; then
  # The host's reset request: the request word, the sub-interrupt word naming a reset
  # (offsets in the configuration section at the start of global RAM), then line 3.
  peek() { "$zprboard" peek "$board" "$1" | awk '{print $2}'; }
  cfg=0x03000000
  "$zprboard" poke "$board" $((cfg + 0x5C4)) 5 >/dev/null
  "$zprboard" poke "$board" $((cfg + 0x028)) 1 >/dev/null
  "$zprboard" irq -t 20000 "$board" >/dev/null
  runstate=
  for _ in $(seq 400); do
    runstate=$(peek $((cfg + 0x778)))
    [[ $runstate == 0x00040400 && $(peek $((cfg + 0x5C4))) == 0x00000000 ]] && break
    sleep 0.025
  done
  out+=$'\n'"Run state after the host reset: $runstate"
  echo "Run state after the host reset: $runstate"
  "$zprboard" stop -t 20000 "$board" >/dev/null
fi
status=0; wait "$pid" || status=$?; pid=
[[ $status -eq 0 ]] || { echo "board exited with $status"; exit 1; }
expect_in_order() {
  local rest=$out line
  for line in "$@"; do
    [[ "$rest" == *"$line"* ]] || { echo "missing or out of order: $line"; exit 1; }
    rest=${rest#*"$line"}
  done
}
# The Running state is polled: it shows before or after the sequence's first output.
expect_in_order "Timer task overrun handling: count." "Simulation state of board $board: PAUSE." \
  "Simulation of board $board restarted (RUN)." "ZPRSequence_0 state: New"
expect_in_order "ZPRSequence_0 state: New" "ZPRSequence_0 state: Running" "ZPRSequence_0 state: Terminated"
if [[ $road == smd ]]; then
  expect_in_order "ZPRSequence_0 state: New" "smd: force 0.0 N, position 0.0" "smd: force -> 8.0 N" \
    "smd: position 0.0" "m, settled at 0.020 m" "smd: done" "ZPRSequence_0 state: Terminated" \
    "ZPRSequence_0 removed." "in the registry entry of a removed sequence" \
    "smd: watching the position against a limit of 0.015 m" \
    "ZPRSequence_1 state: Error" "raised ValueError: position 0.0" "m exceeds the limit 0.015 m" \
    "line 7, in check_limit" "Model variable force = 8" "Timer task overruns: " \
    "Run state after the host reset: 0x00040400"
  echo "smd road: passed"
  exit 0
fi
expect_in_order "ZPRSequence_0 state: New" "demo: setpoint -> 2.00" \
  "Host call ('add', 2.0, 0.5) answered with 2.5." "demo: the host says 2.00 + 0.50 = 2.50" "demo: done" \
  "ZPRSequence_0 state: Terminated" "ZPRSequence_0 removed." \
  "in the registry entry of a removed sequence" "ZPRSequence_1 state: Error" \
  "raised ValueError: plant output" "exceeds the limit 0.100" "line 7, in check_limit" \
  "Model variable plant output = 0.5" "Timer task overruns: " "Board $board stopped."
echo "demo road: passed"
