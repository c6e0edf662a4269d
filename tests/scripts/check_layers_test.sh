#!/usr/bin/env bash
# The layer check against small trees: each folder of layer_fixtures/ holds a src/ (and a main/
# where the mains matter) and an `expect` file listing the places (file:line) the check must
# report, one a line; an empty `expect` means the tree must pass.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
check=${1:-$here/../../scripts/check-layers.sh}
failed=0
for fixture in "$here"/layer_fixtures/*/; do
  name=$(basename "$fixture")
  output=$("$check" "$fixture" 2>&1)
  rc=$?
  reported=$(printf '%s\n' "$output" | sed -n 's/^\(\(src\|main\)\/[^:]*:[0-9]*\):.*/\1/p')
  expected=$(cat "$fixture/expect")
  want_rc=$([[ -z $expected ]] && echo 0 || echo 1)
  if [[ $rc != "$want_rc" || $reported != "$expected" ]]; then
    echo "FAIL $name: exit $rc (want $want_rc)"
    echo "  reported: ${reported:-nothing}"
    echo "  expected: ${expected:-nothing}"
    failed=1
  else
    echo "ok   $name"
  fi
done
exit $failed
