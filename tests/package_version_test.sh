#!/usr/bin/env bash
# The versions packages get: a release commit its debian/changelog entry's,
# every other commit a snapshot's, each distinct and sorted in commit order;
# then both kinds of source package built by scripts/build-packages.sh from
# a clone of the project.
#   tests/package_version_test.sh
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$project/tests/support/checks.sh" "package version"

# Commits at fixed times, so that the snapshot versions can be written out.
commit_at() {  # TIME MESSAGE
  GIT_AUTHOR_DATE="$1 +0000" GIT_COMMITTER_DATE="$1 +0000" \
    git -c user.name=test -c user.email=test@example.invalid commit -q --allow-empty -am "$2"
}
entry() {  # VERSION DISTRIBUTION
  printf 'kiv-ipc (%s) %s; urgency=medium\n\n  * Change.\n\n -- A Maintainer <a@example.invalid>  Mon, 21 Dec 2026 10:00:00 +0000\n\n' "$1" "$2"
}
version() { "$project/scripts/package-version.sh"; }
short() { git rev-parse HEAD | cut -c1-10; }

repo=$work/repo
mkdir -p "$repo/debian"
cd "$repo"
git init -q
: >debian/changelog
echo packaging >debian/rules
echo one >file
git add .

# The fixture's changes to its debian/changelog and files.
release() { { entry "$1" unstable; cat debian/changelog; } >"$work/changelog" && mv "$work/changelog" debian/changelog; }
prepare() { { entry "$1" UNRELEASED; cat debian/changelog; } >"$work/changelog" && mv "$work/changelog" debian/changelog; }
finish() { sed -i '1s/UNRELEASED/unstable/' debian/changelog; }
older_entry() { printf 'kiv-ipc (0.9.0-1) unstable; urgency=low\n\n  * Older.\n\n -- A Maintainer <a@example.invalid>  Sun, 20 Dec 2026 10:00:00 +0000\n' >>debian/changelog; }

