#!/usr/bin/env bash
# Links the consumer statically against an install tree of the archive
# (-DBUILD_SHARED_LIBS=OFF) and checks its exact output: with the flags of
# pkg-config --static into a wholly static program (cc -static), and through
# find_package. Neither program may need a libkiv_ipc shared object.
#   tests/consumers/static_archive.sh PREFIX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(cd "${1:?usage: static_archive.sh PREFIX}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive=$(find "$prefix" -name libkiv_ipc.a -print -quit)
[[ -n $archive ]] || { echo "static archive: FAILED, no libkiv_ipc.a under $prefix"; exit 1; }
if find "$prefix" -name 'libkiv_ipc.so*' | grep -q .; then
  echo "static archive: FAILED, $prefix has a shared object too, which a host could pick instead"; exit 1
fi
libdir=$(dirname "$archive")

check() {  # NAME PROGRAM: exact bytes, and no libkiv_ipc among what the program needs
  local name=$1 program=$2
  "$program" >"$work/got"
  if ! cmp -s "$here/consumer.expected" "$work/got"; then
    echo "static archive $name: FAILED"; diff "$here/consumer.expected" "$work/got" || true; exit 1
  fi
  if LC_ALL=C readelf -d "$program" | grep -F libkiv_ipc; then
    echo "static archive $name: FAILED, the program needs a shared object"; exit 1
  fi
  echo "static archive $name: ok"
}

# shellcheck disable=SC2046
cc -static -o "$work/pkg_config_static" "$here/consumer.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --cflags --libs kiv_ipc)
LC_ALL=C readelf -d "$work/pkg_config_static" | grep -q NEEDED && { echo "static archive pkg-config: FAILED, not wholly static"; exit 1; }
check "pkg-config --static, cc -static" "$work/pkg_config_static"

cmake -S "$here/cmake_project" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
check find_package "$work/cmake/consumer"
