#!/usr/bin/env bash
# The Debian packages of both architectures installed side by side in a fresh
# Debian 12 root with arm64 added to dpkg: the dynamic loader's cache lists
# the amd64 object and the arm64 loader finds the arm64 one, the CMake,
# pkg-config and ctypes hosts build and run against the amd64 files with no
# variable set, and a CMake host cross-built for arm64 against the arm64
# files runs under qemu-aarch64. mmdebstrap makes the root, runs the checks
# in it as its hooks, and removes it; a failing check fails mmdebstrap.
# Needs no root.
#   tests/multiarch_root.sh PACKAGE_DIR
set -euo pipefail
packages=$(cd "${1:?usage: multiarch_root.sh PACKAGE_DIR}" && pwd)
name=multiarch-root
source "$(dirname "$0")/support/debian_root.sh"

mkdir "$work/checks"
for package in libkiv-ipc1 libkiv-ipc-dev; do
  for arch in amd64 arm64; do
    deb=$(find "$packages" -name "${package}_*_${arch}.deb" -print -quit)
    [[ -n $deb ]] || { echo "$name: no ${package} package for $arch in $packages" >&2; exit 1; }
    cp "$deb" "$work/checks/"
  done
done
cp -r "$project/tests/consumers" "$project/cmake/aarch64-linux-gnu.cmake" "$project/cmake/linux-cross.cmake" "$work/checks/"

# Each check a script run by a hook as root in the root, with a clean environment.
checks=(
  "install the four packages side by side|dpkg -i /checks/*.deb >/dev/null && dpkg -l 'libkiv-ipc*' | grep '^ii'"
  "ldconfig -p lists the amd64 object|ldconfig -p | grep libkiv_ipc
    ldconfig -p | grep -Eq 'libkiv_ipc.so.1 \(libc6,x86-64\) => (/usr)?/lib/x86_64-linux-gnu/libkiv_ipc.so.1$'"
  "amd64 hosts with no variable set|/checks/consumers/run.sh --system"
  "arm64 CMake host, cross-built and run under qemu-aarch64|
    cmake -S /checks/consumers/cmake_project -B /checks/arm64 -G Ninja \
      --toolchain /checks/aarch64-linux-gnu.cmake -DCMAKE_FIND_ROOT_PATH=/ >/dev/null
    cmake --build /checks/arm64 >/dev/null
    file /checks/arm64/consumer | grep -q 'ARM aarch64' || { echo 'not an arm64 program'; exit 1; }
    qemu-aarch64 /lib/ld-linux-aarch64.so.1 --list /checks/arm64/consumer | tee /checks/resolved
    grep -Eq 'libkiv_ipc.so.1 => (/usr)?/lib/aarch64-linux-gnu/libkiv_ipc.so.1 ' /checks/resolved
    qemu-aarch64 /checks/arm64/consumer >/checks/got
    cmp /checks/consumers/consumer.expected /checks/got && echo 'consumer arm64 find_package: ok'"
)
hooks=(--customize-hook="copy-in '$work/checks' /")
for ((i = 0; i < ${#checks[@]}; i++)); do
  printf '%s\n' "${checks[i]#*|}" >"$work/checks/check-$i.sh"
  hooks+=(--customize-hook="echo '$name: ${checks[i]%%|*}' && chroot \"\$1\" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash -e /checks/check-$i.sh")
done
step "mmdebstrap with amd64 and arm64, the hosts' tools, and the checks as hooks" debian_root \
  --architectures=amd64,arm64 \
  --include=gcc,libc6-dev,cmake,ninja-build,pkg-config,python3,gcc-aarch64-linux-gnu,libc6-dev-arm64-cross,qemu-user,file,libc6:arm64 \
  "${hooks[@]}" /dev/null
grep -E "^$name: |ok$|libkiv_ipc|^ii" "$work/step.log"
echo "$name: both architectures install together and each one's hosts find their own files"
