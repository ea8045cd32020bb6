#!/usr/bin/env bash
# Runs every test binary of a build under valgrind's memcheck, in parallel.
# Forked children run under valgrind too; any error fails their test.
#   tests/memcheck.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: memcheck.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
logs=$(mktemp -d)
# malloc and write are interposed there, which valgrind's own allocator replaces.
binaries=(name_decoding_test line_writer_test diagnostics_test entry_points_test real_faults_test stress_test)
pids=()
for binary in "${binaries[@]}"; do
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --keep-debuginfo=yes --suppressions="$here/valgrind.supp" --quiet \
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
