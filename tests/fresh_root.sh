#!/usr/bin/env bash
# A newcomer's first steps, checked: makes a minimal Debian 12 root with
# debootstrap, copies a clean clone of the project into it, and runs the
# README's set-up lines exactly as written there. The install line runs as
# root, as the README says; every other line as an unprivileged user.
# Needs root (debootstrap, chroot, mount).
#   tests/fresh_root.sh
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
((EUID == 0)) || { echo "fresh-root: needs root (debootstrap, chroot, mount)" >&2; exit 1; }

# The set-up lines: the first sh block after the "## Set-up" heading.
mapfile -t lines < <(awk '/^## Set-up/ { section = 1; next }
  section && /^```sh/ { block = 1; next }
  block && /^```/ { exit }
  block && NF && !/^#/' "$project/README.md")
((${#lines[@]} > 0)) || { echo "fresh-root: README.md has no set-up block" >&2; exit 1; }

# The archive this machine's apt uses, so the root matches what it installs.
mirror=$(awk '/^URIs:/ { print $2; exit } /^deb / { print ($2 ~ /^\[/ ? $3 : $2); exit }' \
  /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

# Under build/, not /tmp: the root holds about a gigabyte, more than a tmpfs /tmp may.
mkdir -p "$project/build"
work=$(mktemp -d "$project/build/fresh-root.XXXXXX")
root=$work/root
mounts=()

mounted_below_root() { findmnt -rn -o TARGET | awk -v root="$root" 'index($0, root "/") == 1 || $0 == root'; }

# Unmounts what this script mounted, then deletes the root, but only after
# checking that nothing is mounted below it: a delete through a mount of
# /dev or /proc would reach the machine's own files.
step_pid=

# Ends a step that an interrupt left running, and everything it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}

cleanup() {
  local status=$? i proc
  trap - EXIT INT TERM
  [[ -z "$step_pid" ]] || kill_tree "$step_pid"
  for proc in /proc/[0-9]*; do  # anything still running inside the root
    [[ "$(readlink "$proc/root" 2>/dev/null)" == "$root"* ]] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  sleep 1
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}" || true
  done
  if [[ -n "$(mounted_below_root)" ]]; then
    echo "fresh-root: still mounted below $root, not deleting it:" >&2
    mounted_below_root >&2
    exit 1
  fi
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command with its output in a log, shown only when it fails. In the
# background, so that an interrupt reaches the traps at once.
step() {
  local started=$SECONDS what=$1 status=0
  shift
  echo "fresh-root: $what"
  "$@" >"$work/step.log" 2>&1 &
  step_pid=$!
  wait "$step_pid" || status=$?
  step_pid=
  if ((status != 0)); then
    tail -n 60 "$work/step.log" >&2
    echo "fresh-root: FAILED after $((SECONDS - started)) s: $what" >&2
    exit 1
  fi
  echo "fresh-root:   ok in $((SECONDS - started)) s"
}

step "debootstrap --variant=minbase bookworm $mirror" debootstrap --variant=minbase bookworm "$root" "$mirror"

mounts+=("$root/proc")
mount -t proc proc "$root/proc"
mounts+=("$root/dev/pts")
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"

chroot "$root" useradd --create-home --shell /bin/bash newcomer
git clone --quiet "$project" "$root/home/newcomer/kiv_ipc"
chroot "$root" chown -R newcomer:newcomer /home/newcomer/kiv_ipc

as_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash -ec "cd /home/newcomer/kiv_ipc && $1"; }
as_newcomer() {
  chroot --userspec=newcomer:newcomer "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/newcomer \
    bash -ec "cd ~/kiv_ipc && $1"
}

for line in "${lines[@]}"; do
  case $line in
    scripts/install-packages.sh*) step "as root: $line" as_root "$line" ;;
    *) step "as newcomer: $line" as_newcomer "$line" ;;
  esac
done
echo "fresh-root: the README's set-up works in a fresh Debian 12 root"
