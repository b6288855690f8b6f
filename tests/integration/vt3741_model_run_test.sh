#!/usr/bin/env bash
# A VT3741 model image on the stepped clock: the host runs it to a model time, the timer
# task has run once per model step on the decrementer; the host's simulation state then
# pauses (no steps), restarts and stops the model, each state's message sent once and a
# second STOP silent; a final time stops a new run; the host's stop ends the unit through
# its exit with status 0.
set -euo pipefail
image=$1 zprboard=$2 seconds=$3
export ZPR_RUNTIME_DIR=$(mktemp -d)
pid=
trap '[[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null; rm -rf "$ZPR_RUNTIME_DIR"' EXIT
sym() { nm -P --defined-only "$image" | awk -v n="$1" '$1==n{print "0x"$3}'; }
peek() { "$zprboard" peek "$@" | awk '{print $2}'; }
as_double() { python3 -c "import struct,sys; print(struct.unpack('<d', struct.pack('<Q', int(sys.argv[1], 16)))[0])" "$1"; }
log=$ZPR_RUNTIME_DIR/board.log
board=u$$
ZPR_BOARD=$board ZPR_VT3741="" ZPR_CLOCK=stepped "$image" >"$log" 2>&1 &
pid=$!
for _ in $(seq 400); do [[ -e "$ZPR_RUNTIME_DIR/boards/$board" ]] && break; sleep 0.05; done
state=$(sym pMbi_TIMERA_TState)
for _ in $(seq 600); do
  value=$(peek "$board" "$state" 2>/dev/null) || true
  [[ -n "$value" && "$value" != "0x00000000" ]] && break
  sleep 0.05
done
[[ -n "$value" && "$value" != "0x00000000" ]] || { echo "the frame did not come up"; tail -n 20 "$log"; exit 1; }
# The registry as the host walks it from the section's header (offsets from the section at
# the start of global RAM): the library, the frame, the kernel and the engine in that order.
python3 - "$zprboard" "$board" <<'PY'
import struct, subprocess, sys
zprboard, board = sys.argv[1:]
cfg = 0x03000000
def words(address, n):
    out = subprocess.run([zprboard, "peek", board, hex(address), str(n)], capture_output=True, text=True, check=True)
    return [int(x, 16) for x in out.stdout.split()[1::2]]
header = words(cfg + 0x2C, 6)
assert header[4] == 0xA56BDCE7, f"registry marker {header[4]:#x}"
entries, at = [], header[5]
while at and len(entries) < 256:
    w = words(cfg + at, 22)
    entries.append((w[0], struct.pack("<8I", *w[14:22]).split(b"\0")[0].decode("latin-1")))
    at = w[8]
wanted = [(4357, "Torlib3741"), (32771, "MBI3741"), (33024, "MATLAB"), (8198, "RTK3741"), (5632, "Zephrun Module")]
assert [e for e in entries if e in wanted] == wanted, entries
PY
calls() { as_double "$(peek -w 64 "$board" "$(peek "$board" "$(sym pMbi_TIMERA_TCnt)")")"; }
# The background loop answers a state request in its next pass: wait for its message.
count() { grep -c "$1" "$log" || true; }
await() {
  for _ in $(seq 400); do [[ $(count "$1") -ge $2 ]] && return 0; sleep 0.025; done
  echo "no '$1' (x$2)"; tail -n 20 "$log"; exit 1
}
"$zprboard" run -t 240000 "$board" until "$seconds"
step=$(as_double "$(peek -w 64 "$board" "$(sym modelStepSize)")")
n=$(calls)
now=$(as_double "$(peek -w 64 "$board" "$(peek "$board" "$(sym currentTime)")")")
echo "model step $step s, model time $now s, timer task calls $n"
python3 - "$seconds" "$step" "$n" "$now" <<'PY'
import sys
seconds, step, calls, now = map(float, sys.argv[1:])
expected = round(seconds / step)
assert step == 0.001, f"the model's own step, not {step}"
assert now >= seconds - 1e-9 and now < seconds + 2 * step, f"model time {now}"
assert abs(calls - expected) <= 1, f"{calls} timer task calls for {expected} steps"
PY
sim=$(sym simState)
"$zprboard" poke "$board" "$sim" 1 >/dev/null
await "Simulation state: PAUSE" 1
paused=$(calls)
"$zprboard" step -t 60000 "$board" 100 >/dev/null
[[ $(calls) == "$paused" ]] || { echo "steps while paused: $paused -> $(calls)"; exit 1; }
"$zprboard" poke "$board" "$sim" 2 >/dev/null
await "Restarting simulation" 1
"$zprboard" step -t 60000 "$board" 100 >/dev/null
python3 -c "import sys; a,b=map(float,sys.argv[1:]); assert abs(b-a-100)<=1, (a,b)" "$paused" "$(calls)"
"$zprboard" poke "$board" "$sim" 0 >/dev/null
await "Simulation state: STOP" 1
"$zprboard" poke "$board" "$sim" 0 >/dev/null
"$zprboard" step -t 60000 "$board" 50 >/dev/null
for m in "Simulation state: PAUSE" "Restarting simulation" "Simulation state: STOP"; do
  [[ $(count "$m") -eq 1 ]] || { echo "'$m' $(count "$m") times"; cat "$log"; exit 1; }
done
# RUN at start and after the restart.
[[ $(count "Simulation state: RUN") -eq 2 ]] || { echo "RUN $(count "Simulation state: RUN") times"; exit 1; }
# RUN after STOP sets the model up anew (model time from 0); a final time the model time
# passes then stops it with its message, and the unit goes on.
"$zprboard" poke "$board" "$sim" 2 >/dev/null
await "Restarting simulation" 2
"$zprboard" poke -w 64 "$board" "$(peek "$board" "$(sym finalTime)")" \
  "0x$(python3 -c "import struct; print(struct.pack('>d', 0.5).hex())")" >/dev/null
"$zprboard" step -t 60000 "$board" 1000 >/dev/null
await "Simulation Stop time reached" 1
await "Simulation state: STOP" 2
now=$(as_double "$(peek -w 64 "$board" "$(peek "$board" "$(sym currentTime)")")")
python3 -c "import sys; t=float(sys.argv[1]); assert 0.5 < t < 0.6, t" "$now"
"$zprboard" stop -t 20000 "$board"
status=0; wait "$pid" || status=$?; pid=
[[ $status -eq 0 ]] || { echo "unit exited with $status"; tail -n 20 "$log"; exit 1; }
grep -q "Application terminated." "$log"
echo "model run: passed"
