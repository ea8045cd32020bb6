#!/usr/bin/env bash
# Builds the Debian source package of the checked-out commit, and from it the
# binary packages, natively and cross, the way an archive's builders do, and
# puts everything in OUTDIR: the .dsc with its tarballs, the .debs (-dbgsym
# ones included), and each build's .changes, .buildinfo and log (.build).
#   scripts/build-packages.sh OUTDIR [ARCH...]   ARCH: amd64 (native), arm64; both by default
#   scripts/build-packages.sh OUTDIR source      the source package only
# Only committed files go in. The version is the release's or a snapshot's
# (scripts/package-version.sh), and SOURCE_DATE_EPOCH is the time of its
# debian/changelog entry, so that builds of one commit repeat byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: build-packages.sh OUTDIR [ARCH...]}
shift
mkdir -p "$out"
out=$(cd "$out" && pwd)
# No file of an earlier build left among the new ones; only this source
# package's and its binary packages' files go, as OUTDIR may hold others.
shopt -s nullglob
source_name=$(sed -n 's/^Source: *//p' debian/control)
stale=("$out/${source_name}"_*.{dsc,tar.xz,changes,buildinfo,build})
for package in $(sed -n 's/^Package: *//p' debian/control); do
  stale+=("$out/$package"_*.deb "$out/$package-dbgsym"_*.deb)
done
shopt -u nullglob
((${#stale[@]} == 0)) || rm -f "${stale[@]}"

version=$(scripts/package-version.sh)
upstream=${version%-*}
commit=$(git rev-parse HEAD)
[[ -z $(git status --porcelain --untracked-files=no) ]] ||
  echo "build-packages: uncommitted changes are not built, only commit ${commit:0:10}"
echo "build-packages: kiv-ipc $version"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {  # LOG WHAT COMMAND...: the command's output in LOG, its end shown if it fails
  local log=$1 what=$2
  shift 2
  echo "build-packages: $what"
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "build-packages: $what failed" >&2
    exit 1
  fi
}

# The upstream tarball: the files without the packaging of the commit that
# released this upstream version (a later Debian revision shares it), with
# that commit's time on every member (git archive), compressed on one thread
# so that the bytes do not depend on the machine.
orig=$work/kiv-ipc_$upstream.orig.tar.xz
upstream_commit=$(scripts/package-version.sh --upstream-commit)
git archive --format=tar --prefix="kiv-ipc-$upstream/" "$upstream_commit" -- . ':(exclude)debian' | xz -6 -T1 >"$orig"
tar -xf "$orig" -C "$work"
tree=$work/kiv-ipc-$upstream
git archive --format=tar "$commit" debian | tar -xf - -C "$tree"
if entry=$(scripts/package-version.sh --entry) && [[ -n $entry ]]; then
  printf '%s\n' "$entry" | cat - "$tree/debian/changelog" >"$work/changelog"
  mv "$work/changelog" "$tree/debian/changelog"
fi
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH

run "$work/kiv-ipc_${version}_source.build" "source package" env -C "$tree" dpkg-buildpackage -S -us -uc -nc
dsc=$work/kiv-ipc_${version}.dsc

archs=("$@")
((${#archs[@]})) || archs=(amd64 arm64)
[[ ${archs[*]} != source ]] || archs=()
native=$(dpkg --print-architecture)
for arch in "${archs[@]}"; do
  options=(-b -us -uc)
  # A cross build cannot run the suite; nocheck as a profile and an option, as cross builders set it.
  check=()
  [[ $arch == "$native" ]] || { options+=(-a "$arch" -Pcross,nocheck); check=(DEB_BUILD_OPTIONS=nocheck); }
  # Each build unpacks the source package afresh, as a builder does.
  dpkg-source -x "$dsc" "$work/build-$arch" >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log"; exit 1; }
  run "$work/kiv-ipc_${version}_$arch.build" "$arch binaries from the source package (dpkg-buildpackage ${options[*]})" \
    env -C "$work/build-$arch" "${check[@]}" dpkg-buildpackage "${options[@]}"
done
shopt -s nullglob
mv "$work"/*.dsc "$work"/*.tar.xz "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$work"/*.build "$out"/
ls "$out"
