#!/usr/bin/env bash
# rs232lib in a sequence on the compact unit: the unit's model image in real time, one
# sequence through zprrun that opens board 1 while it imports. The unit has no board of
# the library's kind, so the open is refused with the invalid-board-number error, and the
# sequence goes on to run and end.
set -euo pipefail
image=$1 zprrun=$2 zprboard=$3 builder=$4 stdlib=$5 hlib=$6 sequence=$7 signer=$8
export ZPR_RUNTIME_DIR=$(mktemp -d)
export ZPR_HLIB_PATH=$hlib
export ZPR_RPC_MUTEX=VTZephrunManagerServerRPC.rs232unit.$$
pid=
board=w$$
# A unit killed after a failure leaves its memory object behind.
trap '[[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null && rm -f "/dev/shm/zpr.$board"; rm -rf "$ZPR_RUNTIME_DIR"' EXIT
bcg=$ZPR_RUNTIME_DIR/rs232_unit.bcg
/usr/bin/python3.11 "$builder" sequence "$bcg" "$sequence" >/dev/null
/usr/bin/python3.11 "$builder" sign --signer "$signer" "$bcg"
sym() { nm -P --defined-only "$image" | awk -v n="$1" '$1==n{print "0x"$3}'; }
ZPR_BOARD=$board ZPR_VT3741="" ZPR_IMAGE_WORDS="$(sym simState)=1" "$image" >"$ZPR_RUNTIME_DIR/board.log" 2>&1 &
pid=$!
for _ in $(seq 400); do [[ -e "$ZPR_RUNTIME_DIR/boards/$board" ]] && break; sleep 0.05; done
state=$(sym pMbi_TIMERA_TState) value=
for _ in $(seq 600); do
  value=$("$zprboard" peek "$board" "$state" 2>/dev/null | awk '{print $2}') || true
  [[ -n "$value" && "$value" != "0x00000000" ]] && break
  sleep 0.05
done
[[ -n "$value" && "$value" != "0x00000000" ]] || { echo "the unit did not come up"; tail -n 20 "$ZPR_RUNTIME_DIR/board.log"; exit 1; }
status=0
out=$("$zprrun" --trz "${image}.trz" --stdlib "$stdlib" --overrun count --restart-simulation --remove --stop-board \
  --timeout 60 \
  "$board" "$bcg" 2>&1) || status=$?
echo "$out"
if [[ $status -ne 0 ]]; then
  echo "zprrun exited with $status; the unit's last lines:"
  tail -n 40 "$ZPR_RUNTIME_DIR/board.log"
  exit 1
fi
status=0; wait "$pid" || status=$?; pid=
[[ $status -eq 0 ]] || { echo "the unit exited with $status"; tail -n 20 "$ZPR_RUNTIME_DIR/board.log"; exit 1; }
rest=$out
for line in "ZPRSequence_0 state: New" "rs232 unit: refused with ValueError: Board number invalid." \
  "rs232 unit: running" "ZPRSequence_0 state: Terminated"; do
  [[ "$rest" == *"$line"* ]] || { echo "missing or out of order: $line"; exit 1; }
  rest=${rest#*"$line"}
done
[[ "$out" != *"board 1 opened"* ]] || { echo "board 1 was opened"; exit 1; }
echo "rs232 on the unit: passed"
