#!/usr/bin/env bash
# Fails on any formatting difference, or on any clang-tidy warning in src/.
#   tests/lint.sh BUILD_DIR   (a build configured with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: lint.sh BUILD_DIR}
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"
echo "lint: clang-format: ${#sources[@]} files clean"
clang-tidy --quiet -p "$build" src/*.cpp
echo "lint: clang-tidy: src clean"
