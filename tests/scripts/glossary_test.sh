#!/usr/bin/env bash
# shellcheck disable=SC2016  # backticks are the glossary's own, never a command
# The README's glossary against the source: every type a row of its "Words" table names must be
# followed, in the same cell, by the file below src/ that declares it (`A`, `B` (`x/y.h`) names
# both in one file; a ";" ends such a list), and that file must declare it (a struct, class,
# union, enum or alias; a forward declaration is not one). `Type::member` also needs the member
# declared there.
#   glossary_test.sh ROOT         checks ROOT/README.md against ROOT/src
#   glossary_test.sh --fixtures   shows on small trees that each kind of fault fails the check
set -uo pipefail

# Prints one line per fault of the glossary in $1 against the source tree $2; fails when there is one.
check_glossary() {
  local readme=$1 src=$2
  local rows
  rows=$(awk '/^### Words$/ {inside = 1; next} inside && /^#/ {exit} inside && /^\|/ && !/^\|[-| ]*\|$/ {print}' "$readme" | tail -n +2)
  if [[ -z $rows ]]; then
    echo "$readme: no table under \"### Words\""
    return 1
  fi
  local faults=0 row cell part token name why
  local -a cells pending
  while IFS= read -r row; do
    IFS='|' read -r -a cells <<<"${row#|}"
    for cell in "${cells[@]}"; do
      while IFS= read -r part; do
        pending=()
        while IFS= read -r token; do
          [[ -n $token ]] || continue
          token=${token//\`/}
          if [[ $token =~ ^[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*(::[a-z_][a-z0-9_]*)?$ ]]; then
            pending+=("$token")
          elif [[ $token =~ ^[A-Za-z0-9_]+(/[A-Za-z0-9_.-]+)+\.(h|cc)$ ]]; then
            for name in "${pending[@]}"; do
              why=$(declaration_fault "$src" "$token" "$name") || { echo "$why"; faults=1; }
            done
            pending=()
          fi
        done < <(grep -o '`[^`]*`' <<<"$part")
        for name in "${pending[@]}"; do
          echo "the glossary names \`$name\` without the file that declares it: $part"
          faults=1
        done
      done < <(tr ';' '\n' <<<"$cell")
    done
  done <<<"$rows"
  return $faults
}

# Fails, saying why, unless $2 (below the source tree $1) declares the type $3 (and its member).
declaration_fault() {
  local src=$1 file=$2 name=$3
  local type=${name%%::*} member=
  [[ $name == *::* ]] && member=${name#*::}
  local declares="^[[:space:]]*(template[[:space:]]*<.*>[[:space:]]*)?((struct|class|union|enum([[:space:]]+(class|struct))?)[[:space:]]+(\[\[[^]]*\]\][[:space:]]+)?${type}([[:space:]]+final)?[[:space:]]*([^A-Za-z0-9_;[:space:]].*)?\$|using[[:space:]]+${type}[[:space:]]*=)"
  if [[ ! -f $src/$file ]]; then
    echo "\`$name\`: there is no src/$file"
    return 1
  fi
  if ! grep -Eq "$declares" "$src/$file"; then
    local found
    found=$(cd "$src" && grep -rlE --include='*.h' --include='*.cc' "$declares" . | sed 's|^\./||' | sort | tr '\n' ' ')
    echo "\`$name\` is not declared in src/$file${found:+ (it is in ${found% })}"
    return 1
  fi
  if [[ -n $member ]] && ! grep -Eq "[[:space:]*&>]${member}[[:space:]]*(=|;|\{)" "$src/$file"; then
    echo "\`$name\`: src/$file declares no member \`$member\`"
    return 1
  fi
}

# Each case: a name, the type cell of one glossary row, the files of its source tree
# ("path=text" separated by "@", \n for a line break) and what the check must say (empty: pass).
fixture_cases() {
  cat <<'EOF'
declared|`Foo` (`a/foo.h`)|a/foo.h=struct Foo {\n  int x;\n};|
several in one file, a template and an alias|`Bar`, `Baz` (`a/bar.h`); `Qux` (`b/q.cc`)|a/bar.h=template <class T>\nstruct Bar {};\nusing Baz = Bar<int>;@b/q.cc=class [[nodiscard]] Qux final : public Bar<char> {|
a member|`Foo::group` (`a/foo.h`)|a/foo.h=struct Foo {\n  std::optional<std::string> group;\n};|
moved to another file|`Foo` (`a/foo.h`)|a/foo.h=// Foo moved@b/foo.h=struct Foo {};|`Foo` is not declared in src/a/foo.h (it is in b/foo.h)
only a forward declaration|`Foo` (`a/foo.h`)|a/foo.h=struct Foo;\nstruct FooBar {};\nfriend struct Foo;|`Foo` is not declared in src/a/foo.h
a file that is not there|`Foo` (`a/gone.h`)|a/foo.h=struct Foo {};|`Foo`: there is no src/a/gone.h
no file named|`Foo`; `Bar` (`a/foo.h`)|a/foo.h=struct Foo {};\nstruct Bar {};|the glossary names `Foo` without the file that declares it
a member that is not there|`Foo::group` (`a/foo.h`)|a/foo.h=struct Foo {\n  int groups;\n};|`Foo::group`: src/a/foo.h declares no member `group`
EOF
}

run_fixtures() {
  local scratch failed=0 name cell files expect laid said
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  while IFS='|' read -r name cell files expect; do
    local tree=$scratch/tree
    rm -rf "$tree"
    mkdir -p "$tree/src"
    printf '# T\n\n### Words\n\n| word | what it is | type |\n|---|---|---|\n| w | `IO_LIMIT`, `x.json` and `a/b/` | %s |\n\n### Next\n' "$cell" >"$tree/README.md"
    IFS='@' read -r -a laid_files <<<"$files"
    for laid in "${laid_files[@]}"; do
      [[ -n $laid ]] || continue
      mkdir -p "$(dirname "$tree/src/${laid%%=*}")"
      printf '%b\n' "${laid#*=}" >"$tree/src/${laid%%=*}"
    done
    if said=$(check_glossary "$tree/README.md" "$tree/src"); then
      [[ -z $expect ]] || { echo "FAIL $name: passed, expected: $expect"; failed=1; }
    elif [[ -z $expect ]]; then
      echo "FAIL $name: expected a pass, got: $said"
      failed=1
    elif [[ $said != *"$expect"* ]]; then
      echo "FAIL $name: expected: $expect; got: $said"
      failed=1
    fi
  done < <(fixture_cases)
  # A README without the table is a fault too, never a pass with nothing checked.
  printf '# T\n' >"$scratch/empty.md"
  if check_glossary "$scratch/empty.md" "$scratch" >/dev/null; then
    echo "FAIL a README without a glossary passed"
    failed=1
  fi
  return $failed
}

if [[ ${1:-} == --fixtures ]]; then
  run_fixtures
else
  root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
  check_glossary "$root/README.md" "$root/src"
fi
