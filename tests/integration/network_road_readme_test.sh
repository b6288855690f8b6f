#!/bin/bash
# The README's network road, its commands as the README writes them: the block that runs
# a sequence over the network and the block that cleans up, in one shell, from a folder
# where host/, target/ and build/ci are the tree's (build/ci the build under test). The
# build line is left out (the test's build is made); the rest runs in a mount namespace of
# its own, so that the README's names (zbn, zhn, /tmp/zpr-net, the board netdemo and its
# memory object) are this run's alone. Afterwards no program the road started may be left.
set -u
src=$1 bin=$2
[[ $(id -u) -eq 0 ]] && ip netns list >/dev/null 2>&1 || { echo "needs root: creates network namespaces"; exit 77; }

work=$(mktemp -d "$bin/netroad.XXXXXX")  # not below /tmp, which the road gets afresh
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build"
ln -s "$src/host" "$work/host"
ln -s "$src/target" "$work/target"
ln -s "$bin" "$work/build/ci"

# The two blocks: the indented lines after "In one shell:" and after "The clean-up", each
# up to its first empty line; a line ending in a backslash goes on in the next.
block() {
  awk -v lead="$1" '
    index($0, lead) { found = 1; next }
    found && /^    / { sub(/^    /, ""); print; taken = 1; next }
    found && taken && /^$/ { exit }' "$src/README.md"
}
road=$(block "In one shell:" | grep -v '^cmake --build' | sed '/^  zprnetboard zprdevaccsvc zprrun$/d')
cleanup=$(block "The clean-up ends every program")
[[ -n "$road" && -n "$cleanup" ]] || { echo "the README's network road was not found"; exit 1; }

cat >"$work/road.sh" <<SCRIPT
cd "$work"
$road
echo "zprrun exited with \$?"
started="\$(jobs -p) \$(ip netns pids zbn) \$(ip netns pids zhn)"
echo "started: \$started"
$cleanup
# Gone, or ended and waiting for its parent (a zombie), within a bound.
ended() { [[ ! -e /proc/\$1/stat ]] || [[ \$(awk '{print \$3}' /proc/\$1/stat 2>/dev/null) == Z ]]; }
for p in \$started; do
  for i in \$(seq 100); do ended \$p && break; sleep 0.05; done
  ended \$p || echo "left running: \$p \$(tr '\\\\0' ' ' </proc/\$p/cmdline)"
done
ip netns list | grep -qw 'zbn\|zhn' && echo "a namespace was left"
echo "cleaned up"
SCRIPT

out=$(timeout -s KILL 240 unshare --mount --propagation private bash -c \
  'mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /dev/shm && mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns &&
   exec bash "$0"' "$work/road.sh" 2>&1)
status=$?
echo "$out"
[[ $status -eq 0 ]] || { echo "the road's shell ended with $status"; exit 1; }
for line in "says:" "state: Terminated" "removed." "zprrun exited with 0" "cleaned up"; do
  [[ "$out" == *"$line"* ]] || { echo "missing: $line"; exit 1; }
done
[[ "$out" != *"left running"* && "$out" != *"a namespace was left"* ]] || exit 1
echo "the README's network road ran as written"
