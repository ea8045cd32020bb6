#!/usr/bin/env bash
# Runs every test binary of a build under valgrind's memcheck, as many at once
# as there are CPUs: more would stretch each one's run past its watchdogs.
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
(( ${#binaries[@]} > 0 )) || { echo "memcheck: no test programs in $build/tests" >&2; exit 1; }
slots=$(nproc)
for binary in "${binaries[@]}"; do
  while (( $(jobs -rp | wc -l) >= slots )); do wait -n || true; done
  (
    status=0
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      --keep-debuginfo=yes --quiet \
      "$build/tests/$binary" --gtest_brief=1 >"$logs/$binary.log" 2>&1 || status=$?
    echo "$status" >"$logs/$binary.status"
  ) &
done
wait
failed=0
for binary in "${binaries[@]}"; do
  if [[ $(cat "$logs/$binary.status" 2>/dev/null) == 0 ]]; then
    echo "memcheck: $binary: clean"
  else
    echo "memcheck: $binary: FAILED"; cat "$logs/$binary.log"; failed=1
  fi
done
rm -rf "$logs"
exit $failed
