#!/usr/bin/env bash
# docs/boards-and-sequences.md's lines as the page writes them, from a directory laid out as
# the top of a tree (docs, host and build/dev there), the boards named for this run: each
# board type started alone and under the launcher, the overrun handling set on one, an
# archive built, signed and run on it by zprrun.
set -euo pipefail
page=$1 src=$2 bin=$3
tmp=$(mktemp -d)
export ZPR_RUNTIME_DIR=$tmp/run ZPR_RPC_MUTEX=zpr-docboards-$$
unset ZPR_HLIB_PATH
suffix=$(($$ % 10000))
names=(b26 b15 l26 l15 b41 l41)
pids=()
cleanup() {
  set +e
  for n in "${names[@]}"; do "$bin/host/tools/zprboard/zprboard" stop "$n$suffix" > /dev/null 2>&1; done
  # The launcher removes its objects when it ends: it gets the time for that first.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do timeout 10 tail --pid="$p" -f /dev/null; kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for n in "${names[@]}"; do rm -f "/dev/shm/zpr.$n$suffix" "/dev/shm/zpr.$n$suffix".* "/dev/shm/zpr-base.$n$suffix"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in "$tmp"/*.log; do echo "--- $f"; tail -n 20 "$f"; done; exit 1; }
await() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
mkdir -p "$tmp/top/build" "$ZPR_RUNTIME_DIR"
for d in docs host; do ln -s "$src/$d" "$tmp/top/$d"; done
ln -s "$bin" "$tmp/top/build/dev"
cd "$tmp/top"

# The page's block that starts with the line matching $1, each line with this run's names.
block() {
  awk -v first="$1" 'index($0, first) == 1 {on = 1}
    on && /^    / {print substr($0, 5); next} on {exit}' "$page" |
    sed -E "s/\b(b26|b15|l26|l15|b41|l41)\b/\1$suffix/g"
}
run_line() {
  echo "\$ $1"
  local out
  out=$(bash -c "$1" 2>&1) || { echo "$out"; fail "'$1' failed"; }
  echo "$out"
  last=$out
}

mapfile -t start < <(block "    ZPR_BOARD=b26 ")
[[ ${#start[@]} -eq 7 ]] || fail "the page has no block that starts the boards"
n=0
for line in "${start[@]}"; do
  if [[ $line == *"&" ]]; then
    n=$((n + 1))
    echo "\$ $line"
    bash -c "exec env ${line%&}" > "$tmp/board$n.log" 2>&1 &
    pids+=("$!")
  else
    for b in "${names[@]}"; do
      await 60 test -e "$ZPR_RUNTIME_DIR/boards/$b$suffix" || fail "board $b$suffix did not come up"
    done
    run_line "$line"
    for b in "${names[@]}"; do
      grep -q "^$b$suffix " <<< "$last" || fail "zprboard list does not show $b$suffix"
    done
  fi
done

await 60 grep -q "Simulation state: RUN" "$tmp/board1.log" || fail "b26 did not run its model"
mapfile -t overrun < <(block "    build/dev/host/tools/zprboard/zprboard overrun b26 ")
[[ ${#overrun[@]} -eq 2 ]] || fail "the page has no overrun block"
for line in "${overrun[@]}"; do run_line "$line"; done

mapfile -t archive < <(block "    /usr/bin/python3.11 host/tools/archive_builder/zpr_archive_builder.py sequence ")
[[ ${#archive[@]} -eq 4 ]] || fail "the page has no archive block"
for line in "${archive[@]}"; do
  run_line "$line"
  if [[ $line == *zprrun* ]]; then
    [[ $last == *"zadirera: the watcher held in step"* && $last == *"removed."* ]] || fail "the sequence did not run"
  fi
done
echo "boards and sequences page: passed"
