#!/usr/bin/env bash
# The README's main job as a test: scripts/demo's road on this build tree (the board in
# real time, the server on a bus of its own, the demo's Python program), and what a person
# must see in its output, in order.
set -euo pipefail
road=$1 bin=$2
# Memory objects are named machine-wide: the board's name is this run's.
board=s$$
status=0
out=$(ZPR_DEMO_BOARD=$board ZPR_DEMO_OVERRUN=count "$road" "$bin" 2>&1) || status=$?
echo "$out"
[[ $status -eq 0 ]] || { echo "the road exited with $status"; exit 1; }
expect_in_order() {
  local rest=$out line
  for line in "$@"; do
    [[ "$rest" == *"$line"* ]] || { echo "missing or out of order: $line"; exit 1; }
    rest=${rest#*"$line"}
  done
}
s0=ZPRSequence_0 s1=ZPRSequence_1
expect_in_order "Board $board found by the server." "$s0 added." "$s0 state: Running" "$s0 state: Terminated" \
  "Variable plant_output (1 published) = 0.50" "$s1 added." "$s1 state: Error" "$s0 removed." "$s1 removed." \
  "the test manager server has exited after its idle time" "timer task overruns: " "; host stalls: " \
  "overruns in a host stall: " "board $board stopped"
# Output is read in later passes than the state: only its own order holds.
expect_in_order "$s0: demo: setpoint 1.00" "$s0: demo: setpoint -> 2.00" "$s0: demo: at 1.500 s" \
  "$s0: demo: setpoint -> 0.50" "$s0: demo: at 3.000 s of this sequence the plant output is 0.50" \
  "$s0: demo: the host says 2.00 + 0.50 = 2.50" "$s0: demo: done" "$s1 removed."
# The call is answered as it comes, while the output printed before it may still wait for
# its pass: only what the sequence prints after the answer comes after it.
expect_in_order "Host call ('add', 2.0, 0.5) answered with 2.5." "$s0: demo: the host says 2.00 + 0.50 = 2.50" \
  "$s1 removed."
expect_in_order "$s1 state: Error" "$s1 raised ValueError: plant output 0.500 exceeds the limit 0.100" \
  "line 7, in check_limit" "$s1 removed."
expect_in_order "$s1: demo: watching the plant output against a limit of 0.1" "$s1 removed."
expect_in_order "$s1 raised an exception." "$s1 removed."
[[ "$out" != *FAILED* ]] || { echo "the host program reported a failure"; exit 1; }
ls /dev/shm | grep -qx "zpr.$board" && { echo "the board's memory object was left behind"; exit 1; }
echo "demo server road: passed"
