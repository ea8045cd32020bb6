#!/usr/bin/env bash
# Builds and runs the example hosts of examples/hosts against an install tree
# and checks that each exits 0 having printed exactly consumer.expected, then
# runs each host's own test of the trace lines in its runtime's framework. A
# host whose runtime, build tool or test framework is missing fails like one
# that prints the wrong bytes; every host named is tried, and the run fails if
# any host or test failed.
#   tests/consumers/hosts.sh PREFIX [HOST...]   HOST: python node go java cpp rust
#                                               (all of them by default)
# The install tree is found through LD_LIBRARY_PATH, PKG_CONFIG_PATH (Go,
# Rust) and CMAKE_PREFIX_PATH (C++); the Node.js host's koffi comes from
# `npm ci`, and nothing else is fetched. EXAMPLES names another copy of
# examples/hosts (the one an install tree holds, say). CARGO, if set, is the
# cargo to use (and RUSTC, as cargo reads it, its compiler).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "${EXAMPLES:-$here/../../examples/hosts}" && pwd)
expected=$here/consumer.expected
all_hosts=(python node go java cpp rust)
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
cargo=${CARGO:-cargo}
jar=/usr/share/java

need() {  # TOOL...: each must be on PATH
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "hosts: $tool is missing (scripts/install-packages.sh hosts)" >&2; return 1; }
  done
}

run() {  # COMMAND...: runs the host with the install's library, its stdout kept
  env LD_LIBRARY_PATH="$libdir" "$@" >"$work/stdout"
}

# Each host's pair: host_NAME builds the host and runs it through run;
# test_NAME runs its test, whose output goes to the log.

host_python() {
  need python3
  run python3 "$examples/python/host.py"
}

test_python() {
  # Debian's pytest, whichever python3 comes first on PATH. A copy, so that
  # no __pycache__ lands in the examples.
  need pytest-3
  cp -r "$examples/python" "$work/python"
  (cd "$work/python" && env LD_LIBRARY_PATH="$libdir" PYTHONDONTWRITEBYTECODE=1 pytest-3 -p no:cacheprovider -q test_host.py)
}

host_node() {
  need node npm
  mkdir "$work/node"
  cp "$examples/node/package.json" "$examples/node/package-lock.json" "$examples/node/"*.mjs "$work/node/"
  (cd "$work/node" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  run node "$work/node/host.mjs"
}

test_node() {
  (cd "$work/node" && env LD_LIBRARY_PATH="$libdir" node --test host.test.mjs)
}

go_env() {  # COMMAND...: with the install's pkg-config file and no module fetched
  # go.mod requires no module, and the proxy is off. A cache of its own, since
  # Go's does not run pkg-config again for a build it has cached, and so would
  # not notice another install tree.
  (cd "$examples/go" && env PKG_CONFIG_PATH="$libdir/pkgconfig" LD_LIBRARY_PATH="$libdir" GOCACHE="$work/go-cache" \
    GOPROXY=off GOFLAGS=-mod=readonly "$@")
}

host_go() {
  need go pkg-config
  go_env go build -o "$work/go_host" .
  run "$work/go_host"
}

test_go() {
  go_env go test -count=1 -timeout 60s .
}

host_java() {
  need javac java
  local file
  for file in "$jar/jna.jar" "$jar/junit4.jar" "$jar/hamcrest.jar"; do
    [[ -f $file ]] || { echo "hosts: $file is missing (scripts/install-packages.sh hosts)" >&2; return 1; }
  done
  javac -encoding UTF-8 -Xlint:all -Werror -cp "$jar/jna.jar:$jar/junit4.jar" -d "$work/java" \
    "$examples/java/Host.java" "$examples/java/HostTest.java"
  run java -cp "$work/java:$jar/jna.jar" Host
}

test_java() {
  # Under the C locale, whose charset is ASCII: the test decodes as UTF-8 itself.
  env LC_ALL=C LD_LIBRARY_PATH="$libdir" java -cp "$work/java:$jar/jna.jar:$jar/junit4.jar:$jar/hamcrest.jar" \
    org.junit.runner.JUnitCore HostTest
}

host_cpp() {
  need cmake ninja c++
  cmake -S "$examples/cpp" -B "$work/cpp" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/cpp" >/dev/null
  run "$work/cpp/cpp_host"
}

test_cpp() {
  env LD_LIBRARY_PATH="$libdir" ctest --test-dir "$work/cpp" --output-on-failure --no-tests=error
}

cargo_env() {  # COMMAND...: offline, with a home and a target folder of its own
  (cd "$examples/rust" && env PKG_CONFIG_PATH="$libdir/pkgconfig" LD_LIBRARY_PATH="$libdir" \
    CARGO_HOME="$work/cargo-home" CARGO_TARGET_DIR="$work/rust" "$@")
}

host_rust() {
  need "$cargo" pkg-config
  cargo_env "$cargo" build --offline --locked --quiet
  run "$work/rust/debug/kiv_ipc_host"
}

test_rust() {
  cargo_env "$cargo" test --offline --locked --quiet
}

passed=0
failed=0
seconds() {  # START: the seconds since START, a time in microseconds
  local elapsed=$((${EPOCHREALTIME/[.,]/} - $1))
  echo "$((elapsed / 1000000)).$((elapsed / 100000 % 10))"
}
for host in "${hosts[@]}"; do
  start=${EPOCHREALTIME/[.,]/}  # in microseconds: the separator is the locale's
  rm -f "$work/stdout"
  # A subshell of its own with errexit on, so that any failing step ends this host only.
  set +e
  (set -e; "host_$host")
  status=$?
  set -e
  if ((status != 0)); then
    echo "host $host: FAILED, exit status $status ($(seconds "$start") s)"
    failed=$((failed + 1))
    continue  # its test would only fail again, on the same build
  elif ! cmp -s "$expected" "$work/stdout"; then
    echo "host $host: FAILED, its output differs from consumer.expected ($(seconds "$start") s)"
    diff "$expected" "$work/stdout" || true
    failed=$((failed + 1))
  else
    echo "host $host: ok ($(seconds "$start") s)"
    passed=$((passed + 1))
  fi
  start=${EPOCHREALTIME/[.,]/}
  set +e
  (set -e; "test_$host") >"$work/test.log" 2>&1
  status=$?
  set -e
  if ((status != 0)); then
    echo "test $host: FAILED, exit status $status ($(seconds "$start") s)"
    cat "$work/test.log"
    failed=$((failed + 1))
  else
    echo "test $host: ok ($(seconds "$start") s)"
    passed=$((passed + 1))
  fi
done
echo "hosts: $passed passed, $failed failed"
((failed == 0))
