#!/usr/bin/env bash
# The Debian packages of both architectures installed side by side in a fresh
# Debian 12 root with arm64 added to dpkg: the dynamic loader's cache lists
# the amd64 object and the arm64 loader finds the arm64 one, the CMake, pkg-config and ctypes hosts build and run against
# the amd64 files with no variable set, and a CMake host cross-built for arm64
# against the arm64 files runs under qemu-aarch64.
# Needs root (debootstrap, chroot, mount).
#   tests/multiarch_root.sh PACKAGE_DIR
set -euo pipefail
packages=$(cd "${1:?usage: multiarch_root.sh PACKAGE_DIR}" && pwd)
name=multiarch-root
source "$(dirname "$0")/support/scratch_root.sh"

debs=()
for package in libkiv-ipc1 libkiv-ipc-dev; do
  for arch in amd64 arm64; do
    deb=$(find "$packages" -name "${package}_*_${arch}.deb" -print -quit)
    [[ -n $deb ]] || { echo "$name: no ${package} package for $arch in $packages" >&2; exit 1; }
    debs+=("$deb")
  done
done

make_root
mkdir "$root/checks"
cp "${debs[@]}" "$root/checks/"
cp -r "$project/tests/consumers" "$project/cmake/aarch64-linux-gnu.cmake" "$root/checks/"

step "add arm64 and install the hosts' tools" in_root "dpkg --add-architecture arm64 && apt-get update -qq &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gcc libc6-dev cmake ninja-build \
    pkg-config python3 gcc-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user file libc6:arm64"
step "install the four packages side by side" in_root "dpkg -i /checks/*.deb && dpkg -l 'libkiv-ipc*'"
cat "$work/step.log"

# The machine's ldconfig caches its own architecture only; the arm64 loader
# finds arm64 objects in the multiarch directories it searches by default.
step "ldconfig -p lists the amd64 object" in_root "
  ldconfig -p | grep libkiv_ipc
  ldconfig -p | grep -Eq 'libkiv_ipc.so.1 \(libc6,x86-64\) => (/usr)?/lib/x86_64-linux-gnu/libkiv_ipc.so.1$'"
cat "$work/step.log"

step "amd64 hosts with no variable set" in_root "/checks/consumers/run.sh --system"
cat "$work/step.log"

step "arm64 CMake host, cross-built and run under qemu-aarch64" in_root "
  cmake -S /checks/consumers/cmake_project -B /checks/arm64 -G Ninja \
    --toolchain /checks/aarch64-linux-gnu.cmake -DCMAKE_FIND_ROOT_PATH=/ >/dev/null
  cmake --build /checks/arm64 >/dev/null
  file /checks/arm64/consumer | grep -q 'ARM aarch64' || { echo 'not an arm64 program'; exit 1; }
  qemu-aarch64 /lib/ld-linux-aarch64.so.1 --list /checks/arm64/consumer | tee /checks/resolved
  grep -Eq 'libkiv_ipc.so.1 => (/usr)?/lib/aarch64-linux-gnu/libkiv_ipc.so.1 ' /checks/resolved
  qemu-aarch64 /checks/arm64/consumer >/checks/got
  cmp /checks/consumers/consumer.expected /checks/got && echo 'consumer arm64 find_package: ok'"
cat "$work/step.log"
echo "$name: both architectures install together and each one's hosts find their own files"
