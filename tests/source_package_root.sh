#!/usr/bin/env bash
# The source package in PACKAGE_DIR built the way an archive builds it, in a
# fresh Debian 12 root that has only build-essential, dpkg-dev and what
# apt-get build-dep installs for the .dsc: amd64 natively (the suite runs),
# arm64 with the cross toolchain an archive's cross builder adds. Every .deb
# must be byte for byte the one in PACKAGE_DIR. Then the autopkgtests run on
# those packages (the null runner: the root is the testbed), and each test is
# run again on a package broken the way it exists to catch, and must fail.
# Needs root (debootstrap, chroot, mount).
#   tests/source_package_root.sh PACKAGE_DIR
set -euo pipefail
packages=$(cd "${1:?usage: source_package_root.sh PACKAGE_DIR}" && pwd)
name=source-package-root
source "$(dirname "$0")/support/scratch_root.sh"

dsc=$(find "$packages" -maxdepth 1 -name '*.dsc' -print -quit)
[[ -n $dsc ]] || { echo "$name: no .dsc in $packages" >&2; exit 1; }
version=$(awk '$1 == "Version:" { print $2 }' "$dsc")
upstream=${version%-*}
source_files=("$dsc" "$packages/kiv-ipc_$upstream.orig.tar.xz" "$packages/kiv-ipc_$version.debian.tar.xz")

make_root
mkdir -p "$root/checks/source" "$root/checks/debs" "$root/checks/broken"
cp "${source_files[@]}" "$root/checks/source/"
chroot "$root" useradd --create-home --shell /bin/bash builder
as_builder() {
  chroot --userspec=builder:builder "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/builder \
    bash -ec "cd ~ && $1"
}
apt_install='DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends'
dsc_in_root=/checks/source/$(basename "$dsc")

step "build-essential and dpkg-dev" in_root "apt-get update -qq && $apt_install build-essential dpkg-dev"
step "amd64: apt-get build-dep" in_root "DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq \
  -o APT::Install-Recommends=false $dsc_in_root"
step "amd64: dpkg-buildpackage -b, the suite included" as_builder "dpkg-source -x $dsc_in_root amd64 &&
  cd amd64 && dpkg-buildpackage -b -us -uc"
grep -E 'tests passed|tests failed' "$work/step.log"

step "arm64: the cross toolchain, libc6-dev:arm64, libstdc++-12-dev:arm64, apt-get build-dep" in_root "
  dpkg --add-architecture arm64 && apt-get update -qq &&
  $apt_install crossbuild-essential-arm64 libc6-dev:arm64 libstdc++-12-dev:arm64 &&
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq -o APT::Install-Recommends=false \
    -a arm64 -Pcross,nocheck $dsc_in_root"
step "arm64: dpkg-buildpackage -b -a arm64 -Pcross,nocheck" as_builder "dpkg-source -x $dsc_in_root arm64 &&
  cd arm64 && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc -a arm64 -Pcross,nocheck"

# The same bytes as the packages built outside.
built=("$root"/home/builder/*.deb)
((${#built[@]} == 6)) || { echo "$name: ${#built[@]} packages built, not 6" >&2; exit 1; }
for deb in "${built[@]}"; do
  if ! cmp "$deb" "$packages/$(basename "$deb")"; then
    echo "$name: $(basename "$deb") differs from the one built outside the root" >&2
    exit 1
  fi
done
echo "$name: the ${#built[@]} packages built in the root are byte for byte the ones in $packages"
cp "${built[@]}" "$root/checks/debs/"

step "autopkgtest, null runner" in_root "$apt_install autopkgtest &&
  autopkgtest --no-built-binaries --output-dir /checks/autopkgtest $dsc_in_root \
    /checks/debs/libkiv-ipc1_${version}_amd64.deb /checks/debs/libkiv-ipc-dev_${version}_amd64.deb -- null"
cat "$root/checks/autopkgtest/summary"

# Each test on a package broken the way it is there to catch.
triplet=x86_64-linux-gnu
repack() {  # PACKAGE NAME EDIT: PACKAGE's amd64 .deb, changed by EDIT in its unpacked tree
  local unpacked=$work/unpacked-$2
  dpkg-deb -R "$root/checks/debs/$1_${version}_amd64.deb" "$unpacked"
  (cd "$unpacked" && eval "$3")
  dpkg-deb --root-owner-group -b "$unpacked" "$root/checks/broken/$2.deb" >/dev/null
}
repack libkiv-ipc-dev no-cmake-files "rm -r usr/lib/$triplet/cmake"
repack libkiv-ipc-dev pc-without-library "sed -i 's/ -lkiv_ipc//' usr/lib/$triplet/pkgconfig/kiv_ipc.pc"
# The same two functions with the same SONAME, without the version node.
printf '%s\n' '#include <stdint.h>' '#include <stddef.h>' \
  'int32_t kiv_ipc_send(const char* c, const void* d, int32_t l) { (void)c; (void)d; (void)l; return 0; }' \
  'int32_t kiv_ipc_recv(const char* c, void* b, size_t n, int32_t t) { (void)c; (void)b; (void)n; (void)t; return 0; }' \
  >"$work/unversioned.c"
cc -shared -fPIC -Wl,-soname,libkiv_ipc.so.1 -o "$work/unversioned.so" "$work/unversioned.c"
repack libkiv-ipc1 unversioned-object "cp '$work/unversioned.so' usr/lib/$triplet/\$(readlink usr/lib/$triplet/libkiv_ipc.so.1) &&
  sed -i '/libkiv_ipc.so/d' DEBIAN/md5sums"
# Each breakage must fail its test, and for its own reason: the line it ends with.
breakages=(
  "cmake-consumer|no-cmake-files|failed: cmake -S"
  "pkg-config-consumer|pc-without-library|failed: cc "
  "dlopen-by-soname|unversioned-object|kiv_ipc_send is not versioned"
)
for breakage in "${breakages[@]}"; do
  IFS='|' read -r test package reason <<<"$breakage"
  if in_root "dpkg -i /checks/broken/$package.deb >/dev/null && cd /home/builder/amd64 &&
      AUTOPKGTEST_TMP=\$(mktemp -d) debian/tests/$test" >"$work/broken.log" 2>&1; then
    cat "$work/broken.log"
    echo "$name: $test passed on the package with $package" >&2
    exit 1
  fi
  last=$(tail -n 1 "$work/broken.log")
  if [[ $last != *"$reason"* ]]; then
    cat "$work/broken.log"
    echo "$name: $test failed on the package with $package, but not with '$reason'" >&2
    exit 1
  fi
  echo "$name: $test fails on the package with $package: $last"
  in_root "dpkg -i /checks/debs/libkiv-ipc1_${version}_amd64.deb /checks/debs/libkiv-ipc-dev_${version}_amd64.deb >/dev/null"
done
echo "$name: built from the source package in a fresh root, the same packages; autopkgtests pass and catch each broken package"
