#!/usr/bin/env bash
# Projects of their own that take kiv_ipc as a dependency, each way such a
# project does: CMake's find_package on an install tree, add_subdirectory of a
# copy of the sources, FetchContent from a file:// URL of their tarball, a
# Makefile with pkg-config, and Meson through pkg-config. Each parent
# (tests/consumers/parent) has a library of its own, which must stay the
# archive it asked for, and a host, whose output must be the consumer's exact
# bytes; its install tree must hold its own files and nothing else, unless
# it asked for kiv_ipc's (KIV_IPC_INSTALL=ON).
#   tests/consumers/parents.sh PREFIX   PREFIX: an install tree of kiv_ipc
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
prefix=$(cd "${1:?usage: parents.sh PREFIX}" && pwd)
for tool in cmake ninja make pkg-config meson; do
  command -v "$tool" >/dev/null || { echo "parents: $tool is missing (scripts/install-packages.sh checks)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libdir=$(dirname "$(find "$prefix" -name 'libkiv_ipc.so' -print -quit)")
[[ -n $libdir && $libdir != . ]] || { echo "parents: no libkiv_ipc.so in $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH=$libdir/pkgconfig

# The sources as a parent vendors them: the files git tracks, as they are in the tree.
mkdir "$work/kiv_ipc"
git -C "$project" ls-files -z | tar -C "$project" --null -T - -cf - | tar -C "$work/kiv_ipc" -xf -
tar -C "$work" -czf "$work/kiv_ipc.tar.gz" kiv_ipc

own_files=$'bin/parent_host\nlib/libmine.a'
with_kiv_ipc=$own_files$'\ninclude/kiv_ipc.h\nlib/libkiv_ipc.so\nlib/libkiv_ipc.so.1'
failures=0
# NAME EXPECTED_INSTALLED BUILD_DIR HOST: the parent built in BUILD_DIR and installed under $work/NAME.installed
check() {
  local name=$1 expected=$2 build=$3 host=$4 problems=()
  [[ -f $build/libmine.a ]] || problems+=("its library is no archive: $(cd "$build" && echo libmine.*)")
  [[ ! -f $build/CMakeCache.txt ]] || ! grep -q '^BUILD_SHARED_LIBS:' "$build/CMakeCache.txt" ||
    problems+=("its cache gained $(grep '^BUILD_SHARED_LIBS:' "$build/CMakeCache.txt")")
  if ! LD_LIBRARY_PATH=$libdir "$host" >"$work/got" || ! cmp -s "$here/consumer.expected" "$work/got"; then
    problems+=("the host's output: $(diff "$here/consumer.expected" "$work/got" | tr '\n' ' ')")
  fi
  local installed
  installed=$(cd "$work/$name.installed" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
  # Of kiv_ipc's files, the listed ones must be there; its other files may come with them.
  local missing extra
  missing=$(LC_ALL=C comm -23 <(LC_ALL=C sort <<<"$expected") <(echo "$installed"))
  [[ -z $missing ]] || problems+=("not installed: $(echo $missing)")
  if [[ $expected == "$own_files" ]]; then
    extra=$(LC_ALL=C comm -13 <(LC_ALL=C sort <<<"$expected") <(echo "$installed"))
    [[ -z $extra ]] || problems+=("installed what it did not ask for: $(echo $extra)")
  fi
  if ((${#problems[@]})); then
    printf 'parent %s: FAILED\n' "$name"; printf '  %s\n' "${problems[@]}"; failures=$((failures + 1))
  else
    echo "parent $name: ok"
  fi
}
parent() {  # NAME: a fresh copy of the parent project in $work/NAME
  cp -r "$here/parent" "$work/$1"
  cp "$here/consumer.c" "$work/$1/"
}
cmake_parent() {  # NAME EXPECTED_INSTALLED CMAKE_ARGS...
  local name=$1 expected=$2
  shift 2
  parent "$name"
  cmake -S "$work/$name" -B "$work/$name/build" -G Ninja -DCMAKE_INSTALL_LIBDIR=lib "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name/build" >>"$work/$name.log" 2>&1 &&
    DESTDIR=$work/$name.installed cmake --install "$work/$name/build" --prefix / >>"$work/$name.log" 2>&1 ||
    { tail -n 30 "$work/$name.log"; echo "parent $name: FAILED to build"; failures=$((failures + 1)); return; }
  mkdir -p "$work/$name.installed"
  check "$name" "$expected" "$work/$name/build" "$work/$name/build/parent_host"
}

cmake_parent find_package "$own_files" -DKIV_TAKE=find_package -DCMAKE_PREFIX_PATH="$prefix"
cmake_parent add_subdirectory "$own_files" -DKIV_TAKE=subdirectory -DKIV_SOURCE="$work/kiv_ipc"
cmake_parent FetchContent "$own_files" -DKIV_TAKE=fetchcontent -DKIV_URL="file://$work/kiv_ipc.tar.gz"
cmake_parent add_subdirectory+KIV_IPC_INSTALL "$with_kiv_ipc" -DKIV_TAKE=subdirectory -DKIV_SOURCE="$work/kiv_ipc" \
  -DKIV_IPC_INSTALL=ON

parent Makefile
if make -C "$work/Makefile" >"$work/make.log" 2>&1 &&
  make -C "$work/Makefile" install DESTDIR="$work/Makefile.installed" prefix= >>"$work/make.log" 2>&1; then
  check Makefile "$own_files" "$work/Makefile" "$work/Makefile/parent_host"
else
  tail -n 30 "$work/make.log"; echo "parent Makefile: FAILED to build"; failures=$((failures + 1))
fi

parent Meson
if meson setup --libdir lib --prefix / "$work/Meson/build" "$work/Meson" >"$work/meson.log" 2>&1 &&
  meson compile -C "$work/Meson/build" >>"$work/meson.log" 2>&1 &&
  DESTDIR=$work/Meson.installed meson install -C "$work/Meson/build" >>"$work/meson.log" 2>&1; then
  check Meson "$own_files" "$work/Meson/build" "$work/Meson/build/parent_host"
else
  tail -n 30 "$work/meson.log"; echo "parent Meson: FAILED to build"; failures=$((failures + 1))
fi

((failures == 0)) || { echo "parents: $failures failed"; exit 1; }
echo "parents: every parent kept its library's kind and installed only what it asked for"