# One commit a line, in history order: when, what it changes, the version
# expected (@ is the commit's git<date>.<time>.<hash>, % its
# git<date>+<time>+<hash>, with no dot for lintian in a revision), the commit whose files
# make the upstream tarball (a label given here, or "own" for the commit
# itself), and the label. Debian-only revisions and a non-maintainer upload
# of 1.0.0 share its upstream tarball, and their snapshots stay between them.
cases=(
  "2026-12-01T10:00:00|release 1.0.0-1|1.0.0-1|own|r100"
  "2026-12-02T11:22:33|echo fix >debian/rules|1.0.0-1+%|r100|packaging change after -1"
  "2026-12-02T12:00:00|prepare 1.0.0-2|1.0.0-2~%|r100|towards an UNRELEASED -2"
  "2026-12-02T13:00:00|finish|1.0.0-2|r100|r100-2"
  "2026-12-02T14:00:00|echo more >debian/rules|1.0.0-2+%|r100|packaging change after -2"
  "2026-12-02T15:00:00|prepare 1.0.0-2.1|1.0.0-2.1~%|r100|towards an UNRELEASED non-maintainer upload"
  "2026-12-02T16:00:00|finish|1.0.0-2.1|r100|non-maintainer upload -2.1"
  "2026-12-02T17:00:00|older_entry|1.0.0-2.1+%|r100|an older entry added, the top one unchanged"
  "2026-12-02T18:00:00|echo two >file|1.0.0+@-1|own|upstream change after -2.1"
  "2026-12-02T19:00:00|prepare 1.0.0-3|1.0.0+@-1|own|towards an UNRELEASED -3, with upstream changes"
  "2026-12-03T09:00:00|sed -i 1s/1.0.0-3/1.1.0-1/ debian/changelog|1.1.0~@-1|own|towards an UNRELEASED 1.1.0"
  "2026-12-04T09:00:00|finish|1.1.0-1|own|r110"
  "2026-12-04T10:00:00|release 1.1.0-1.1|1.1.0-1.1|r110|non-maintainer upload 1.1.0-1.1 at once"
  "2026-12-04T11:00:00|echo three >file|1.1.0+@-1|own|upstream change after 1.1.0-1.1"
)
declare -A commit_of version_of
versions=()
for case in "${cases[@]}"; do
  IFS='|' read -r when change expected tarball label <<<"$case"
  eval "$change"
  commit_at "$when" "$label"
  commit_of[$label]=$(git rev-parse HEAD)
  versions+=("$(version)")
  version_of[$label]=${versions[-1]}
  stamp=git${when//[-:]/}
  expected=${expected//@/${stamp/T/.}.$(short)}
  expected=${expected//%/${stamp/T/+}+$(short)}
  check "$label" "${versions[-1]}" "$expected"
  [[ $tarball == own ]] && tarball_commit=$(git rev-parse HEAD) || tarball_commit=${commit_of[$tarball]}
  check "$label: upstream tarball from" "$("$project/scripts/package-version.sh" --upstream-commit)" "$tarball_commit"
  if [[ $expected == *git* ]]; then
    "$project/scripts/package-version.sh" --entry >"$work/entry"
    cat "$work/entry" debian/changelog >"$work/changelog"
    check "$label: its entry" "$(dpkg-parsechangelog -l "$work/changelog" -S Version) $(dpkg-parsechangelog -l "$work/changelog" -S Distribution) $(dpkg-parsechangelog -l "$work/changelog" -S Timestamp)" \
      "${versions[-1]} UNRELEASED $(git log -1 --format=%ct)"
  else
    check "$label: adds no entry" "$("$project/scripts/package-version.sh" --entry)" ""
  fi
done
check "${#cases[@]} commits, as many versions" "$(printf '%s\n' "${versions[@]}" | sort -u | wc -l)" "${#cases[@]}"
# Each version after the one before, as dpkg sees it.
for ((i = 1; i < ${#versions[@]}; i++)); do
  relation=lt
  dpkg --compare-versions "${versions[i - 1]}" lt "${versions[i]}" || relation=ge
  check "dpkg --compare-versions ${versions[i - 1]} lt ${versions[i]}" "$relation" lt
done
# Each snapshot after the release it follows and before the next releases it may lead to.
between=(
  "packaging change after -1|1.0.0-1|1.0.0-1.1 1.0.0-2 1.0.1-1 1.1.0-1"
  "towards an UNRELEASED -2|1.0.0-1|1.0.0-2 1.0.1-1"
  "packaging change after -2|1.0.0-2|1.0.0-2.1 1.0.0-3 1.0.1-1"
  "towards an UNRELEASED non-maintainer upload|1.0.0-2|1.0.0-2.1 1.0.1-1"
  "an older entry added, the top one unchanged|1.0.0-2.1|1.0.0-2.2 1.0.0-3 1.0.1-1"
  "upstream change after -2.1|1.0.0-2.1|1.0.1-1 1.1.0-1"
  "towards an UNRELEASED -3, with upstream changes|1.0.0-2.1|1.0.1-1 1.1.0-1"
  "towards an UNRELEASED 1.1.0|1.0.0-2.1|1.1.0-1"
  "upstream change after 1.1.0-1.1|1.1.0-1.1|1.1.1-1 1.2.0-1"
)
for case in "${between[@]}"; do
  IFS='|' read -r label after befores <<<"$case"
  snapshot=${version_of[$label]}
  for other in "$after" $befores; do
    [[ $other == "$after" ]] && want=gt || want=lt
    got=$want
    dpkg --compare-versions "$snapshot" "$want" "$other" || got="not $want"
    check "$label: dpkg --compare-versions $snapshot $want $other" "$got" "$want"
  done
done

# A Debian revision cannot change the upstream files the release before it has.
release 1.1.0-2
commit_at 2026-12-05T09:00:00 "1.1.0-2 with the upstream change"
if "$project/scripts/package-version.sh" >/dev/null 2>"$work/refusal"; then
  check "a Debian revision with upstream changes" "a version" "a refusal"
else
  check "a Debian revision with upstream changes" "$(grep -c 'release a new upstream version' "$work/refusal")" 1
fi

# A shallow clone has lost the history that tells a release from a snapshot.
git clone -q --depth 1 "file://$repo" "$work/shallow"
if (cd "$work/shallow" && "$project/scripts/package-version.sh" 2>/dev/null); then
  check "shallow clone" "a version" "a refusal"
else
  check "shallow clone" "refused" "refused"
fi

# Both kinds built: a clone whose top commit releases a test version, then
# one more commit on it.
clone=$work/clone
git clone -q "$project" "$clone"
cd "$clone"
# An entry lintian takes for the maintainer's, and newer than the one below.
printf 'kiv-ipc (9.9.9-1) unstable; urgency=medium\n\n  * Test release.\n\n -- %s  %s\n\n' \
  "$(dpkg-parsechangelog -S Maintainer)" "$(date -uR)" | cat - debian/changelog >"$work/changelog"
mv "$work/changelog" debian/changelog
commit_at 2026-12-05T09:00:00 "release 9.9.9 (test)"
scripts/build-packages.sh "$work/release" source >/dev/null
check "release source package" "$(cd "$work/release" && ls ./*.dsc ./*.orig.tar.xz | tr '\n' ' ')" \
  "./kiv-ipc_9.9.9-1.dsc ./kiv-ipc_9.9.9.orig.tar.xz "
commit_at 2026-12-05T10:00:00 "a change after 9.9.9"
snapshot=$(version)
scripts/build-packages.sh "$work/snapshot" source >/dev/null
check "packaging snapshot source package: the release's upstream tarball" \
  "$(cmp "$work/release/kiv-ipc_9.9.9.orig.tar.xz" "$work/snapshot/kiv-ipc_9.9.9.orig.tar.xz" && echo same)" same
check "snapshot source package" "$(cd "$work/snapshot" && ls ./*.dsc)" "./kiv-ipc_$snapshot.dsc"
tar -xf "$work/snapshot/kiv-ipc_$snapshot.debian.tar.xz" -C "$work" debian/changelog
check "snapshot source package: its changelog entry" \
  "$(dpkg-parsechangelog -l "$work/debian/changelog" -S Version) $(dpkg-parsechangelog -l "$work/debian/changelog" -S Distribution)" \
  "$snapshot UNRELEASED"
check "snapshot source package: the release entry below it" \
  "$(dpkg-parsechangelog -l "$work/debian/changelog" -o 1 -c 1 -S Version)" 9.9.9-1
# lintian reads a dot in a revision as a non-maintainer or binary upload.
# Bookworm's lintian knows no Standards-Version as new as trixie's, which the package names.
for kind in release snapshot; do
  status=0
  lintian --fail-on error,warning --suppress-tags newer-standards-version "$work/$kind"/*_source.changes >"$work/lintian" 2>&1 || status=$?
  check "$kind source package: lintian" "$status $(grep -E '^[EW]: ' "$work/lintian" | tr '\n' ' ')" "0 "
done

checks_done
