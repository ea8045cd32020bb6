#!/usr/bin/env bash
# The release tarball of a clone of the project: its top directory, the same
# files as the Debian upstream tarball, the same bytes from two runs at
# different times, a checksum that sha256sum -c accepts and that fails on a
# changed byte, and nothing that is not committed.
#   tests/release_tarball_test.sh
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$project/tests/support/checks.sh" "release tarball"

git clone -q "$project" "$work/clone"
cd "$work/clone"
# Neither an uncommitted change nor an untracked file goes in.
echo changed >>README.md
echo stray >untracked-file
version=$(scripts/package-version.sh)
upstream=${version%-*}
name=kiv_ipc-$upstream

scripts/release-tarball.sh "$work/first" >/dev/null
sleep 1
scripts/release-tarball.sh "$work/second" >/dev/null
check "files made" "$(cd "$work/first" && ls | tr '\n' ' ')" "$name.tar.xz $name.tar.xz.sha256 "
check "same bytes from two runs" "$(cmp "$work/first/$name.tar.xz" "$work/second/$name.tar.xz" && echo same)" same
check "checksum verifies" "$(cd "$work/first" && sha256sum -c "$name.tar.xz.sha256")" "$name.tar.xz: OK"
cp "$work/first/$name.tar.xz.sha256" "$work/second/"
printf '\0' | dd of="$work/second/$name.tar.xz" bs=1 seek=100 conv=notrunc status=none
check "checksum fails on a changed byte" "$(cd "$work/second" && sha256sum -c --status "$name.tar.xz.sha256" || echo fails)" fails

tar -tJf "$work/first/$name.tar.xz" >"$work/release.list"
check "one top directory" "$(cut -d/ -f1 "$work/release.list" | sort -u)" "$name"
check "the committed README" "$(tar -xJOf "$work/first/$name.tar.xz" "$name/README.md" | cmp - <(git show HEAD:README.md) && echo committed)" committed
check "no untracked file" "$(grep -c untracked-file "$work/release.list" || true)" 0

scripts/build-packages.sh "$work/packages" source >/dev/null
tar -tJf "$work/packages/kiv-ipc_$upstream.orig.tar.xz" | sed "s|^kiv-ipc-$upstream/||" >"$work/orig.list"
sed "s|^$name/||" "$work/release.list" >"$work/release.stripped"
check "the upstream tarball's files" "$(diff "$work/orig.list" "$work/release.stripped" && echo same)" same
check "files listed" "$(($(wc -l <"$work/release.list") > 100))" 1

checks_done
