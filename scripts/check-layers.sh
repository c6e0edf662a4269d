#!/usr/bin/env bash
# Fails when an include runs against the layers: util < platform < core < cmd < app, with the
# GTK shell (gtk) beside app, or when an area of cmd/ includes one the area list
# below does not allow it. The layers below the GTK shell include no GTK,
# GLib or WebKit header (a platform implementation file may: it is the glue), and the GTK shell
# includes no test double. The raw text of a checked path or of a request's path
# (lib/access/checked_path_text.h) is read only by the gate and the openers in lib/access/.
# cmark-gfm's headers, and the library's header of its trees (lib/markdown/preview_tree.h),
# are included only in lib/markdown/, the one Markdown library.
#
#   scripts/check-layers.sh [ROOT]   ROOT holds src/ (default: this repository)
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[[ -d $root/src ]] || { echo "check-layers: no src/ in $root" >&2; exit 2; }

# The rank of a path under src/; the GTK shell and app share the top rank but are kept apart.
layer_of() {
  case $1 in
    util/*) echo 0 ;;
    gtk/*) echo 5 ;;
    platform/*) echo 1 ;;
    core/*) echo 2 ;;
    cmd/*) echo 3 ;;
    app/*) echo 4 ;;
    *) echo -1 ;;
  esac
}

status=0
report() {
  echo "$1" >&2
  status=1
}

# Which area of cmd/ may include which, one area a line ("area: the areas it may include"); an
# area not listed includes no other. An include the list does not allow is reported, and the
# list itself must have no loop, so the areas stay a directed graph.
area_edges='
appshell: image markdown trust
categories: access
etapi: categories notes settings trust
exec: identity run settings ssh trust
file_notes: notes
files: access find identity image markdown trust
find: access folder notes
folder: access
identity: access settings trust x509
pdf: access files identity trust x509
pty: identity ssh trust
ssh: run
trust: access markdown run x509
watch: access files
'

declare -A allowed=()
edge_pairs=
while IFS=: read -r from targets; do
  [[ -n $from ]] || continue
  for to in $targets; do
    allowed["$from $to"]=1
    edge_pairs+="$from $to"$'\n'
  done
done <<<"$area_edges"
if ! loop=$(printf '%s' "$edge_pairs" | tsort 2>&1 >/dev/null); then
  report "check-layers: the area list has a loop: ${loop//$'\n'/ }"
fi

# One line per include: "src/{file}:{line}:{text}".
while IFS= read -r found; do
  [[ $found =~ ^src/([^:]+):([0-9]+):(.*)$ ]] || continue
  rel=${BASH_REMATCH[1]}
  where="src/$rel:${BASH_REMATCH[2]}"
  line=${BASH_REMATCH[3]}
  own=$(layer_of "$rel")
  ((own >= 0)) || continue
  [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+) ]] || continue
  kind=${BASH_REMATCH[1]}
  target=${BASH_REMATCH[2]}
  if [[ $kind == '"' ]]; then
    to=$(layer_of "$target")
    ((to >= 0)) || continue
    if ((own == 5 && to == 4)) || ((own == 4 && to == 5)); then
      report "$where: $target: the GTK shell and app/ do not include each other"
    elif ((to > own && own != 5)); then
      report "$where: $target: includes a higher layer"
    elif ((own == 3 && to == 3)); then
      # Pattern matches, not subshells: the check reads every include of the tree.
      if [[ $rel =~ ^cmd/([^/]+)/ ]]; then
        from_area=${BASH_REMATCH[1]}
        if [[ $target =~ ^cmd/([^/]+)/ ]]; then
          to_area=${BASH_REMATCH[1]}
          if [[ $from_area != "$to_area" && -z ${allowed["$from_area $to_area"]:-} ]]; then
            report "$where: $target: area $from_area may not include area $to_area (the area list)"
          fi
        fi
      fi
    fi
    # A checked path's raw text is for the openers in access/: everyone else gets its display.
    if [[ $target == lib/access/checked_path_text.h && $rel != lib/access/*.cc ]]; then
      report "$where: $target: only the openers in lib/access/ read a checked path's raw text"
    fi
    if [[ $target == lib/markdown/preview_tree.h && $rel != lib/markdown/* ]]; then
      report "$where: $target: only lib/markdown/ reads the cmark-gfm trees"
    fi
    if ((own == 5)) && [[ $target == platform/shell/recording_shell.h || $target == */test* ]]; then
      report "$where: $target: the GTK shell includes a test double"
    fi
  else
    case $target in
      gtk/* | gdk/* | glib.h | glib/* | glib-* | gio/* | gobject/* | webkit2/* | JavaScriptCore/* | jsc/* | libayatana-appindicator/* | libsecret/*)
        if ((own == 5)); then
          :
        elif ((own == 1)) && [[ $rel == *.cc ]]; then
          :  # a platform layer's implementation is where the library glue lives
        else
          report "$where: <$target>: GTK, GLib and WebKit headers belong to the GTK shell"
        fi
        ;;
      cmark-gfm*)
        [[ $rel == lib/markdown/* ]] || report "$where: <$target>: cmark-gfm belongs to lib/markdown/"
        ;;
      gtest/* | gmock/*)
        ((own == 5)) && report "$where: <$target>: the GTK shell includes a test double"
        ;;
    esac
  fi
done < <(cd "$root" && grep -rnE --include='*.h' --include='*.cc' '^[[:space:]]*#[[:space:]]*include' src | sort -t: -k1,1 -k2,2n)

exit $status
