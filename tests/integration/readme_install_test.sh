#!/usr/bin/env bash
# The README's install lines as written, from a directory laid out as the top of a tree
# (build/dev there) with HOME in this run's directory: the tools land on PATH and run from
# the prefix alone; the installed zprrun runs a sequence on a board with the installed
# board-access libraries (no build directory on its library path).
set -euo pipefail
readme=$1 bin=$2 image=$3 trz=$4 stdlib=$5 builder=$6
tmp=$(mktemp -d)
board=i$$
export HOME=$tmp/home ZPR_RUNTIME_DIR=$tmp/run ZPR_RPC_MUTEX=zpr-install-$$
unset ZPR_HLIB_PATH
pid=
cleanup() {
  set +e
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -f "/dev/shm/zpr.$board"
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
mkdir -p "$tmp/top/build" "$HOME" "$ZPR_RUNTIME_DIR"
ln -s "$bin" "$tmp/top/build/dev"
mapfile -t lines < <(awk '/^    cmake --install build\/dev --prefix/ {on = 1}
  on && /^    / {print substr($0, 5); next} on {exit}' "$readme")
[[ ${#lines[@]} -eq 3 ]] || fail "README.md has no install block"
cd "$tmp/top"
script=$(printf '%s\n' 'set -euo pipefail' "${lines[@]}")
out=$(bash -c "$script" 2>&1) || { echo "$out"; fail "the README's install lines failed"; }
echo "$out" | tail -n 3
[[ $out == *"zprrun "[0-9]* ]] || fail "zprrun --version did not tell the version"
prefix=$HOME/zephrun
for t in "$prefix"/bin/*; do
  if ldd "$t" | grep -E "not found|$bin" ; then fail "$t loads from outside its prefix"; fi
done
for t in zprboard zprdaq zpr_board_launcher; do
  PATH=$prefix/bin:$PATH "$t" --help > /dev/null || fail "$t --help"
done

ZPR_BOARD=$board "$image" > "$tmp/board.log" 2>&1 &
pid=$!
for _ in $(seq 600); do [[ -e $ZPR_RUNTIME_DIR/boards/$board ]] && break; sleep 0.1; done
printf 'def MainGenerator(arg=None):\n    print("from the prefix")\n    yield\n' > "$tmp/prefix_seq.py"
/usr/bin/python3.11 "$builder" sequence "$tmp/prefix_seq.bcg" "$tmp/prefix_seq.py" > /dev/null
status=0
run=$(PATH=$prefix/bin:$PATH timeout 200 zprrun --trz "$trz" --stdlib "$stdlib" --overrun queue:20 \
  --restart-simulation --remove "$board" "$tmp/prefix_seq.bcg" 2>&1) || status=$?
echo "$run"
[[ $status -eq 0 ]] || fail "the installed zprrun ended with $status"
[[ $run == *"says: from the prefix"* && $run == *"removed."* ]] || fail "the sequence did not run"
echo "README install: passed"
