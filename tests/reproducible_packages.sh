#!/usr/bin/env bash
# The binary packages of the source package in PACKAGE_DIR built again by
# reprotest on this machine, amd64 natively and arm64 cross, varied in the
# ways builders' machines differ (below): every .deb must have the same bytes
# as the one in PACKAGE_DIR, which is reprotest's control build (the unvaried
# build scripts/build-packages.sh made there). Needs no root.
#   tests/reproducible_packages.sh PACKAGE_DIR
set -euo pipefail
packages=$(cd "${1:?usage: reproducible_packages.sh PACKAGE_DIR}" && pwd)
name=reproducible-packages
command -v reprotest >/dev/null || { echo "$name: no reprotest; run scripts/install-packages.sh packages" >&2; exit 1; }
dsc=$(find "$packages" -maxdepth 1 -name '*.dsc' -print -quit)
[[ -n $dsc ]] || { echo "$name: no .dsc in $packages" >&2; exit 1; }
project=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$project/build"
work=$(mktemp -d "$project/build/$name.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$project/tests/support/checks.sh" "$name"  # step

# What the package tolerates, and so what the second build varies: its path,
# environment, HOME, PATH, kernel name, address randomisation, CPU count,
# the time (faketime, a year and more ahead), time zone, locale and umask.
# Left out: user and group (reprotest needs sudo and spare users), file
# order (disorderfs, a FUSE mount) and the host and domain names (a UTS
# namespace). Both builds skip the suite (nocheck, as an option and a
# profile): it ran in the packages' own build, and the .debs must not
# depend on it.
variations=+all,-user_group,-fileordering,-domain_host
# reprotest's own build of a .dsc (dpkg-source -x, dpkg-buildpackage --no-sign -b), given these options.
builds=(
  "amd64|-Pnocheck"
  "arm64|-a arm64 -Pcross,nocheck"
)
export DEB_BUILD_OPTIONS=nocheck
for build in "${builds[@]}"; do
  arch=${build%%|*}
  started=$SECONDS
  # The control build: this architecture's packages from PACKAGE_DIR, laid
  # out as reprotest keeps a build's artifacts; it compares the whole folder,
  # so a package missing or extra on either side fails too.
  control=$work/$arch-control/source-root
  mkdir -p "$control"
  mapfile -t debs < <(find "$packages" -maxdepth 1 -name "*_${arch}.deb")
  ((${#debs[@]} == 3)) || { echo "$name: $arch: ${#debs[@]} packages in $packages, not 3" >&2; exit 1; }
  cp "${debs[@]}" "$control/"
  # Fails when the varied build differs from the packages in PACKAGE_DIR, or failed.
  step "$arch: reprotest --variations=$variations, dpkg-buildpackage ${build#*|}" \
    reprotest --variations="$variations" --no-diffoscope --store-dir="$work/$arch" \
    --control-build="$work/$arch-control" \
    --auto-preset-expr="_.append.build_command(' ${build#*|}')" "$dsc" -- null
  echo "$name: $arch: ${#debs[@]} packages, the same bytes from the varied build as in $packages, in $((SECONDS - started)) s"
done
