# A scratch Debian 12 root for checks that need a machine of their own:
# debootstrap, proc and a private devpts, and a cleanup that ends whatever
# still runs inside, unmounts, and deletes the root only when nothing is
# mounted below it. Sourced; the caller sets `name` (for messages) first.
# Needs root (debootstrap, chroot, mount).
((EUID == 0)) || { echo "$name: needs root (debootstrap, chroot, mount)" >&2; exit 1; }
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The archive this machine's apt uses, so the root matches what it installs.
mirror=$(awk '/^URIs:/ { print $2; exit } /^deb / { print ($2 ~ /^\[/ ? $3 : $2); exit }' \
  /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

# Under build/, not /tmp: the root holds about a gigabyte, more than a tmpfs /tmp may.
mkdir -p "$project/build"
work=$(mktemp -d "$project/build/$name.XXXXXX")
root=$work/root
mounts=()
step_pid=

mounted_below_root() { findmnt -rn -o TARGET | awk -v root="$root" 'index($0, root "/") == 1 || $0 == root'; }

# Ends a step that an interrupt left running, and everything it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}

# A delete through a mount of /dev or /proc would reach the machine's own
# files, so the root goes only once nothing is mounted below it.
cleanup() {
  local status=$? i proc target
  trap - EXIT INT TERM
  [[ -z "$step_pid" ]] || kill_tree "$step_pid"
  for proc in /proc/[0-9]*; do  # anything still running inside the root
    [[ "$(readlink "$proc/root" 2>/dev/null)" == "$root"* ]] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  sleep 1
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}" || true
  done
  # What an interrupted debootstrap mounted itself, deepest first.
  for target in $(mounted_below_root | sort -r); do
    umount "$target" 2>/dev/null || umount -l "$target" || true
  done
  if [[ -n "$(mounted_below_root)" ]]; then
    echo "$name: still mounted below $root, not deleting it:" >&2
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
  echo "$name: $what"
  "$@" >"$work/step.log" 2>&1 &
  step_pid=$!
  wait "$step_pid" || status=$?
  step_pid=
  if ((status != 0)); then
    tail -n 60 "$work/step.log" >&2
    echo "$name: FAILED after $((SECONDS - started)) s: $what" >&2
    exit 1
  fi
  echo "$name:   ok in $((SECONDS - started)) s"
}

# Makes the root and mounts what programs inside it need.
make_root() {
  step "debootstrap --variant=minbase bookworm $mirror" debootstrap --variant=minbase bookworm "$root" "$mirror"
  mounts+=("$root/proc")
  mount -t proc proc "$root/proc"
  mounts+=("$root/dev/pts")
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The suites this machine's apt uses, updates and security included, so that
  # the root builds with the same headers and tools the machine does.
  local sources
  sources=$(find /etc/apt/sources.list /etc/apt/sources.list.d -maxdepth 1 \( -name '*.list' -o -name '*.sources' \) 2>/dev/null || true)
  if [[ -n $sources ]]; then
    rm -f "$root/etc/apt/sources.list"
    # shellcheck disable=SC2086
    cp $sources "$root/etc/apt/sources.list.d/"
  fi
  step "apt-get upgrade from this machine's suites" in_root "apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -qq"
}

# Runs a shell command as root inside the root, with a clean environment.
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash -ec "$1"; }
