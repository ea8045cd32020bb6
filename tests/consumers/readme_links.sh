#!/usr/bin/env bash
# Checks that every relative link of an installed README leads to a file or
# folder beside it, under the name the link gives (a viewer that follows the
# link finds no packaging.md where only packaging.md.gz is).
#   tests/consumers/readme_links.sh README
set -euo pipefail
readme=${1:?usage: readme_links.sh README}
[[ -f $readme ]] || { echo "readme links: no $readme" >&2; exit 1; }
folder=$(dirname "$readme")
# The targets of Markdown links, [text](target), less other sites and anchors within the page.
mapfile -t targets < <(LC_ALL=C grep -o '\]([^)]*)' "$readme" | sed 's/^](//; s/)$//; s/#.*//' |
  LC_ALL=C grep -Ev '^([a-z]+:|$)' | sort -u)
((${#targets[@]} > 0)) || { echo "readme links: $readme links to no file" >&2; exit 1; }
dead=()
for target in "${targets[@]}"; do
  [[ -e $folder/$target ]] || dead+=("$target")
done
if ((${#dead[@]} != 0)); then
  printf 'readme links: %s, dead: %s\n' "$readme" "${dead[*]}"
  exit 1
fi
echo "readme links: ${#targets[@]} targets, all there"
