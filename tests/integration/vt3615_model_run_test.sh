#!/usr/bin/env bash
# A VT3615 model image under the launcher's boot firmware on the stepped clock: the host
# runs it to a model time with zprboard, the timer task has run once per model step on the
# decrementer, and the host's stop ends the board through its exit with status 0.
set -euo pipefail
image=$1 launcher=$2 zprboard=$3 seconds=$4
export ZPR_RUNTIME_DIR=$(mktemp -d)
pid=
trap '[[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null; rm -rf "$ZPR_RUNTIME_DIR"' EXIT
sym() { nm -P --defined-only "$image" | awk -v n="$1" '$1==n{print "0x"$3}'; }
peek() { "$zprboard" peek "$@" | awk '{print $2}'; }
# The stored double as a decimal.
as_double() { python3 -c "import struct,sys; print(struct.unpack('<d', struct.pack('<Q', int(sys.argv[1], 16)))[0])" "$1"; }
board=p$$
ZPR_CLOCK=stepped "$launcher" -b "$board" -p "restarts = 0" -p "firmware_version = 0x0205000F" -- "$image" \
  >"$ZPR_RUNTIME_DIR/board.log" 2>&1 &
pid=$!
for _ in $(seq 400); do [[ -e "$ZPR_RUNTIME_DIR/boards/$board" ]] && break; sleep 0.05; done
# The frame publishes its timer task once the board library, the engine and the model are up.
state=$(sym pMbi_TIMERA_TState)
for _ in $(seq 600); do
  value=$(peek "$board" "$state" 2>/dev/null) || true
  [[ -n "$value" && "$value" != "0x00000000" ]] && break
  sleep 0.05
done
[[ -n "$value" && "$value" != "0x00000000" ]] || { echo "the frame did not come up"; tail -n 20 "$ZPR_RUNTIME_DIR/board.log"; exit 1; }
"$zprboard" run -t 240000 "$board" until "$seconds"
step=$(as_double "$(peek -w 64 "$board" "$(sym modelStepSize)")")
calls=$(as_double "$(peek -w 64 "$board" "$(peek "$board" "$(sym pMbi_TIMERA_TCnt)")")")
now=$(as_double "$(peek -w 64 "$board" "$(peek "$board" "$(sym currentTime)")")")
echo "model step $step s, model time $now s, timer task calls $calls"
python3 - "$seconds" "$step" "$calls" "$now" <<'PY'
import sys
seconds, step, calls, now = map(float, sys.argv[1:])
expected = round(seconds / step)
assert now >= seconds - 1e-9 and now < seconds + 2 * step, f"model time {now}"
assert abs(calls - expected) <= 1, f"{calls} timer task calls for {expected} steps"
PY
grep -q "Simulation state: RUN" "$ZPR_RUNTIME_DIR/board.log"
"$zprboard" stop -t 20000 "$board"
status=0; wait "$pid" || status=$?; pid=
[[ $status -eq 0 ]] || { echo "board exited with $status"; tail -n 20 "$ZPR_RUNTIME_DIR/board.log"; exit 1; }
grep -q "Application terminated." "$ZPR_RUNTIME_DIR/board.log"
echo "model run: passed"
