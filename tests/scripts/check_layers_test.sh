#!/usr/bin/env bash
# The layer check against small trees: each folder of layer_fixtures/ holds a src/ (and a main/
# where the mains matter) and an `expect` file listing the places (file:line) the check must
# report, one a line, in any order; an empty `expect` means the tree must pass. A fixture that
# holds a `build-me` file is compiled first (g++ through a small Ninja build, as CMake lays out
# its objects), so the check also reads what that build produced.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
check=${1:-$here/../../scripts/check-layers.sh}
failed=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Compiles every .cc of the tree at $1 into $1/build, objects where CMake puts them.
build_fixture() {
  local tree=$1 source
  mkdir -p "$tree/build"
  {
    echo 'rule cxx'
    echo '  command = g++ -std=c++2b -I../src -MD -MF $out.d -c $in -o $out'
    echo '  depfile = $out.d'
    echo '  deps = gcc'
    (cd "$tree" && find src main -name '*.cc' 2>/dev/null | sort) | while read -r source; do
      echo "build CMakeFiles/fixture.dir/$source.o: cxx ../$source"
    done
  } >"$tree/build/build.ninja"
  ninja -C "$tree/build" >/dev/null
}

for fixture in "$here"/layer_fixtures/*/; do
  name=$(basename "$fixture")
  if [[ -f $fixture/build-me ]]; then
    tree=$scratch/$name
    cp -r "$fixture" "$tree"
    if ! build_fixture "$tree"; then
      echo "FAIL $name: the fixture did not build"
      failed=1
      continue
    fi
    output=$("$check" "$tree" "$tree/build" 2>&1)
  else
    output=$("$check" "$fixture" 2>&1)
  fi
  rc=$?
  reported=$(printf '%s\n' "$output" | sed -n 's/^\(\(src\|main\)\/[^:]*:[0-9]*\):.*/\1/p' | sort)
  expected=$(sort "$fixture/expect")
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
