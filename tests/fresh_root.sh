#!/usr/bin/env bash
# A newcomer's first steps, checked: makes a minimal Debian 12 root with
# debootstrap, copies a clean clone of the project into it, and runs the
# README's set-up lines exactly as written there. The install line runs as
# root, as the README says; every other line as an unprivileged user.
# Needs root (debootstrap, chroot, mount).
#   tests/fresh_root.sh
set -euo pipefail
name=fresh-root
source "$(dirname "$0")/support/scratch_root.sh"

# The set-up lines: the first sh block after the "## Set-up" heading.
mapfile -t lines < <(awk '/^## Set-up/ { section = 1; next }
  section && /^```sh/ { block = 1; next }
  block && /^```/ { exit }
  block && NF && !/^#/' "$project/README.md")
((${#lines[@]} > 0)) || { echo "fresh-root: README.md has no set-up block" >&2; exit 1; }

make_root

chroot "$root" useradd --create-home --shell /bin/bash newcomer
git clone --quiet "$project" "$root/home/newcomer/kiv_ipc"
chroot "$root" chown -R newcomer:newcomer /home/newcomer/kiv_ipc

as_root() { in_root "cd /home/newcomer/kiv_ipc && $1"; }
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
