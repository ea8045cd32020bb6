#!/usr/bin/env bash
# Runs every test binary of a build under valgrind's memcheck, in parallel.
# Forked children run under valgrind too; any error fails their test.
#   tests/memcheck.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: memcheck.sh BUILD_DIR}
logs=$(mktemp -d)
# Every test program but interposition_test, whose own malloc and write
# valgrind's allocator would replace.
binaries=()
for path in "$build"/tests/*_test; do
  [[ $(basename "$path") == interposition_test ]] || binaries+=("$(basename "$path")")
done
pids=()
for binary in "${binaries[@]}"; do
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --keep-debuginfo=yes --quiet \
    "$build/tests/$binary" --gtest_brief=1 >"$logs/$binary.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!binaries[@]}"; do
  if wait "${pids[$i]}"; then
    echo "memcheck: ${binaries[$i]}: clean"
  else
    echo "memcheck: ${binaries[$i]}: FAILED"; cat "$logs/${binaries[$i]}.log"; failed=1
  fi
done
rm -rf "$logs"
exit $failed
