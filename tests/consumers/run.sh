#!/usr/bin/env bash
# Builds and runs three hosts and checks their exact output: a CMake project
# using find_package, a C program built with pkg-config, and a Python host
# using ctypes.
#   tests/consumers/run.sh PREFIX     against an install tree, found through
#                                     CMAKE_PREFIX_PATH, PKG_CONFIG_PATH and
#                                     LD_LIBRARY_PATH
#   tests/consumers/run.sh --system   against the installed packages, with no
#                                     variable set: each tool's own defaults
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=${1:?usage: run.sh PREFIX | --system}
if [[ $prefix == --system ]]; then
  cmake_find=()
  run=(env)
  pkg_config=(pkg-config)
  ctypes_library=libkiv_ipc.so.1  # by SONAME, as the dynamic loader finds it
else
  prefix=$(cd "$prefix" && pwd)
  libdir=$(dirname "$(find "$prefix" -name 'libkiv_ipc.so' -print -quit)")
  cmake_find=(-DCMAKE_PREFIX_PATH="$prefix")
  run=(env LD_LIBRARY_PATH="$libdir")
  pkg_config=(env PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config)
  ctypes_library=$libdir/libkiv_ipc.so.1
fi

expect() {  # NAME EXPECTED_FILE COMMAND...: the command's stdout must be the file's bytes
  local name=$1 expected=$2
  shift 2
  "$@" >"$work/got"
  if ! cmp -s "$expected" "$work/got"; then
    echo "consumer $name: FAILED"; diff "$expected" "$work/got" || true; exit 1
  fi
  echo "consumer $name: ok"
}

cmake -S "$here/cmake_project" -B "$work/cmake" -G Ninja "${cmake_find[@]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
expect find_package "$here/consumer.expected" "${run[@]}" "$work/cmake/consumer"

# shellcheck disable=SC2046
cc -o "$work/pkg_config_consumer" "$here/consumer.c" $("${pkg_config[@]}" --cflags --libs kiv_ipc)
expect pkg-config "$here/consumer.expected" "${run[@]}" "$work/pkg_config_consumer"

printf 'Sending 18446744073709551615 bytes on channel: python\nReceiving on channel: caf\303\251 (timeout: -250ms)\n' \
  >"$work/ctypes.expected"
expect ctypes "$work/ctypes.expected" python3 "$here/ctypes_host.py" "$ctypes_library"
