#!/bin/bash
# A test source that no test program compiles stops the configure, naming it: a copy of the
# checkout with one such source added must not configure. (The checkout itself configures, or no
# test would run.)
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qv_orphan.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r "$src/CMakeLists.txt" "$src/cmake" "$src/src" "$src/tests" "$work/"
printf '#include <gtest/gtest.h>\nTEST(Orphan, Runs) {}\n' > "$work/src/base/orphan_test.cpp"
if out=$(cmake -S "$work" -B "$work/build" -G Ninja -DQV_TESTS=ON -DQV_UNITY=OFF 2>&1); then
  echo "the configure went through with a test source that no test program compiles"
  exit 1
fi
if ! grep -q 'in no qv_test' <<<"$out" || ! grep -q 'src/base/orphan_test.cpp' <<<"$out"; then
  printf '%s\n' "$out" | tail -30
  echo "the configure stopped, but not for the test source that no test program compiles"
  exit 1
fi
