#!/usr/bin/env bash
# A newcomer's first steps, checked: mmdebstrap makes a minimal Debian 12
# root, and its hooks copy a clean clone of the project into it and run the
# README's set-up lines exactly as written there: the install line as root,
# as the README says, every other line as an unprivileged user. mmdebstrap
# removes the root when done; a failing line fails it. Needs no root.
#   tests/fresh_root.sh
set -euo pipefail
name=fresh-root
source "$(dirname "$0")/support/debian_root.sh"

# The set-up lines: the first sh block after the "## Set-up" heading.
mapfile -t lines < <(awk '/^## Set-up/ { section = 1; next }
  section && /^```sh/ { block = 1; next }
  block && /^```/ { exit }
  block && NF && !/^#/' "$project/README.md")
((${#lines[@]} > 0)) || { echo "$name: README.md has no set-up block" >&2; exit 1; }

git clone --quiet "$project" "$work/kiv_ipc"
hooks=(
  --customize-hook='chroot "$1" useradd --create-home --shell /bin/bash newcomer'
  --customize-hook="copy-in '$work/kiv_ipc' /home/newcomer"
  --customize-hook='chroot "$1" chown -R newcomer:newcomer /home/newcomer/kiv_ipc'
  # mmdebstrap 1.3.5's /dev/pts gives every terminal to uid 5, which the newcomer cannot open.
  --customize-hook='mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$1/dev/pts"'
)
for ((i = 0; i < ${#lines[@]}; i++)); do
  # With the CPU time of the line's processes, which a busy machine does not stretch as it does the seconds.
  printf 'cd /home/newcomer/kiv_ipc\n%s\ntimes >"$HOME/.times"\necho "%s: CPU time of its processes (user, system): $(tail -n 1 "$HOME/.times")"\n' \
    "${lines[i]}" "$name" >"$work/line-$i.sh"
  case ${lines[i]} in
    scripts/install-packages.sh*) who=root user=(--userspec=0:0) home=/root ;;
    *) who=newcomer user=(--userspec=newcomer:newcomer) home=/home/newcomer ;;
  esac
  hooks+=(--customize-hook="copy-in '$work/line-$i.sh' /tmp"
    --customize-hook="echo '$name: as $who: ${lines[i]}' && started=\$(date +%s) && chroot ${user[*]} \"\$1\" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=$home bash -e /tmp/line-$i.sh && echo \"$name: took \$((\$(date +%s) - started)) s: ${lines[i]}\"")
done
# The tools the README's later sections use come with the default install too.
hooks+=(--customize-hook="echo '$name: the later sections: pkg-config, man' && chroot --userspec=newcomer:newcomer \"\$1\" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/newcomer sh -ec 'cd /home/newcomer/kiv_ipc && pkg-config --version && MANWIDTH=80 man -l man/kiv_ipc.7 >/dev/null'")
hooks+=(--customize-hook='umount "$1/dev/pts"')
step "mmdebstrap --variant=minbase bookworm, the README's set-up lines as its hooks" debian_root "${hooks[@]}" /dev/null
grep -E "^$name: (as|took|CPU|the later) " "$work/step.log"
echo "$name: the README's set-up works in a fresh Debian 12 root"
