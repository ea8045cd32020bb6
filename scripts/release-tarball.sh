#!/usr/bin/env bash
# Makes the upstream release tarball of the checked-out commit for
# downstreams, and its checksum, in OUTDIR:
#   kiv_ipc-<version>.tar.xz          top directory kiv_ipc-<version>/
#   kiv_ipc-<version>.tar.xz.sha256   for sha256sum -c, run in OUTDIR
#   scripts/release-tarball.sh OUTDIR
# The files are those of the Debian upstream tarball (scripts/build-packages.sh):
# the commit that released this upstream version, without debian/, by git
# archive (every member carries that commit's time), compressed by xz on one
# thread, so that two runs give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: release-tarball.sh OUTDIR}
mkdir -p "$out"
version=$(scripts/package-version.sh)
version=${version#*:}
upstream=${version%-*}
commit=$(scripts/package-version.sh --upstream-commit)
name=kiv_ipc-$upstream
git archive --format=tar --prefix="$name/" "$commit" -- . ':(exclude)debian' | xz -6 -T1 >"$out/$name.tar.xz.new"
mv "$out/$name.tar.xz.new" "$out/$name.tar.xz"
(cd "$out" && sha256sum "$name.tar.xz" >"$name.tar.xz.sha256")
echo "release-tarball: $out/$name.tar.xz from ${commit:0:10}"
