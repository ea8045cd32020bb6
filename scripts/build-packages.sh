#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage from a copy of the source
# tree, natively and cross, and puts the packages, -dbgsym ones included, in OUTDIR.
#   scripts/build-packages.sh OUTDIR [ARCH...]   ARCH: amd64 (native), arm64; both by default
# SOURCE_DATE_EPOCH is the last commit's time, so that builds repeat byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: build-packages.sh OUTDIR [ARCH...]}
shift
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.deb  # no package of an earlier build left among the new ones
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The files git knows of, committed or not, and none of the build folders.
tree=$work/kiv-ipc-$upstream
mkdir "$tree"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$tree"

archs=("$@")
((${#archs[@]})) || archs=(amd64 arm64)
native=$(dpkg --print-architecture)
for arch in "${archs[@]}"; do
  options=(-b -us -uc)
  [[ $arch == "$native" ]] || options+=(-a "$arch")
  echo "build-packages: $arch"
  if ! (cd "$tree" && dpkg-buildpackage "${options[@]}") >"$work/build-$arch.log" 2>&1; then
    tail -n 40 "$work/build-$arch.log"
    echo "build-packages: the $arch build failed" >&2
    exit 1
  fi
  (cd "$tree" && debian/rules clean) >/dev/null 2>&1
done
mv "$work"/*.deb "$out"/  # the -dbgsym packages are .deb files too
ls "$out"
