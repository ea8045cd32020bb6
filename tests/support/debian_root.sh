# Fresh Debian 12 roots made by mmdebstrap, in its unshare mode: no mount,
# chroot or cleanup of our own, as mmdebstrap, sbuild and autopkgtest-virt-unshare
# each unpack a root in a user namespace and remove it when done. Sourced;
# the caller sets `name` (for messages) first.
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$project/tests/support/checks.sh" "$name"  # step
for tool in mmdebstrap newuidmap; do
  command -v "$tool" >/dev/null || { echo "$name: no $tool; run scripts/install-packages.sh packages" >&2; exit 1; }
done
# As root the user namespace needs a subordinate id range for root, which
# scripts/install-packages.sh packages adds.
grep -Eq "^($(id -un)|$(id -u)):" /etc/subuid 2>/dev/null ||
  { echo "$name: $(id -un) has no range in /etc/subuid; run scripts/install-packages.sh packages" >&2; exit 1; }

# This machine's Debian suites (updates and security included), so that a
# root builds with the same headers and tools the machine does.
sources=
for file in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  if [[ -s $file ]] && grep -Eq '^(URIs:|deb )' "$file"; then sources=$file; break; fi
done
[[ -n $sources ]] || { echo "$name: no Debian apt sources on this machine" >&2; exit 1; }

# Under build/, not /tmp: the roots and their tarballs hold hundreds of megabytes.
mkdir -p "$project/build"
work=$(mktemp -d "$project/build/$name.XXXXXX")
chmod 755 "$work"  # apt in the roots downloads as _apt, which must reach it
export TMPDIR=$work
trap 'rm -rf "$work"' EXIT

# mmdebstrap OPTIONS... TARGET: a bookworm root from this machine's suites.
debian_root() {
  local target=${*: -1}
  mmdebstrap --mode=unshare --variant=minbase "${@:1:$#-1}" bookworm "$target" "$sources"
}
