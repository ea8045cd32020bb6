#!/usr/bin/env bash
# Builds and runs three hosts against an installed tree and checks their exact
# output: a CMake project using find_package, a C program built with
# pkg-config, and a Python host using ctypes.
#   tests/consumers/run.sh PREFIX
set -euo pipefail
prefix=$(cd "${1:?usage: run.sh PREFIX}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libdir=$(dirname "$(find "$prefix" -name 'libkiv_ipc.so' -print -quit)")

expect() {  # NAME EXPECTED COMMAND...: the command's stdout must be EXPECTED byte for byte
  local name=$1 expected=$2
  shift 2
  printf '%s' "$expected" >"$work/expected"
  "$@" >"$work/got"
  if ! cmp -s "$work/expected" "$work/got"; then
    echo "consumer $name: FAILED"; diff "$work/expected" "$work/got" || true; exit 1
  fi
  echo "consumer $name: ok"
}

c_lines=$'Sending 3 bytes on channel: consumer\nReceiving on channel: consumer (timeout: 7ms)\n'

cmake -S "$here/cmake_project" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
expect find_package "$c_lines" env LD_LIBRARY_PATH="$libdir" "$work/cmake/consumer"

# shellcheck disable=SC2046
cc -o "$work/pkg_config_consumer" "$here/consumer.c" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs kiv_ipc)
expect pkg-config "$c_lines" env LD_LIBRARY_PATH="$libdir" "$work/pkg_config_consumer"

expect ctypes $'Sending 18446744073709551615 bytes on channel: python\nReceiving on channel: caf\xc3\xa9 (timeout: -250ms)\n' \
  python3 "$here/ctypes_host.py" "$libdir/libkiv_ipc.so.1"
