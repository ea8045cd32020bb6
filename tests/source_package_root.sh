#!/usr/bin/env bash
# The source package in PACKAGE_DIR built by sbuild the way an archive's
# builders do, each in a fresh Debian 12 root (mmdebstrap's tarball, sbuild's
# unshare mode) that has only build-essential and the build dependencies:
# amd64 natively (the suite runs), then the autopkgtests on those packages
# (autopkgtest-virt-unshare), and arm64 with the cross toolchain sbuild adds.
# Every .deb must be byte for byte the one in PACKAGE_DIR. Then each
# autopkgtest runs again on a package broken the way it exists to catch, and
# must fail for that reason. Needs no root.
#   tests/source_package_root.sh PACKAGE_DIR
set -euo pipefail
packages=$(cd "${1:?usage: source_package_root.sh PACKAGE_DIR}" && pwd)
name=source-package-root
source "$(dirname "$0")/support/debian_root.sh"

dsc=$(find "$packages" -maxdepth 1 -name '*.dsc' -print -quit)
[[ -n $dsc ]] || { echo "$name: no .dsc in $packages" >&2; exit 1; }
version=$(awk '$1 == "Version:" { print $2 }' "$dsc")
tarball=$work/bookworm.tar
# The package lists stay, so that the autopkgtests can install their dependencies.
step "mmdebstrap --variant=minbase bookworm, from this machine's suites" debian_root --skip=cleanup/apt/lists "$tarball"

sbuild=(sbuild --chroot-mode=unshare --chroot="$tarball" --dist=bookworm --no-run-lintian --no-apt-upgrade
  --no-apt-distupgrade --apt-update --build-dir="$work/built")
autopkgtest_in_root=(-- unshare --tarball "$tarball")
mkdir "$work/built"
# The tarball is made just now from the machine's suites: nothing in it to upgrade.
step "amd64: sbuild, the suite included, then the autopkgtests" "${sbuild[@]}" --arch=amd64 \
  --run-autopkgtest --autopkgtest-root-args= --autopkgtest-opt=--output-dir="$work/autopkgtest" \
  --autopkgtest-opts="${autopkgtest_in_root[*]}" "$dsc"
# The packages given may have been built without their suite (nocheck): it runs here.
suite=$(grep -E 'tests passed|tests failed' "$work"/built/*_amd64.build | tail -n 1 || true)
echo "$suite"
[[ $suite == "100% tests passed, 0 tests failed out of "* ]] || { echo "$name: the amd64 build ran no suite" >&2; exit 1; }
cat "$work/autopkgtest/summary"
# A failed autopkgtest leaves sbuild's status at success; the summary tells.
[[ $(grep -c ' PASS' "$work/autopkgtest/summary") == 3 ]] || { echo "$name: not 3 autopkgtests passed" >&2; exit 1; }
step "arm64: sbuild --host=arm64 --profiles=cross,nocheck" env DEB_BUILD_OPTIONS=nocheck "${sbuild[@]}" \
  --host=arm64 --profiles=cross,nocheck "$dsc"

# The same bytes as the packages built outside.
built=("$work"/built/*.deb)
((${#built[@]} == 6)) || { echo "$name: ${#built[@]} packages built, not 6" >&2; exit 1; }
for deb in "${built[@]}"; do
  if ! cmp "$deb" "$packages/$(basename "$deb")"; then
    echo "$name: $(basename "$deb") differs from the one built outside the root" >&2
    exit 1
  fi
done
echo "$name: the ${#built[@]} packages sbuild built are byte for byte the ones in $packages"

# Each test on a package broken the way it is there to catch.
triplet=x86_64-linux-gnu
mkdir "$work/broken"
repack() {  # PACKAGE NAME EDIT: PACKAGE's amd64 .deb, changed by EDIT in its unpacked tree
  local unpacked=$work/unpacked-$2
  dpkg-deb -R "$work/built/$1_${version}_amd64.deb" "$unpacked"
  (cd "$unpacked" && eval "$3")
  dpkg-deb --root-owner-group -b "$unpacked" "$work/broken/$1_${version}_amd64.deb.$2" >/dev/null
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
  "cmake-consumer|libkiv-ipc-dev|no-cmake-files|failed: cmake -S"
  "pkg-config-consumer|libkiv-ipc-dev|pc-without-library|failed: cc "
  "dlopen-by-soname|libkiv-ipc1|unversioned-object|kiv_ipc_send is not versioned"
)
for breakage in "${breakages[@]}"; do
  IFS='|' read -r test package breakage reason <<<"$breakage"
  debs=()
  for other in libkiv-ipc1 libkiv-ipc-dev; do
    [[ $other == "$package" ]] || debs+=("$work/built/${other}_${version}_amd64.deb")
  done
  # autopkgtest takes a .deb by its name.
  cp "$work/broken/${package}_${version}_amd64.deb.$breakage" "$work/broken/${package}_${version}_amd64.deb"
  status=0
  autopkgtest --no-built-binaries --test-name="$test" --output-dir="$work/broken-$test" "$dsc" \
    "$work/broken/${package}_${version}_amd64.deb" "${debs[@]}" "${autopkgtest_in_root[@]}" >"$work/broken.log" 2>&1 || status=$?
  # 4: a test failed; anything else is autopkgtest or the testbed failing.
  if ((status != 4)); then
    cat "$work/broken.log"
    echo "$name: autopkgtest $test on the package with $breakage: exit $status, not 4 (a test failed)" >&2
    exit 1
  fi
  # The reason is the last line the test printed, on standard output or standard error.
  last=
  for stream in stdout stderr; do
    file=$work/broken-$test/$test-$stream
    [[ -s $file ]] || continue
    line=$(grep -v '^$' "$file" | tail -n 1)
    [[ $line != *"$reason"* ]] || last=$line
  done
  if [[ -z $last ]]; then
    cat "$work/broken.log"
    echo "$name: $test failed on the package with $breakage, but not with '$reason'" >&2
    exit 1
  fi
  echo "$name: $test fails on the package with $breakage: $last"
done
echo "$name: sbuild's packages from the source package in a fresh root are the same; autopkgtests pass and catch each broken package"
