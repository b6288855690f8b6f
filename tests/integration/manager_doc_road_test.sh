#!/usr/bin/env bash
# docs/manager-client.md's "Running the example", its lines as the page writes them, run from
# a directory laid out as the top of a tree (docs, host, target and build/dev there), with
# the board and the runtime directory named for this run. The test adds only waits (for the
# board, before the lines that need it up) and, while the walk runs, another client's
# sequence, the board's first: the walk removes its own and leaves that one.
set -euo pipefail
page=$1 src=$2 bin=$3 other=$4
tmp=$(mktemp -d)
board=w$$
run=$tmp/run
# The service file goes below this run's directory, not the user's home.
export XDG_DATA_HOME=$tmp/xdg ZPR_RPC_MUTEX=zpr-mdoc-$$ ZPR_OBJECT_NAMESPACE=zpr-mdoc.$$
cleanup() {
  set +e
  "$bin/host/tools/zprboard/zprboard" stop "$board" > /dev/null 2>&1
  [[ -s $run/bus ]] && kill "$(tail -n1 "$run/bus")" 2>/dev/null
  # What the road started carries its runtime directory (the board, the bus's server).
  local e
  for e in /proc/[0-9]*/environ; do
    grep -qsxzF "ZPR_RUNTIME_DIR=$run" "$e" && kill -KILL "${e//[^0-9]/}" 2>/dev/null
  done
  rm -f "/dev/shm/zpr.$board" /dev/shm/zpr."$(id -u)".*."$ZPR_OBJECT_NAMESPACE".*
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in "$run"/*.log "$tmp"/*.log; do [[ -f $f ]] && { echo "--- $f"; cat "$f"; }; done; exit 1; }

mkdir -p "$tmp/top/build" "$XDG_DATA_HOME"
for d in docs host target; do ln -s "$src/$d" "$tmp/top/$d"; done
ln -s "$bin" "$tmp/top/build/dev"
mapfile -t lines < <(awk '/^    export ZPR_RUNTIME_DIR=\/tmp\/zpr-walk / {on = 1}
  on && /^    / {print substr($0, 5); next} on {exit}' "$page")
[[ ${#lines[@]} -ge 10 ]] || fail "the page has no block that runs the example"
script=$tmp/road.sh
{
  echo 'set -euo pipefail'
  echo "await() { for _ in \$(seq 1200); do \"\$@\" && return 0; sleep 0.1; done; return 1; }"
  for line in "${lines[@]}"; do
    line=${line//walk0/$board}
    line=${line//\/tmp\/zpr-walk/$run}
    case $line in
      *"zprboard overrun"*)
        echo "await grep -q 'Simulation state: RUN' $run/board.log || { echo 'the board did not come up'; exit 1; }" ;;
      *"manager_walk.py"*)
        echo "coproc OTHER { exec /usr/bin/python3.11 $other $board $tmp/other/Forever.bcg 2> $tmp/other.log; }"
        echo 'read -r -u "${OTHER[0]}" ready; [[ $ready == ready ]] || { echo "the other client did not start"; exit 1; }' ;;
    esac
    echo "echo '\$ ${line//\'/}'"
    if [[ $line == *"manager_walk.py"* ]]; then
      echo "$line > $tmp/walk.log 2>&1 || { cat $tmp/walk.log; exit 1; }; cat $tmp/walk.log"
      echo 'eval "exec ${OTHER[1]}>&-"'
      echo 'read -r -u "${OTHER[0]}" left || true; echo "other client: $left"; [[ $left == "still on the board: True" ]] || exit 1'
    else
      echo "$line"
    fi
  done
} > "$script"
# The other client's archive: signed, named as its module.
mkdir -p "$tmp/other"
/usr/bin/python3.11 "$src/host/tools/archive_builder/zpr_archive_builder.py" sequence "$tmp/other/Forever.bcg" \
  "$src/tests/integration/engine_sequences/Forever.py" > "$tmp/build.log" 2>&1 || fail "the other archive"
/usr/bin/python3.11 "$src/host/tools/archive_builder/zpr_archive_builder.py" sign --signer "$bin/bin/zprbcgsign" \
  "$tmp/other/Forever.bcg" >> "$tmp/build.log" 2>&1 || fail "the other archive's signature"
cd "$tmp/top"
timeout 240 bash "$script" || fail "the page's road failed ($?)"
for want in "2 sequence(s)" ": Terminated" "variable walk_gain = 2.5" "1 sequence(s) left"; do
  grep -qF "$want" "$tmp/walk.log" || fail "the walk did not print '$want'"
done
echo "manager-client road: passed"
