#!/usr/bin/env bash
# CI: every command of CONTRIBUTING.md's sh blocks, run as it is written,
# from the repository's root, so that the recipes can't drift. A command
# that .ci/run already runs as it stands is not run twice: it must then be
# found, word for word, among .ci/run's commands.
#   .ci/contributing.sh [--list]   (--list: say what would run, run nothing)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
list=0
[[ "${1:-}" == --list ]] && list=1
mapfile -t ci < <(grep -v -E '^\s*(#|$)' .ci/run)
commands=()
while IFS= read -r line; do
  commands+=("$line")
done < <(awk '/^```sh$/ { inside = 1; next } /^```/ { inside = 0 } inside' CONTRIBUTING.md |
         sed -E 's/[[:space:]]+#.*$//; /^[[:space:]]*$/d')
[[ ${#commands[@]} -gt 0 ]] || { echo "CONTRIBUTING.md: no sh block found" >&2; exit 1; }
for command in "${commands[@]}"; do
  covered=0
  for step in "${ci[@]}"; do
    [[ "$step" == "$command" ]] && covered=1
  done
  if [[ $covered -eq 1 ]]; then
    echo "== CONTRIBUTING.md: $command (run by .ci/run)"
  elif [[ $list -eq 1 ]]; then
    echo "== CONTRIBUTING.md: $command (would run)"
  else
    echo "== CONTRIBUTING.md: $command ($SECONDS s)"
    bash -euo pipefail -c "$command"
  fi
done
[[ $list -eq 1 ]] || echo "CONTRIBUTING.md: every recipe ran"
