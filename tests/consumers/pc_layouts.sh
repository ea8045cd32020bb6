#!/usr/bin/env bash
# Installs the project under DESTDIR with several layouts and checks the flags
# pkg-config takes from kiv_ipc.pc: plain system directories, which pkg-config
# leaves out, under /usr or with absolute directories; the relocatable form
# (found from the file's place) for another prefix.
#   tests/consumers/pc_layouts.sh BUILD_ROOT   (its build folders go below it)
set -euo pipefail
cd "$(dirname "$0")/../.."
builds=${1:?usage: pc_layouts.sh BUILD_ROOT}
command -v pkg-config >/dev/null || { echo "pc_layouts: pkg-config is missing (scripts/install-packages.sh checks)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The system directories as an RPM distribution's pkg-config has them, whatever this one's are.
export PKG_CONFIG_SYSTEM_LIBRARY_PATH=/usr/lib64 PKG_CONFIG_SYSTEM_INCLUDE_PATH=/usr/include
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_ALLOW_SYSTEM_LIBS PKG_CONFIG_ALLOW_SYSTEM_CFLAGS

# name | prefix | libdir | includedir | expected --libs | expected --cflags ($pc: the folder of the installed file)
cases=(
  '/usr, lib64|/usr|lib64|include|-lkiv_ipc|'
  '/usr, absolute directories|/usr|/usr/lib64|/usr/include|-lkiv_ipc|'
  'another prefix, lib64: relocatable|/opt/kiv|lib64|include|-L$pc/../../lib64 -lkiv_ipc|-I$pc/../../include'
  'another prefix, absolute directories|/opt/kiv|/opt/kiv/lib64|/opt/kiv/include|-L/opt/kiv/lib64 -lkiv_ipc|-I/opt/kiv/include'
)
failed=0
n=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name prefix libdir includedir want_libs want_cflags <<<"$entry"
  build=$builds/pc-layout-$((++n))
  cmake -S . -B "$build" -G Ninja --fresh -DKIV_IPC_BUILD_TESTS=OFF -DKIV_IPC_BUILD_EXAMPLES=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$libdir" -DCMAKE_INSTALL_INCLUDEDIR="$includedir" >/dev/null
  cmake --build "$build" >/dev/null
  rm -rf "$work/root"
  DESTDIR=$work/root cmake --install "$build" >/dev/null
  libdir_full=$libdir
  [[ $libdir == /* ]] || libdir_full=$prefix/$libdir
  pc=$work/root$libdir_full/pkgconfig
  [[ -f $pc/kiv_ipc.pc ]] || { echo "pc layout $name: FAILED, no $pc/kiv_ipc.pc"; failed=1; continue; }
  want_libs=${want_libs//'$pc'/$pc}
  want_cflags=${want_cflags//'$pc'/$pc}
  # Word splitting drops the spaces pkg-config may leave at the ends.
  # shellcheck disable=SC2046,SC2116
  got_libs=$(echo $(PKG_CONFIG_PATH=$pc pkg-config --libs kiv_ipc))
  # shellcheck disable=SC2046,SC2116
  got_cflags=$(echo $(PKG_CONFIG_PATH=$pc pkg-config --cflags kiv_ipc))
  if [[ $got_libs == "$want_libs" && $got_cflags == "$want_cflags" ]]; then
    echo "pc layout $name: ok (--libs '$got_libs', --cflags '$got_cflags')"
  else
    echo "pc layout $name: FAILED"
    echo "  --libs   '$got_libs', expected '$want_libs'"
    echo "  --cflags '$got_cflags', expected '$want_cflags'"
    sed 's/^/  kiv_ipc.pc: /' "$pc/kiv_ipc.pc"
    failed=1
  fi
done
exit $failed
