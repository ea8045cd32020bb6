#!/usr/bin/env bash
# scripts/build-packages.sh in a folder it shares with others' files: it
# removes this project's earlier outputs and nothing else. A clone builds
# the source package into a folder that holds other packages' files, files
# merely named like packages, and a stale build of an older kiv-ipc.
#   tests/build_packages_folder_test.sh
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$project/tests/support/checks.sh" "build-packages folder"

git clone -q "$project" "$work/clone"
out=$work/out
mkdir "$out"
# Others' files, of every suffix the script writes.
strangers=(
  libzstd1_1.5.4+dfsg2-5_amd64.deb my-notes.changes other_1.0.dsc other_1.0.orig.tar.xz other_1.0-1.debian.tar.xz
  other_1.0-1_amd64.buildinfo other_1.0-1_amd64.build libkiv-ipc-extra_1.0_amd64.deb kiv-ipc-tools_1.0.dsc
)
# This project's own outputs of an older build.
stale=(
  kiv-ipc_0.9.0-1.dsc kiv-ipc_0.9.0.orig.tar.xz kiv-ipc_0.9.0-1.debian.tar.xz kiv-ipc_0.9.0-1_source.changes
  kiv-ipc_0.9.0-1_source.buildinfo kiv-ipc_0.9.0-1_source.build kiv-ipc_0.9.0-1_amd64.changes
  libkiv-ipc1_0.9.0-1_amd64.deb libkiv-ipc-dev_0.9.0-1_arm64.deb libkiv-ipc1-dbgsym_0.9.0-1_amd64.deb
)
for file in "${strangers[@]}" "${stale[@]}"; do echo "$file's own bytes" >"$out/$file"; done

step "scripts/build-packages.sh OUTDIR source, in a folder shared with others" "$work/clone/scripts/build-packages.sh" "$out" source
for file in "${strangers[@]}"; do
  check "$file, not this project's, kept" "$(cat "$out/$file" 2>&1)" "$file's own bytes"
done
for file in "${stale[@]}"; do
  check "$file, an earlier build's, removed" "$([[ -e $out/$file ]] && echo there || echo gone)" gone
done
version=$(cd "$work/clone" && scripts/package-version.sh)
check "the new source package there" "$([[ -f $out/kiv-ipc_$version.dsc ]] && echo there || echo missing)" there
checks_done
