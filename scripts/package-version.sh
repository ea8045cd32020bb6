#!/usr/bin/env bash
# Prints the Debian version of the packages built from the commit checked out
# in the current directory, and with --entry the debian/changelog entry that
# a snapshot build puts on top (nothing for a release).
#   scripts/package-version.sh [--entry]
#
# A release is the commit that gave debian/changelog its top entry, with a
# distribution named: its packages carry that entry's version. Every other
# commit is a snapshot of it, named by the commit's time and hash so that no
# two commits share a version and two builds of one commit agree:
#   after a release 1.1.0-1:        1.1.0+git20261221.101500.8f973d3a1b-1
#   towards an UNRELEASED 1.2.0-1:  1.2.0~git20261221.101500.8f973d3a1b-1
# "+" sorts after the release it follows and "~" before the one it prepares,
# and both before any later upstream version.
set -euo pipefail
changelog=debian/changelog
# Telling a release from a later commit takes the history of debian/changelog.
if [[ $(git rev-parse --is-shallow-repository) == true ]]; then
  echo "package-version: a shallow clone cannot tell a release from a snapshot; run git fetch --unshallow" >&2
  exit 1
fi

top_entry() {  # COMMIT: the top entry's version and distribution
  git show "$1:$changelog" | dpkg-parsechangelog -l- | awk '$1 == "Version:" { v = $2 } $1 == "Distribution:" { d = $2 } END { print v, d }'
}

# The commit that made the top entry what it is: the oldest one of the latest
# changes to debian/changelog that already had it.
release_commit() {
  local top commit found=
  top=$(top_entry HEAD)
  for commit in $(git log --format=%H -- "$changelog"); do
    [[ $(top_entry "$commit") == "$top" ]] || break
    found=$commit
  done
  echo "$found"
}

read -r version distribution < <(top_entry HEAD)
head=$(git rev-parse HEAD)
if [[ $distribution != UNRELEASED && $(release_commit) == "$head" ]]; then
  [[ ${1:-} == --entry ]] || echo "$version"
  exit 0
fi

upstream=${version%-*}
[[ $distribution == UNRELEASED ]] && mark='~' || mark='+'
stamp=$(TZ=UTC0 git log -1 --date=format-local:%Y%m%d.%H%M%S --format=%cd HEAD)
snapshot="$upstream${mark}git$stamp.${head:0:10}-1"
if [[ ${1:-} != --entry ]]; then
  echo "$snapshot"
  exit 0
fi
maintainer=$(git show "HEAD:$changelog" | dpkg-parsechangelog -l- -S Maintainer)
date=$(LC_ALL=C TZ=UTC0 git log -1 --date='format-local:%a, %d %b %Y %H:%M:%S +0000' --format=%cd HEAD)
cat <<ENTRY
kiv-ipc ($snapshot) UNRELEASED; urgency=medium

  * Snapshot of commit $head, not a release.

 -- $maintainer  $date

ENTRY
