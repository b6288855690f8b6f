#!/usr/bin/env bash
# The README's CAN road, its lines as the README writes them, run from a directory laid out
# as the top of a tree (docs, host and build/dev there) with the board named for this run:
# the launched can_road_3626, the answering sequence under zprrun, the python-can script.
# The build line is left to the test's dependencies (a build inside a test run would race
# the other tests' builds).
set -euo pipefail
readme=$1 src=$2 bin=$3
tmp=$(mktemp -d)
board=c$$
export ZPR_RUNTIME_DIR=$tmp/run ZPR_RPC_MUTEX=zpr-readmecan-$$
pids=()
cleanup() {
  set +e
  # The launcher removes its objects when it ends: it gets the time for that first.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do timeout 10 tail --pid="$p" -f /dev/null; kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -f "/dev/shm/zpr.$board" "/dev/shm/zpr-base.$board"
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in "$tmp"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
await() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

mkdir -p "$tmp/top/build" "$ZPR_RUNTIME_DIR"
ln -s "$src/docs" "$tmp/top/docs"; ln -s "$src/host" "$tmp/top/host"; ln -s "$bin" "$tmp/top/build/dev"
# The README's block that starts with the build line, up to its first line that is no code.
mapfile -t lines < <(awk '/^    cmake --build build\/dev --target can_road_3626/ {on = 1}
  on && /^    / {print substr($0, 5); next} on {exit}' "$readme")
[[ ${#lines[@]} -ge 6 ]] || fail "README.md has no CAN road block"
cd "$tmp/top"
port= n=0
for line in "${lines[@]}"; do
  line=${line//can0/$board}
  n=$((n + 1))
  echo "\$ $line"
  case $line in
    "cmake --build "*) continue ;;
    *"zprboard list"*)
      await 60 grep -q '^socketcand=' "$ZPR_RUNTIME_DIR/boards/$board" 2>/dev/null || fail "the board shows no socketcand port"
      out=$(bash -c "$line") || fail "zprboard list failed"
      echo "$out"
      port=$(awk -v b="$board" '$1 == b {on = 1; next} on && $1 == "socketcand" {print $2; exit} /^[^ ]/ {on = 0}' <<< "$out")
      [[ -n $port ]] || fail "zprboard list shows no socketcand port below $board" ;;
    *PORT*)
      await 120 grep -q "can answer: waiting for 0x100" "$tmp/zprrun.log" || fail "the sequence did not start"
      out=$(timeout 60 bash -c "${line//PORT/$port}" 2>&1) || fail "the script failed: $out"
      echo "$out"
      [[ $out == *"ID: 00000101"* && $out == *"01 02 03"* ]] || fail "the script printed no answer" ;;
    *zprrun*"&")
      bash -c "${line%&}" > "$tmp/zprrun.log" 2>&1 &
      zprrun=$!; pids+=("$zprrun") ;;
    *"&")
      bash -c "exec ${line%&}" > "$tmp/line$n.log" 2>&1 &
      pids+=("$!") ;;
    *"zprboard stop"*)
      status=0; timeout 120 tail --pid="$zprrun" -f /dev/null || fail "zprrun did not end"
      wait "$zprrun" || status=$?
      cat "$tmp/zprrun.log"
      [[ $status -eq 0 ]] || fail "zprrun ended with $status"
      grep -q "can answer: answered with 0x101, data 0x10203" "$tmp/zprrun.log" || fail "the sequence did not answer"
      bash -c "$line" || fail "the board did not stop" ;;
    *) bash -c "$line" > "$tmp/line$n.log" 2>&1 || fail "'$line' failed" ;;
  esac
done
echo "README CAN road: passed"
