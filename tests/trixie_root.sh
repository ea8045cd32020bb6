#!/usr/bin/env bash
# The source package in PACKAGE_DIR built with its suite in a fresh Debian 13
# (trixie) root, as that release's builders build it: GCC 14, its libstdc++,
# GoogleTest and CMake; then trixie's lintian on what it built, which must
# report no error and no warning. mmdebstrap makes the root from the Debian
# mirror this machine's apt sources name, runs the build and lintian in it as
# its hooks, and removes it; a failing step fails mmdebstrap. Needs no root.
#   tests/trixie_root.sh PACKAGE_DIR
set -euo pipefail
packages=$(cd "${1:?usage: trixie_root.sh PACKAGE_DIR}" && pwd)
name=trixie-root
source "$(dirname "$0")/support/debian_root.sh"

dsc=$(find "$packages" -maxdepth 1 -name '*.dsc' -print -quit)
[[ -n $dsc ]] || { echo "$name: no .dsc in $packages" >&2; exit 1; }
mirror=$(sed -En 's/^URIs: *(\S+\/debian)$/\1/p; s/^deb +(\S+\/debian) .*/\1/p' "$sources" | head -n 1)
[[ -n $mirror ]] || { echo "$name: no Debian mirror in $sources" >&2; exit 1; }

mkdir "$work/source"
cp "$dsc" "$packages"/*.orig.tar.* "$packages"/*.debian.tar.* "$work/source/"
cat >"$work/source/build.sh" <<SCRIPT
cd /source
dpkg-source -x $(basename "$dsc") tree >/dev/null
cd tree
dpkg-buildpackage -us -uc -j2 >/source/build.log 2>&1 || { tail -n 60 /source/build.log; exit 1; }
grep -E 'tests passed|tests failed' /source/build.log | tail -n 1
g++ --version | head -n 1
# GCC 14 finds what bookworm's GCC 12 does not: the build, its suite's too, warns of nothing.
if grep -E '^[^ :]+:[0-9]+:[0-9]+: warning:' /source/build.log; then echo "GCC 14 warns"; exit 1; fi
echo "no compiler warning"
SCRIPT
# Pedantic and with the informational tags, as on bookworm; a warning or error fails.
cat >"$work/source/lint.sh" <<'SCRIPT'
cd /source
lintian --pedantic --display-info --fail-on error,warning ./*.changes
echo "lintian $(lintian --print-version): clean"
SCRIPT
in_root() { echo "chroot \"\$1\" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 bash -e /source/$1"; }
step "mmdebstrap trixie with the build dependencies and lintian; the build, its suite and lintian as hooks" \
  mmdebstrap --mode=unshare --variant=buildd \
  --include=debhelper,cmake,ninja-build,libgtest-dev,libgmock-dev,python3,lintian \
  --customize-hook="copy-in '$work/source' /" \
  --customize-hook="$(in_root build.sh)" \
  --customize-hook="$(in_root lint.sh)" \
  trixie /dev/null "deb $mirror trixie main"
grep -E 'tests passed|tests failed|^g\+\+|^no compiler warning|^lintian .*: clean|^[EWIPX]: ' "$work/step.log"
echo "$name: the package builds, its suite passes and lintian is clean in trixie"
