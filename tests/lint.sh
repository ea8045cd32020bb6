#!/usr/bin/env bash
# Fails on any formatting difference, on any clang-tidy warning in src/, on
# any warning from man(1) about the manual pages, or on a C++ name the
# protocol model maps that src/ no longer has; also when a tool is missing or
# there is nothing to check.
#   tests/lint.sh BUILD_DIR   (a build configured with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: lint.sh BUILD_DIR}
for tool in git clang-format clang-tidy man; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is missing (scripts/install-packages.sh checks)" >&2; exit 1; }
done
[[ -f "$build/compile_commands.json" ]] || { echo "lint: no $build/compile_commands.json" >&2; exit 1; }
sources=$(git ls-files '*.c' '*.cpp' '*.h')
[[ -n "$sources" ]] || { echo "lint: git lists no source files" >&2; exit 1; }
mapfile -t sources <<<"$sources"
clang-format --dry-run --Werror "${sources[@]}"
echo "lint: clang-format: ${#sources[@]} files clean"
tidy_sources=(src/*.cpp)
[[ -f "${tidy_sources[0]}" ]] || { echo "lint: no sources in src/" >&2; exit 1; }
clang-tidy --quiet -p "$build" "${tidy_sources[@]}"
echo "lint: clang-tidy: ${#tidy_sources[@]} files in src clean"
pages=(man/*.[37])
[[ -f "${pages[0]}" ]] || { echo "lint: no manual pages in man/" >&2; exit 1; }
for page in "${pages[@]}"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || warnings+=" (man failed)"
  [[ -z "$warnings" ]] || { echo "lint: $page: $warnings" >&2; exit 1; }
done
echo "lint: man: ${#pages[@]} pages clean"
tests/model/check_names.sh
