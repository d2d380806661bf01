#!/bin/bash
# `make run` keeps its data outside the build and source folders: after a run, `make clean`
# removes the build folder and leaves the data folder (servers, worlds, backups) alone.
# Arguments: the source folder and the built program; the build step itself is skipped (-o build).
set -u
src=$1
bin=$2
tmp=$(mktemp -d)
trap '[ -n "$pg" ] && kill -KILL -- -"$pg" 2>/dev/null; rm -rf "$tmp"' EXIT
pg=
mkdir -p "$tmp/home" "$tmp/work" "$tmp/build"
cp "$bin" "$tmp/build/quarvane"
fail() { echo "FAIL: $*"; cat "$tmp/out" 2>/dev/null; exit 1; }

cd "$tmp/work"
env -u QUARVANE_DATA_DIR -u XDG_DATA_HOME HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" \
  setsid make -s -f "$src/Makefile" -o build -o setup run BUILD=../build ARGS="-port 0" \
  >"$tmp/out" 2>&1 &
pg=$!
for _ in $(seq 600); do
  grep -q "Quarvane 已启动" "$tmp/out" 2>/dev/null && break
  sleep 0.1
done
grep -q "Quarvane 已启动" "$tmp/out" || fail "the program did not start"
data="$tmp/home/.local/share/quarvane"
# a server folder of the user's, as creation would leave it
mkdir -p "$data/servers/A/world" && echo level >"$data/servers/A/world/level.dat"
kill -INT -- -$pg
for _ in $(seq 300); do kill -0 $pg 2>/dev/null || break; sleep 0.1; done
[ -d "$data/runtimes" ] && [ -d "$data/cache" ] || fail "the program did not use the XDG data folder $data"
ls "$tmp/build" | grep -qv '^quarvane$' && fail "data written into the build folder: $(ls "$tmp/build")"
[ -z "$(ls -A "$tmp/work")" ] || fail "data written into the folder make ran in: $(ls -A "$tmp/work")"

make -s -f "$src/Makefile" clean BUILD=../build TEST_BUILD=../build-test >/dev/null 2>&1
[ -e "$tmp/build" ] && fail "make clean left the build folder"
[ "$(cat "$data/servers/A/world/level.dat")" = level ] || fail "make clean removed the data folder"
echo ok
