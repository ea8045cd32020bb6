#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, those that are missing.
# Needs root; as another user it runs apt-get through sudo.
#   scripts/install-packages.sh [GROUP...]   GROUP: build (the default), cross, checks, packages, hosts, musl, locale, all
#     build:    build the library and run the test suite, with its ABI check
#               and the model check of the writer's protocol (spin); pkg-config
#               and man for the README's next steps
#     cross:    the delivered AArch64 build and its tests under qemu-aarch64, and
#               the builds for Debian's other release architectures (the suite
#               under qemu-user, i386 through its own loader)
#     checks:   sanitizers, fuzzing, memcheck, lint, benchmarks (their plot with
#               Debian's matplotlib), the fresh-root check, the projects that
#               take the library as a dependency (make, Meson)
#     packages: the Debian source package, the binary packages for amd64 and
#               arm64 built from it (with the suite) and their checks: lintian,
#               mmdebstrap, sbuild, autopkgtest and reprotest (adds the arm64
#               architecture to dpkg, for the arm64 C library, and as root a
#               subordinate id range for root, for their unshare modes)
#     hosts:    the runtimes of the example hosts in examples/hosts and their
#               tests (Python with pytest, Node.js and npm, Go, Java with JNA
#               and JUnit 4, C++ with GoogleTest, Rust with cargo)
#     musl:     the library built against musl (musl-gcc) and musl-linked hosts
#     locale:   the es_ES.UTF-8 locale, under which the tools print translated
#               messages (gettext ignores LANGUAGE in the C locale)
set -euo pipefail

build=(cmake ninja-build g++ python3 googletest libgtest-dev libgmock-dev abigail-tools spin pkg-config man-db)
cross=(
  g++-aarch64-linux-gnu qemu-user abigail-tools
  g++-s390x-linux-gnu libc6-dev-s390x-cross g++-arm-linux-gnueabihf libc6-dev-armhf-cross
  g++-arm-linux-gnueabi libc6-dev-armel-cross g++-powerpc64le-linux-gnu libc6-dev-ppc64el-cross
  g++-riscv64-linux-gnu libc6-dev-riscv64-cross g++-i686-linux-gnu libc6-dev-i386-cross
  g++-mips64el-linux-gnuabi64 libc6-dev-mips64el-cross
)
checks=(
  clang libclang-rt-14-dev valgrind clang-format clang-tidy git man-db file pkg-config dpkg-dev
  libbenchmark-dev python3-matplotlib mmdebstrap uidmap debian-archive-keyring meson make
)
packaging=(
  debhelper fakeroot lintian dpkg-dev git file xz-utils g++-aarch64-linux-gnu libc6:arm64 mmdebstrap
  uidmap sbuild autopkgtest reprotest faketime debian-archive-keyring cmake ninja-build libgtest-dev
  libgmock-dev python3
)
hosts=(
  python3 python3-pytest nodejs golang-go pkg-config default-jdk-headless libjna-java junit4 g++ cmake ninja-build
  googletest libgtest-dev rustc cargo
)
musl=(musl-tools g++ cmake ninja-build)
locale=(locales)
# A Node.js from elsewhere (NodeSource's package) brings its own npm, and Debian's npm conflicts with it.
command -v npm >/dev/null || hosts+=(npm)

packages=()
locales=()
for group in "${@:-build}"; do
  case $group in
    build) packages+=("${build[@]}") ;;
    cross) packages+=("${cross[@]}") ;;
    checks) packages+=("${checks[@]}") ;;
    packages) packages+=("${packaging[@]}") ;;
    hosts) packages+=("${hosts[@]}") ;;
    musl) packages+=("${musl[@]}") ;;
    locale) packages+=("${locale[@]}"); locales+=(es_ES.UTF-8) ;;
    all)
      packages+=("${build[@]}" "${cross[@]}" "${checks[@]}" "${packaging[@]}" "${hosts[@]}" "${musl[@]}" "${locale[@]}")
      locales+=(es_ES.UTF-8)
      ;;
    *) echo "install-packages: unknown group '$group' (build, cross, checks, packages, hosts, musl, locale, all)" >&2; exit 2 ;;
  esac
done

# The unshare modes of mmdebstrap, sbuild and autopkgtest map the ids of a
# root through the running user's subordinate range; root has none by default.
subordinate_ids() {
  if ((EUID == 0)) && ! grep -q '^root:' /etc/subuid 2>/dev/null; then
    echo "install-packages: a subordinate id range for root, for the unshare modes"
    usermod --add-subuids 1000000-1065535 --add-subgids 1000000-1065535 root
  fi
}
for group in "${@:-build}"; do
  case $group in packages | checks | all) subordinate_ids; break ;; esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
missing_locales=()
for name in "${locales[@]}"; do
  # locale -a names them normalised: es_ES.utf8
  LC_ALL=C locale -a | grep -qix "${name%%.*}.utf8" || missing_locales+=("$name")
done
if ((${#missing[@]} + ${#missing_locales[@]} == 0)); then
  echo "install-packages: nothing missing"
  exit 0
fi

as_root=()
if ((EUID != 0)); then
  command -v sudo >/dev/null || { echo "install-packages: run as root, or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
if ((${#missing[@]} != 0)); then
  echo "install-packages: installing ${missing[*]}"
  # Packages of another architecture need it added to dpkg first.
  for package in "${missing[@]}"; do
    arch=${package#*:}
    if [[ $arch != "$package" ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      "${as_root[@]}" dpkg --add-architecture "$arch"
    fi
  done
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
# Enabled in /etc/locale.gen, so that a later locale-gen keeps them.
for name in "${missing_locales[@]}"; do
  echo "install-packages: generating the locale $name"
  "${as_root[@]}" sed -i "s/^# *\($name UTF-8\)\$/\1/" /etc/locale.gen
  grep -qx "$name UTF-8" /etc/locale.gen || echo "$name UTF-8" | "${as_root[@]}" tee -a /etc/locale.gen >/dev/null
done
((${#missing_locales[@]} == 0)) || "${as_root[@]}" locale-gen
