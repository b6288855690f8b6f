#!/usr/bin/env bash
# What the tools say when the user got something wrong: each case's command, the exit
# status and a piece of the text that names the fault and what to do. The board cases run
# against a zadirera_3626 board in real time and one on the stepped clock that nobody steps.
set -euo pipefail
image=$1 trz=$2 stdlib=$3 zprrun=$4 zprboard=$5 zprdaq=$6 builder=$7
tmp=$(mktemp -d)
export ZPR_RUNTIME_DIR=$tmp/run ZPR_RPC_MUTEX=zpr-toolerr-$$
rt=r$$ st=s$$
pids=()
cleanup() {
  set +e
  for b in "$rt" "$st"; do "$zprboard" stop "$b" > /dev/null 2>&1; done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -f "/dev/shm/zpr.$rt" "/dev/shm/zpr.$st"
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
mkdir -p "$ZPR_RUNTIME_DIR"
ZPR_BOARD=$rt "$image" > "$tmp/rt.log" 2>&1 & pids+=("$!")
ZPR_BOARD=$st ZPR_CLOCK=stepped "$image" > "$tmp/st.log" 2>&1 & pids+=("$!")
# Up once the frame has published its timer task: the board library and the engine answer.
task=0x$(nm -P --defined-only "$image" | awk '$1=="pMbi_TIMERA_TState"{print $3}')
up() { local v; v=$("$zprboard" peek "$1" "$task" 2>/dev/null | awk '{print $2}') && [[ -n $v && $v != 0x00000000 ]]; }
for b in "$rt" "$st"; do
  for _ in $(seq 600); do up "$b" && break; sleep 0.1; done
  up "$b" || fail "board $b did not come up"
done
echo garbage > "$tmp/garbage.bcg"
printf 'def MainGenerator(arg=None):\n    yield\n' > "$tmp/good.py"
/usr/bin/python3.11 "$builder" sequence "$tmp/good.bcg" "$tmp/good.py" > /dev/null
init=(--trz "$trz" --stdlib "$stdlib")

# status ("!0": any failure)|expected text|command...
cases=(
  "1|No board named nosuch is running: start it first|$zprrun nosuch $tmp/good.bcg"
  "1|Archive $tmp/missing.bcg: no such file.|$zprrun $rt $tmp/missing.bcg"
  "1|$tmp/garbage.bcg is not a sequence archive|$zprrun ${init[*]} $rt $tmp/garbage.bcg"
  "2|zprrun: unknown option --bogus|$zprrun --bogus $rt $tmp/good.bcg"
  "2|zprrun: --timeout needs a value|$zprrun $rt $tmp/good.bcg --timeout"
  "2|zprrun: no archive to run on board $rt|$zprrun $rt"
  "!0|step it (zprboard step $st N) or let it run (zprboard run $st free)|$zprrun ${init[*]} $st $tmp/good.bcg"
  "1|board $rt runs in real time (its clock follows the host's) and takes no steps|$zprboard step $rt 10"
  "2|zprboard: wrong arguments for 'step'|$zprboard step $rt"
  "2|zprboard: unknown command 'bogus'|$zprboard bogus"
  "1|zprdaq: cannot write the output file: the directory $tmp/none of $tmp/none/out.mat does not exist (nothing was recorded)|$zprdaq --signal x=0x1000:f64 $rt $tmp/none/out.mat"
  "2|zprdaq: no --signal to record|$zprdaq $rt $tmp/out.csv"
)
for c in "${cases[@]}"; do
  want_status=${c%%|*}; rest=${c#*|}; want=${rest%%|*}; command=${rest#*|}
  echo "\$ $command"
  status=0
  out=$(timeout 120 $command 2>&1) || status=$?
  echo "$out" | tail -n 3
  if [[ $want_status == "!0" ]]; then
    [[ $status -ne 0 ]] || fail "exit status 0"
  else
    [[ $status -eq $want_status ]] || fail "exit status $status, not $want_status"
  fi
  [[ $out == *"$want"* ]] || fail "the output does not say: $want"
done
echo "tool errors: passed"
