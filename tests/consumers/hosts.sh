#!/usr/bin/env bash
# Builds and runs the example hosts of examples/hosts against an install tree
# and checks that each exits 0 having printed exactly consumer.expected. A
# host whose runtime or build tool is missing fails like one that prints the
# wrong bytes; every host named is tried, and the run fails if any failed.
#   tests/consumers/hosts.sh PREFIX [HOST...]   HOST: python node go java cpp
#                                               (all of them by default)
# The install tree is found through LD_LIBRARY_PATH, PKG_CONFIG_PATH (Go) and
# CMAKE_PREFIX_PATH (C++); the Node.js host's koffi comes from `npm ci`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$here/../../examples/hosts" && pwd)
expected=$here/consumer.expected
all_hosts=(python node go java cpp)
prefix=${1:?usage: hosts.sh PREFIX [HOST...]}
shift
hosts=("${@:-${all_hosts[@]}}")
for host in "${hosts[@]}"; do
  [[ " ${all_hosts[*]} " == *" $host "* ]] || { echo "hosts: unknown host '$host' (${all_hosts[*]})" >&2; exit 2; }
done
prefix=$(cd "$prefix" && pwd)
library=$(find "$prefix" -name 'libkiv_ipc.so.1' -print -quit)
[[ -n $library ]] || { echo "hosts: no libkiv_ipc.so.1 under $prefix" >&2; exit 1; }
libdir=$(dirname "$library")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

need() {  # TOOL...: each must be on PATH
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "hosts: $tool is missing (scripts/install-packages.sh hosts)" >&2; return 1; }
  done
}

run() {  # COMMAND...: runs the host with the install's library, its stdout kept
  env LD_LIBRARY_PATH="$libdir" "$@" >"$work/stdout"
}

host_python() {
  need python3
  run python3 "$examples/python/host.py"
}

host_node() {
  need node npm
  mkdir "$work/node"
  cp "$examples/node/package.json" "$examples/node/package-lock.json" "$examples/node/host.mjs" "$work/node/"
  (cd "$work/node" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  run node "$work/node/host.mjs"
}

host_go() {
  need go pkg-config
  # No module is ever fetched: go.mod requires none, and the proxy is off. A
  # cache of its own, since Go's does not run pkg-config again for a build it
  # has cached, and so would not notice another install tree.
  (cd "$examples/go" && env PKG_CONFIG_PATH="$libdir/pkgconfig" GOCACHE="$work/go-cache" GOPROXY=off \
    GOFLAGS=-mod=readonly go build -o "$work/go_host" .)
  run "$work/go_host"
}

host_java() {
  need javac java
  local jna=/usr/share/java/jna.jar
  [[ -f $jna ]] || { echo "hosts: $jna is missing (scripts/install-packages.sh hosts)" >&2; return 1; }
  javac -encoding UTF-8 -Xlint:all -Werror -cp "$jna" -d "$work/java" "$examples/java/Host.java"
  run java -cp "$work/java:$jna" Host
}

host_cpp() {
  need cmake ninja c++
  cmake -S "$examples/cpp" -B "$work/cpp" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/cpp" >/dev/null
  run "$work/cpp/cpp_host"
}

passed=0
failed=0
for host in "${hosts[@]}"; do
  start=${EPOCHREALTIME/[.,]/}  # in microseconds: the separator is the locale's
  rm -f "$work/stdout"
  # A subshell of its own with errexit on, so that any failing step ends this host only.
  set +e
  (set -e; "host_$host")
  status=$?
  set -e
  elapsed=$((${EPOCHREALTIME/[.,]/} - start))
  seconds=$((elapsed / 1000000)).$((elapsed / 100000 % 10))
  if ((status != 0)); then
    echo "host $host: FAILED, exit status $status (${seconds} s)"
    failed=$((failed + 1))
  elif ! cmp -s "$expected" "$work/stdout"; then
    echo "host $host: FAILED, its output differs from consumer.expected (${seconds} s)"
    diff "$expected" "$work/stdout" || true
    failed=$((failed + 1))
  else
    echo "host $host: ok (${seconds} s)"
    passed=$((passed + 1))
  fi
done
echo "hosts: $passed passed, $failed failed"
((failed == 0))
