#!/usr/bin/env bash
# Checks what scripts/build-packages.sh put in PACKAGE_DIR: the source
# package, and the binary packages of both architectures with their control
# fields, file lists, control files, the pkg-config prefix, the links of the
# -dev package's README, stripped objects with their -dbgsym packages; then
# lintian --pedantic on the source package and every .changes, with no error
# and no warning.
#   tests/check_packages.sh PACKAGE_DIR
set -euo pipefail
dir=${1:?usage: check_packages.sh PACKAGE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
dscs=("$dir"/*.dsc)
((${#dscs[@]} == 1)) && [[ -f ${dscs[0]} ]] || { echo "package: not one .dsc in $dir" >&2; exit 1; }
version=$(awk '$1 == "Version:" { print $2 }' "${dscs[0]}")
upstream=${version%-*}
release=${upstream%%[+~]git*}  # a snapshot's object is named by the release it builds on
status=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

report() {  # PACKAGE PROBLEM...
  local package=$1
  shift
  if (($#)); then
    printf 'package %s: %s\n' "$package" "$*"
    status=1
  else
    echo "package $package: ok"
  fi
}

# Path, and link target, of each member.
listing() { dpkg-deb -c "$1" | awk '{ print $6, $7, $8 }' | sed 's/ *$//'; }

# The source package: its tarballs, and no packaging in the upstream one.
problems=()
for file in "kiv-ipc_$upstream.orig.tar.xz" "kiv-ipc_$version.debian.tar.xz" "kiv-ipc_${version}_source.changes"; do
  [[ -f $dir/$file ]] || problems+=("no $file")
done
if [[ -f $dir/kiv-ipc_$upstream.orig.tar.xz ]]; then
  tar -tf "$dir/kiv-ipc_$upstream.orig.tar.xz" >"$work/orig.list"
  grep -q "^kiv-ipc-$upstream/debian/" "$work/orig.list" && problems+=("debian/ in the upstream tarball")
  grep -qx "kiv-ipc-$upstream/CMakeLists.txt" "$work/orig.list" || problems+=("no CMakeLists.txt in the upstream tarball")
fi
report "kiv-ipc source" "${problems[@]}"

for arch in amd64 arm64; do
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  lib=usr/lib/$triplet
  for package in libkiv-ipc1 libkiv-ipc-dev libkiv-ipc1-dbgsym; do
    deb=$dir/${package}_${version}_${arch}.deb
    [[ -f $deb ]] || report "$package $arch" "missing ($deb)"
  done
  for file in "kiv-ipc_${version}_$arch.changes" "kiv-ipc_${version}_$arch.buildinfo"; do
    [[ -f $dir/$file ]] || report "kiv-ipc $arch" "no $file"
  done
  runtime=$dir/libkiv-ipc1_${version}_${arch}.deb
  dev=$dir/libkiv-ipc-dev_${version}_${arch}.deb
  [[ -f $runtime && -f $dev ]] || continue

  problems=()
  field() { dpkg-deb -f "$1" "$2"; }
  [[ $(field "$runtime" Architecture) == "$arch" ]] || problems+=("Architecture $(field "$runtime" Architecture)")
  [[ $(field "$runtime" Multi-Arch) == same ]] || problems+=("not Multi-Arch: same")
  [[ $(field "$runtime" Section) == libs ]] || problems+=("Section $(field "$runtime" Section)")
  [[ $(field "$runtime" Depends) =~ ^libc6\ \(\>=\ 2\.[0-9]+\)$ ]] || problems+=("Depends '$(field "$runtime" Depends)'")
  files=$(listing "$runtime" | grep -v '/$' | sort)
  expected_runtime="./$lib/libkiv_ipc.so.$release
./$lib/libkiv_ipc.so.1 -> libkiv_ipc.so.$release
./usr/share/doc/libkiv-ipc1/changelog.Debian.gz
./usr/share/doc/libkiv-ipc1/changelog.gz
./usr/share/doc/libkiv-ipc1/copyright"
  [[ $files == "$(sort <<<"$expected_runtime")" ]] || problems+=("files differ from the runtime set: $(tr '\n' ' ' <<<"$files")")
  dpkg-deb -e "$runtime" "$work/control-$arch"
  [[ $(ls "$work/control-$arch" | tr '\n' ' ') == "control md5sums shlibs symbols triggers " ]] ||
    problems+=("control files: $(ls "$work/control-$arch" | tr '\n' ' ')")
  grep -qx 'activate-noawait ldconfig' "$work/control-$arch/triggers" || problems+=("no ldconfig trigger")
  grep -qx "libkiv_ipc 1 libkiv-ipc1 (>= $upstream)" "$work/control-$arch/shlibs" || problems+=("shlibs: $(cat "$work/control-$arch/shlibs")")
  dpkg-deb -x "$runtime" "$work/root-$arch"
  file -L "$work/root-$arch/$lib/libkiv_ipc.so.1" | grep -q ', stripped' || problems+=("object not stripped")
  report "libkiv-ipc1 $arch" "${problems[@]}"

  problems=()
  [[ $(field "$dev" Section) == libdevel ]] || problems+=("Section $(field "$dev" Section)")
  [[ $(field "$dev" Multi-Arch) == same ]] || problems+=("not Multi-Arch: same")
  [[ $(field "$dev" Depends) == "libkiv-ipc1 (= $version)" ]] || problems+=("Depends '$(field "$dev" Depends)'")
  contents=$(listing "$dev")
  for path in "./usr/include/kiv_ipc.h" "./$lib/libkiv_ipc.so -> libkiv_ipc.so.1" "./$lib/pkgconfig/kiv_ipc.pc" \
              "./$lib/cmake/kiv_ipc/kiv_ipcConfig.cmake" "./usr/share/man/man3/kiv_ipc_send.3.gz" \
              "./usr/share/man/man3/kiv_ipc_recv.3.gz" "./usr/share/man/man7/kiv_ipc.7.gz" \
              "./usr/share/doc/libkiv-ipc-dev/copyright" "./usr/share/doc/libkiv-ipc-dev/README.md" \
              "./usr/share/doc/libkiv-ipc-dev/docs/packaging.md" \
              "./usr/share/doc/libkiv-ipc-dev/examples/example_host.c" \
              "./usr/share/doc/libkiv-ipc-dev/examples/hosts/rust/tests/trace_lines.rs" \
              "./usr/share/doc/libkiv-ipc-dev/examples/hosts/node/package-lock.json"; do
    grep -qxF "$path" <<<"$contents" || problems+=("no $path")
  done
  grep -Eq 'LICENSE|share/doc/kiv_ipc' <<<"$contents" && problems+=("a stray licence or doc folder")
  dpkg-deb -x "$dev" "$work/root-$arch"
  grep -qx 'prefix=/usr' "$work/root-$arch/$lib/pkgconfig/kiv_ipc.pc" || problems+=("kiv_ipc.pc does not name /usr")
  # The README's links lead to the examples and notes installed beside it, uncompressed.
  links=$("$here/consumers/readme_links.sh" "$work/root-$arch/usr/share/doc/libkiv-ipc-dev/README.md" 2>&1) ||
    problems+=("$links")
  report "libkiv-ipc-dev $arch" "${problems[@]}"
done

# The -dbgsym packages hold the debug information the runtime objects lost.
for arch in amd64 arm64; do
  dbgsym=$dir/libkiv-ipc1-dbgsym_${version}_${arch}.deb
  [[ -f $dbgsym ]] || continue
  debug=$(dpkg-deb -c "$dbgsym" | grep -c '/usr/lib/debug/.build-id/.*\.debug$' || true)
  ((debug == 1)) && report "libkiv-ipc1-dbgsym $arch" || report "libkiv-ipc1-dbgsym $arch" "$debug debug files"
done

# lintian prints E: and W: tags for errors and warnings, and overridden ones
# as O:; with --fail-on it exits with 2 when it finds either, and with 1 when
# it fails itself. The .changes name the source package and every .deb.
# The Standards-Version is trixie's current one, newer than any bookworm's
# lintian knows; trixie's lintian judges it (tests/trixie_root.sh).
lintian_status=0
lintian --pedantic --display-info --show-overrides --tag-display-limit 0 --fail-on error,warning \
  --suppress-tags newer-standards-version "$dir"/*.changes >"$work/lintian" 2>&1 || lintian_status=$?
if ((lintian_status == 0)); then
  report lintian
  grep -E '^[IPO]: ' "$work/lintian" || true
elif ((lintian_status == 2)) && grep -E '^[EW]: ' "$work/lintian"; then
  report lintian "errors or warnings above"
else
  cat "$work/lintian"
  report lintian "did not run (exit $lintian_status)"
fi
exit $status
