#!/usr/bin/env bash
# Fails when an include runs against the layers: util < platform < core < cmd < app, with the
# GTK shell (platform/shell/gtk) beside app. The layers below the GTK shell include no GTK,
# GLib or WebKit header (a platform implementation file may: it is the glue), and the GTK shell
# includes no test double.
#
#   scripts/check-layers.sh [ROOT]   ROOT holds src/ (default: this repository)
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[[ -d $root/src ]] || { echo "check-layers: no src/ in $root" >&2; exit 2; }

# The rank of a path under src/; the GTK shell and app share the top rank but are kept apart.
layer_of() {
  case $1 in
    util/*) echo 0 ;;
    platform/shell/gtk/*) echo 5 ;;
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
      gtest/* | gmock/*)
        ((own == 5)) && report "$where: <$target>: the GTK shell includes a test double"
        ;;
    esac
  fi
done < <(cd "$root" && grep -rnE --include='*.h' --include='*.cc' '^[[:space:]]*#[[:space:]]*include' src | sort -t: -k1,1 -k2,2n)

exit $status
