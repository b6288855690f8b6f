#!/usr/bin/env bash
# Sequences on the compact unit until its memory holds no more: one-step sequences created
# through zprrun and left on the unit, until a create fails. The failure says that the unit
# has no memory for another sequence, the ones before it were made, and the unit goes on:
# it answers its stop request and ends cleanly.
set -euo pipefail
image=$1 zprrun=$2 zprboard=$3 builder=$4 stdlib=$5 hlib=$6 sequence=$7 signer=$8
export ZPR_RUNTIME_DIR=$(mktemp -d)
export ZPR_HLIB_PATH=$hlib
export ZPR_RPC_MUTEX=VTZephrunManagerServerRPC.unitfull.$$
pid=
board=uf$(printf %x $$)  # board names hold at most 8 characters
trap '[[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null && rm -f "/dev/shm/zpr.$board"; rm -rf "$ZPR_RUNTIME_DIR"' EXIT
bcg=$ZPR_RUNTIME_DIR/$(basename "${sequence%.py}").bcg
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
archives=()
for _ in $(seq 200); do archives+=("$bcg"); done
status=0
out=$("$zprrun" --trz "${image}.trz" --stdlib "$stdlib" --overrun count --restart-simulation --timeout 60 \
  "$board" "${archives[@]}" 2>&1) || status=$?
made=$(grep -c "created from" <<<"$out" || true)
echo "$made sequences made; zprrun exited with $status"
grep "Could not" <<<"$out" || true
[[ $status -eq 1 ]] || { echo "zprrun should fail at the create that does not fit"; exit 1; }
[[ $made -ge 10 ]] || { echo "fewer sequences than the unit holds"; tail -n 20 "$ZPR_RUNTIME_DIR/board.log"; exit 1; }
[[ "$out" == *"Could not create a sequence from $bcg"*"no memory left for another sequence"* ]] ||
  { echo "the failed create does not say why"; exit 1; }
"$zprboard" stop -t 20000 "$board" || { echo "the unit did not answer its stop request"; exit 1; }
status=0; wait "$pid" || status=$?; pid=
[[ $status -eq 0 ]] || { echo "the unit exited with $status"; tail -n 20 "$ZPR_RUNTIME_DIR/board.log"; exit 1; }
echo "a full unit: passed"
