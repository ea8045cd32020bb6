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
failures=0
check() {  # WHAT GOT EXPECTED
  if [[ $2 == "$3" ]]; then
    echo "package version: $1: ok"
  else
    echo "package version: $1: got '$2', expected '$3'"
    failures=$((failures + 1))
  fi
}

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
entry 1.0.0-1 unstable >debian/changelog
echo one >file
git add .
commit_at 2026-12-01T10:00:00 "release 1.0.0"
versions=("$(version)")
check "release commit" "${versions[-1]}" 1.0.0-1
check "release commit adds no entry" "$("$project/scripts/package-version.sh" --entry)" ""

echo two >file
commit_at 2026-12-02T11:22:33 "a change after the release"
versions+=("$(version)")
check "commit after a release" "${versions[-1]}" "1.0.0+git20261202.112233.$(short)-1"
"$project/scripts/package-version.sh" --entry >"$work/entry"
cat "$work/entry" debian/changelog >"$work/changelog"
check "snapshot entry: version" "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" "${versions[-1]}"
check "snapshot entry: distribution" "$(dpkg-parsechangelog -l "$work/changelog" -S Distribution)" UNRELEASED
check "snapshot entry: time is the commit's" "$(dpkg-parsechangelog -l "$work/changelog" -S Timestamp)" \
  "$(git log -1 --format=%ct)"

{ entry 1.0.0-1 unstable; printf 'kiv-ipc (0.9.0-1) unstable; urgency=low\n\n  * Older.\n\n -- A Maintainer <a@example.invalid>  Sun, 20 Dec 2026 10:00:00 +0000\n'; } >debian/changelog
commit_at 2026-12-02T12:00:00 "an older entry added, the top one unchanged"
versions+=("$(version)")
check "changelog edited below the top entry" "${versions[-1]}" "1.0.0+git20261202.120000.$(short)-1"

{ entry 1.1.0-1 UNRELEASED; cat debian/changelog; } >"$work/changelog" && mv "$work/changelog" debian/changelog
commit_at 2026-12-03T09:00:00 "1.1.0 in preparation"
versions+=("$(version)")
check "UNRELEASED top entry" "${versions[-1]}" "1.1.0~git20261203.090000.$(short)-1"

sed -i '1s/UNRELEASED/unstable/' debian/changelog
commit_at 2026-12-04T09:00:00 "release 1.1.0"
versions+=("$(version)")
check "next release commit" "${versions[-1]}" 1.1.0-1

for ((i = 1; i < ${#versions[@]}; i++)); do
  dpkg --compare-versions "${versions[i - 1]}" lt "${versions[i]}" ||
    check "order" "${versions[i - 1]} >= ${versions[i]}" "ascending"
done
check "five commits, five versions" "$(printf '%s\n' "${versions[@]}" | sort -u | wc -l)" 5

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
{ entry 9.9.9-1 unstable; cat debian/changelog; } >"$work/changelog" && mv "$work/changelog" debian/changelog
commit_at 2026-12-05T09:00:00 "release 9.9.9 (test)"
scripts/build-packages.sh "$work/release" source >/dev/null
check "release source package" "$(cd "$work/release" && ls ./*.dsc ./*.orig.tar.xz | tr '\n' ' ')" \
  "./kiv-ipc_9.9.9-1.dsc ./kiv-ipc_9.9.9.orig.tar.xz "
commit_at 2026-12-05T10:00:00 "a change after 9.9.9"
snapshot=$(version)
scripts/build-packages.sh "$work/snapshot" source >/dev/null
check "snapshot source package" "$(cd "$work/snapshot" && ls ./*.dsc)" "./kiv-ipc_$snapshot.dsc"
tar -xf "$work/snapshot/kiv-ipc_$snapshot.debian.tar.xz" -C "$work" debian/changelog
check "snapshot source package: its changelog entry" \
  "$(dpkg-parsechangelog -l "$work/debian/changelog" -S Version) $(dpkg-parsechangelog -l "$work/debian/changelog" -S Distribution)" \
  "$snapshot UNRELEASED"
check "snapshot source package: the release entry below it" \
  "$(dpkg-parsechangelog -l "$work/debian/changelog" -o 1 -c 1 -S Version)" 9.9.9-1

((failures == 0)) || { echo "package version: $failures failed"; exit 1; }
