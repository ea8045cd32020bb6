#!/usr/bin/env bash
# Hosts linked with musl against a musl build of the library (cmake/musl.cmake),
# run under musl's own loader: the consumer's exact bytes, fork() and _Fork()
# children while threads print, a printing signal handler, /dev/full (ENOSPC),
# a pipe without reader (EPIPE) and a closed fd 1 (EBADF).
#   tests/musl_hosts.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: musl_hosts.sh BUILD_DIR}" && pwd)
source tests/support/checks.sh "musl hosts"
command -v musl-gcc >/dev/null || { echo "musl hosts: no musl-gcc; run scripts/install-packages.sh musl" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

musl-gcc -std=c99 -O2 -Wall -Wextra -pthread -Iinclude tests/musl/host.c -o "$work/host" \
  -L"$build/src" -lkiv_ipc -Wl,-rpath,"$build/src"
host=$work/host
needs() { readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' '; }
check "host's loader" "$(readelf -l "$host" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')" "/lib/ld-musl-$(uname -m).so.1"
check "host's needs" "$(needs "$host")" "libkiv_ipc.so.1 libc.so "
check "object's needs" "$(needs "$build/src/libkiv_ipc.so")" "libc.so "

# run NAME MODE...: the mode's stdout, stderr and status in $work/NAME.{out,err,status}; 20 s at most.
run() {
  local name=$1
  shift
  local status=0
  timeout 20 "$host" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  echo "$status" >"$work/$name.status"
}

run consumer consumer
check "consumer: status" "$(<"$work/consumer.status")" 0
check "consumer: exact bytes" "$(cmp "$work/consumer.out" tests/consumers/consumer.expected && echo same)" same

run fork fork
check "fork: status" "$(<"$work/fork.status")" 0
check "fork: every line whole" "$(grep -cvE '^Sending [0-9]+ bytes on channel: (parent|t[0-3]|fork|_Fork)$' "$work/fork.out" || true)" 0
check "fork: lines of each writer" "$(sed 's/.*: //' "$work/fork.out" | sort | uniq -c | awk '{print $2 "=" $1}' | tr '\n' ' ')" \
  "_Fork=10 fork=10 parent=1 t0=500 t1=500 t2=500 t3=500 "
for thread in t0 t1 t2 t3; do
  check "fork: $thread's lines in order" "$(grep -F ": $thread" "$work/fork.out" | awk '{print $2}' | cmp - <(seq 0 499) && echo all)" all
done

run handler handler
check "handler: status" "$(<"$work/handler.status")" 0
check "handler: every line whole" \
  "$(grep -cvE '^(Sending [0-9]+ bytes on channel: main|Receiving on channel: handler \(timeout: [0-9]+ms\))$' "$work/handler.out" || true)" 0
check "handler: main's lines, in order" "$(grep -F ': main' "$work/handler.out" | awk '{print $2}' | cmp - <(seq 0 19999) && echo all)" all
check "handler: the handler printed" "$(grep -cF 'channel: handler' "$work/handler.out" | awk '$1 > 0 {print "yes"}')" yes

enospc=$("$host" strerror 28)
status=0
timeout 20 "$host" full >/dev/full 2>"$work/full.err" || status=$?
check "/dev/full: aborted" "$status" 134
check "/dev/full: diagnostic" "$(<"$work/full.err")" "failed printing to stdout: $enospc (os error 28)"

run broken_pipe broken_pipe
check "EPIPE: aborted" "$(<"$work/broken_pipe.status")" 134
check "EPIPE: diagnostic" "$(<"$work/broken_pipe.err")" "failed printing to stdout: $("$host" strerror 32) (os error 32)"

run closed closed
check "EBADF: status" "$(<"$work/closed.status")" 0
check "EBADF: nothing on stderr" "$(wc -c <"$work/closed.err")" 0
checks_done
