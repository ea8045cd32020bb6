#!/usr/bin/env bash
# Checks the Debian packages: the right Architecture, a libc6 dependency, and
# the library with its SONAME link, the header and the package files inside.
#   tests/check_packages.sh PACKAGE_DIR
set -euo pipefail
dir=${1:?usage: check_packages.sh PACKAGE_DIR}
status=0
for arch in amd64 arm64; do
  deb=$(find "$dir" -name "libkiv-ipc_*_${arch}.deb" -print -quit)
  if [[ -z "$deb" ]]; then echo "package $arch: missing"; status=1; continue; fi
  contents=$(dpkg-deb -c "$deb")
  problems=()
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || problems+=("Architecture is $(dpkg-deb -f "$deb" Architecture)")
  [[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || problems+=("no libc6 dependency")
  for path in 'libkiv_ipc\.so\.1\.[0-9]+\.[0-9]+$' 'libkiv_ipc\.so\.1 -> libkiv_ipc\.so\.1\.' 'libkiv_ipc\.so -> libkiv_ipc\.so\.1$' \
              'include/kiv_ipc\.h$' 'cmake/kiv_ipc/kiv_ipcConfig\.cmake$' 'pkgconfig/kiv_ipc\.pc$' \
              'man/man3/kiv_ipc_send\.3' 'man/man3/kiv_ipc_recv\.3'; do
    grep -Eq "$path" <<<"$contents" || problems+=("nothing matches $path")
  done
  if ((${#problems[@]})); then
    echo "package $arch: ${problems[*]}"; status=1
  else
    echo "package $arch: ok ($(basename "$deb"))"
  fi
done
exit $status
