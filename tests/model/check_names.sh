#!/usr/bin/env bash
# Fails when the protocol model's header maps a name that is gone: each line
# "  model_name = CxxName, Class::member" of src/writer_protocol.pml's mapping
# needs model_name in the model's files and every part of each C++ name as a
# word of src/'s C++ code (comments aside). Also fails on a mapping it cannot find.
#   tests/model/check_names.sh [SRC_DIR]   (default: the repository's src/)
set -euo pipefail
export LC_ALL=C
src=${1:-$(cd "$(dirname "$0")/../../src" && pwd)}
model=$src/writer_protocol.pml
[[ -f $model ]] || { echo "check_names: no $model" >&2; exit 1; }
cxx=("$src"/*.h "$src"/*.cpp)
[[ -f ${cxx[0]} ]] || { echo "check_names: no C++ sources in $src" >&2; exit 1; }
code=$(sed 's://.*$::' "${cxx[@]}")  # a name left only in a comment is gone
# The mapping: the header's lines of the form " *   name = names", up to its first line without "=".
mapping=$(awk '/^ \*   [A-Za-z_][A-Za-z0-9_]* = / {found = 1; print; next} found {exit}' "$model")
[[ -n $mapping ]] || { echo "check_names: no mapping in $model's header" >&2; exit 1; }
missing=0 checked=0
while read -r _ name _ rest; do
  if ! grep -qw -- "$name" <(grep -hv '^ \*' "$src"/writer_protocol*.pml); then
    echo "check_names: the model maps $name, which it does not define or use" >&2
    missing=$((missing + 1))
  fi
  IFS=', ' read -ra names <<<"$rest"
  for cxx_name in "${names[@]}"; do
    [[ -n $cxx_name ]] || continue
    checked=$((checked + 1))
    for part in ${cxx_name//::/ }; do
      if ! grep -qw -- "$part" <<<"$code"; then
        echo "check_names: $name maps $cxx_name, and src/ has no $part" >&2
        missing=$((missing + 1))
      fi
    done
  done
done <<<"$mapping"
((missing == 0)) || exit 1
echo "check_names: $checked C++ names of $(grep -c . <<<"$mapping") model names found in src/"
