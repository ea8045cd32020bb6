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
# Each program on one CPU of its own: valgrind runs one thread at a time
# anyway, and on one CPU the library's waiters sleep at once instead of
# spinning for a holder valgrind does not run meanwhile, which stretched
# a run with five printing threads past its 10 s watchdog.
cpus=()
IFS=, read -ra ranges < <(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
for range in "${ranges[@]}"; do
  for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do cpus+=("$cpu"); done
done
(( ${#cpus[@]} > 0 )) || { echo "memcheck: no CPUs in /proc/self/status" >&2; exit 1; }
slots=${#cpus[@]}
started=0
for binary in "${binaries[@]}"; do
  while (( $(jobs -rp | wc -l) >= slots )); do wait -n || true; done
  cpu=${cpus[started++ % slots]}
  (
    status=0
    taskset -c "$cpu" valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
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
