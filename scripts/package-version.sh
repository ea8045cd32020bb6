#!/usr/bin/env bash
# Prints the Debian version of the packages built from the commit checked out
# in the current directory; with --entry the debian/changelog entry that a
# snapshot build puts on top (nothing for a release); with --upstream-commit
# the commit whose files make the upstream tarball.
#   scripts/package-version.sh [--entry | --upstream-commit]
#
# A release is the commit that gave debian/changelog its top entry, with a
# distribution named: its packages carry that entry's version, and its
# upstream tarball is the one of the commit that first released that
# upstream version, so that 1.1.1-1, 1.1.1-2 and 1.1.1-1.1 share one.
# Every other commit is a snapshot, named by the commit's time and hash so
# that no two commits share a version and two builds of one commit agree.
# A snapshot whose files outside debian/ are still those of the latest
# released upstream version changes the packaging only, and is named in the
# Debian revision, with that release's upstream tarball:
#   after a release 1.1.0-2:        1.1.0-2+git20261221+101500+8f973d3a1b
#   towards an UNRELEASED 1.1.0-3:  1.1.0-3~git20261221+101500+8f973d3a1b
# Any other snapshot has an upstream version, and a tarball, of its own:
#   after a release 1.1.0-2:        1.1.0+git20261221.101500.8f973d3a1b-1
#   towards an UNRELEASED 1.2.0-1:  1.2.0~git20261221.101500.8f973d3a1b-1
# "+" sorts after the release it follows and "~" before the one it prepares,
# and all before any later upstream version.
set -euo pipefail
changelog=debian/changelog
# Telling a release from a later commit takes the history of debian/changelog.
if [[ $(git rev-parse --is-shallow-repository) == true ]]; then
  echo "package-version: a shallow clone cannot tell a release from a snapshot; run git fetch --unshallow" >&2
  exit 1
fi

top_entry() {  # COMMIT: the top entry's version and distribution, from its first line
  git show "$1:$changelog" | sed -n '1s/^[^ ]* (\([^ )]*\)) \([^ ;]*\).*/\1 \2/p'
}
upstream_of() { local v=${1#*:}; echo "${v%-*}"; }

# The top entry of each commit that changed debian/changelog, newest first.
mapfile -t history < <(git log --format=%H -- "$changelog" | while read -r commit; do echo "$commit $(top_entry "$commit")"; done)
read -r version distribution < <(top_entry HEAD)
head=$(git rev-parse HEAD)

# The commit that made the top entry what it is: the oldest one of the latest
# changes to debian/changelog that already had it.
release_commit=
for line in "${history[@]}"; do
  read -r commit v d <<<"$line"
  [[ "$v $d" == "$version $distribution" ]] || break
  release_commit=$commit
done

# The latest released upstream version, and the commit that first released it.
released=
for line in "${history[@]}"; do
  read -r commit v d <<<"$line"
  [[ $d != UNRELEASED ]] || continue
  [[ -n $released ]] || released=$(upstream_of "$v")
  if [[ $(upstream_of "$v") == "$released" ]]; then upstream_commit=$commit; fi
done
upstream_unchanged() {  # the files outside debian/ are those of the release's upstream tarball
  [[ -n $released ]] && git diff --quiet "$upstream_commit" HEAD -- . ':(exclude)debian'
}

if [[ $distribution != UNRELEASED && $release_commit == "$head" ]]; then
  if [[ $(upstream_of "$version") == "$released" && $upstream_commit != "$head" ]] && ! upstream_unchanged; then
    echo "package-version: $version is a Debian revision of $released, but files outside debian/ changed since ${upstream_commit:0:10} released it; release a new upstream version" >&2
    exit 1
  fi
  case ${1:-} in
    --entry) ;;
    --upstream-commit) echo "$upstream_commit" ;;
    *) echo "$version" ;;
  esac
  exit 0
fi

upstream=$(upstream_of "$version")
[[ $distribution == UNRELEASED ]] && mark='~' || mark='+'
stamp=git$(TZ=UTC0 git log -1 --date=format-local:%Y%m%d.%H%M%S --format=%cd HEAD).${head:0:10}
tarball_commit=$head
if [[ $upstream == "$released" ]] && upstream_unchanged; then
  # No dot in the revision: lintian takes a dot there for a non-maintainer or binary upload.
  snapshot=$version$mark${stamp//./+}
  tarball_commit=$upstream_commit
elif [[ $mark == '~' ]] && { [[ -z $released ]] || dpkg --compare-versions "$upstream" gt "$released"; }; then
  snapshot=$upstream~$stamp-1
else
  # Upstream files changed under a released upstream version: after it, whatever the top entry says.
  snapshot=$released+$stamp-1
fi
case ${1:-} in
  --upstream-commit) echo "$tarball_commit"; exit 0 ;;
  --entry) ;;
  *) echo "$snapshot"; exit 0 ;;
esac
maintainer=$(git show "HEAD:$changelog" | dpkg-parsechangelog -l- -S Maintainer)
date=$(LC_ALL=C TZ=UTC0 git log -1 --date='format-local:%a, %d %b %Y %H:%M:%S +0000' --format=%cd HEAD)
cat <<ENTRY
kiv-ipc ($snapshot) UNRELEASED; urgency=medium

  * Snapshot of commit $head, not a release.

 -- $maintainer  $date

ENTRY
