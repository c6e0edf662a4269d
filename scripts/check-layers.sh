#!/usr/bin/env bash
# Fails when an include runs against the layers: util < platform < core < lib < cmd < app, with
# the GTK shell (gtk/) beside app/ (neither includes the other) and the programs' mains (main/)
# over both; or when a library of lib/ or an area of cmd/ includes another that the unit list
# below does not allow. Only the GTK shell includes GTK, GLib or WebKit headers (a platform
# implementation file may too: it is the glue), and the GTK shell includes no test double. The
# raw text of a checked path or of a request's path (lib/access/checked_path_text.h) is read
# only by the gate and the openers in lib/access/. cmark-gfm's headers, and the library's
# header of its trees (lib/markdown/preview_tree.h), are included only in lib/markdown/, the
# one Markdown library. A folder's entries change (made, renamed, linked, removed) only through
# the durable step of util/entry_at.h and the atomic write of core/, which sync what they change.
# A command row is made by core's two factories alone: the tests' maker of other rows, which
# core/command_row.h befriends, is named nowhere else in src/ or main/.
# A thread is made (std::thread, std::jthread) only by util/thread_owner.*, which joins it within
# a bound, or in one of the few places the thread list below names with its reason.
# A thread waits for another only through util/bounded_wait.h, with a stop token or a bound.
# Only start-up asks the environment where the data folder is (app_data_dir), and where the
# home folder is (HomeFolder); every state works in the DataFolder and HomeFolder it was handed.
#
#   scripts/check-layers.sh [ROOT]   ROOT holds src/ and main/ (default: this repository)
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[[ -d $root/src ]] || { echo "check-layers: no src/ in $root" >&2; exit 2; }

# The rank of a path under src/ (an include names one so), into $rank: a variable, not output,
# since the check asks it of every include of the tree. app/ and gtk/ share the rank below the
# mains but are kept apart.
layer_of() {
  case $1 in
    util/*) rank=0 ;;
    platform/*) rank=1 ;;
    core/*) rank=2 ;;
    lib/*) rank=3 ;;
    cmd/*) rank=4 ;;
    app/* | gtk/*) rank=5 ;;
    *) rank=-1 ;;
  esac
}
main_layer=6

status=0
report() {
  echo "$1" >&2
  status=1
}

# Which unit (a library of lib/, an area of cmd/) may include which of another, one unit a line
# ("unit: the units it may include"); a unit not listed includes no other. The layers keep a
# library from including an area. An include the list does not allow is reported, and the list
# itself must have no loop, so the units stay a directed graph.
unit_edges='
categories: access
clipboard: image
etapi: categories http notes settings trust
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

declare -A allowed=() unit_kind=([lib]=library [cmd]=area)
edge_pairs=
while IFS=: read -r from targets; do
  [[ -n $from ]] || continue
  for to in $targets; do
    allowed["$from $to"]=1
    edge_pairs+="$from $to"$'\n'
  done
done <<<"$unit_edges"
if ! loop=$(printf '%s' "$edge_pairs" | tsort 2>&1 >/dev/null); then
  report "check-layers: the unit list has a loop: ${loop//$'\n'/ }"
fi

folders=(src)
[[ -d $root/main ]] && folders+=(main)

# One line per include: "{src or main}/{file}:{line}:{text}".
while IFS= read -r found; do
  [[ $found =~ ^(src|main)/([^:]+):([0-9]+):(.*)$ ]] || continue
  folder=${BASH_REMATCH[1]}
  rel=${BASH_REMATCH[2]}
  where="$folder/$rel:${BASH_REMATCH[3]}"
  line=${BASH_REMATCH[4]}
  if [[ $folder == main ]]; then
    own=$main_layer
  else
    layer_of "$rel"
    own=$rank
  fi
  ((own >= 0)) || continue
  [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+) ]] || continue
  kind=${BASH_REMATCH[1]}
  target=${BASH_REMATCH[2]}
  shell=0
  [[ $folder == src && $rel == gtk/* ]] && shell=1
  if [[ $kind == '"' ]]; then
    layer_of "$target"
    to=$rank
    ((to >= 0)) || continue
    if ((own == 5 && to == 5)) && [[ ${rel%%/*} != "${target%%/*}" ]]; then
      report "$where: $target: the GTK shell and app/ do not include each other"
    elif ((to > own)); then
      report "$where: $target: includes a higher layer"
    elif ((own == 3 || own == 4)) && ((to == 3 || to == 4)); then
      # Pattern matches, not subshells: the check reads every include of the tree.
      if [[ $rel =~ ^(lib|cmd)/([^/]+)/ ]]; then
        from_top=${BASH_REMATCH[1]}
        from_unit=${BASH_REMATCH[2]}
        if [[ $target =~ ^(lib|cmd)/([^/]+)/ ]]; then
          to_top=${BASH_REMATCH[1]}
          to_unit=${BASH_REMATCH[2]}
          if [[ $from_unit != "$to_unit" && -z ${allowed["$from_unit $to_unit"]:-} ]]; then
            report "$where: $target: ${unit_kind[$from_top]} $from_unit may not include ${unit_kind[$to_top]} $to_unit (the unit list)"
          fi
        fi
      fi
    fi
    # A checked path's raw text is for the openers in access/: everyone else gets its display.
    if [[ $target == lib/access/checked_path_text.h && ! ($folder == src && $rel == lib/access/*.cc) ]]; then
      report "$where: $target: only the openers in lib/access/ read a checked path's raw text"
    fi
    if [[ $target == lib/markdown/preview_tree.h && $rel != lib/markdown/* ]]; then
      report "$where: $target: only lib/markdown/ reads the cmark-gfm trees"
    fi
    if ((shell)) && [[ $target == platform/shell/recording_shell.h || $target == */test* ]]; then
      report "$where: $target: the GTK shell includes a test double"
    fi
  else
    case $target in
      gtk/* | gdk/* | glib.h | glib/* | glib-* | gio/* | gobject/* | webkit2/* | JavaScriptCore/* | jsc/* | libayatana-appindicator/* | libsecret/*)
        if ((shell)); then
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
        ((shell)) && report "$where: <$target>: the GTK shell includes a test double"
        ;;
    esac
  fi
done < <(cd "$root" && grep -rnE --include='*.h' --include='*.cc' '^[[:space:]]*#[[:space:]]*include' "${folders[@]}" | sort -t: -k1,1 -k2,2n)

# The tests' maker of rows: a row made through it skips the factories' check of its paths.
while IFS= read -r found; do
  [[ $found =~ ^([^:]+):([0-9]+): ]] || continue
  [[ ${BASH_REMATCH[1]} == src/core/command_row.h ]] && continue
  report "${BASH_REMATCH[1]}:${BASH_REMATCH[2]}: makes a command row past its factories (RowsForTests is for tests)"
done < <(cd "$root" && grep -rnE --include='*.h' --include='*.cc' 'RowsForTests' "${folders[@]}" | sort -t: -k1,1 -k2,2n)

# The durable step: a raw call that changes a folder's entries, outside its two homes, could
# answer success for a change a power cut undoes.
while IFS= read -r found; do
  [[ $found =~ ^([^:]+):([0-9]+):(.*)$ ]] || continue
  case ${BASH_REMATCH[1]} in
    src/util/entry_at.cc | src/core/atomic_write.cc) continue ;;
  esac
  report "${BASH_REMATCH[1]}:${BASH_REMATCH[2]}: changes a folder's entries outside the durable step (util/entry_at.h)"
done < <(cd "$root" && grep -rnE --include='*.h' --include='*.cc' \
  '(^|[^[:alnum:]_:])(::|std::filesystem::|fs::)(unlinkat|unlink|renameat2?|rename|mkdirat|mkdir|rmdir|linkat|link|symlinkat|symlink|remove_all|remove|create_directory|create_directories|create_symlink|create_hard_link)[[:space:]]*\(' \
  "${folders[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' | sort -t: -k1,1 -k2,2n)

# Reports each line of src/ and main/ (comments aside) that matches the pattern $1, outside the
# files the list $2 names (one "file: its reason" a line) and the files given after the message $3.
report_uses_outside() {
  local pattern=$1 list=$2 message=$3 file reason found
  shift 3
  local -A listed=()
  for file in "$@"; do listed[$file]=1; done
  while IFS=: read -r file reason; do
    [[ -n $file ]] && listed[$file]=1
  done <<<"$list"
  while IFS= read -r found; do
    [[ $found =~ ^([^:]+):([0-9]+): ]] || continue
    [[ -n ${listed[${BASH_REMATCH[1]}]:-} ]] && continue
    report "${BASH_REMATCH[1]}:${BASH_REMATCH[2]}: $message"
  done < <(cd "$root" && grep -rnE --include='*.h' --include='*.cc' "$pattern" "${folders[@]}" |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' | sort -t: -k1,1 -k2,2n)
}

# Threads: every other owner (the run time's pools, the I/O loop, the agent server's workers)
# holds a ThreadOwner; a place listed here makes its own, and says why.
thread_exceptions='
main/torvane_cmd.cc: the headless driver reads commands until its input ends and joins at its end
'
report_uses_outside 'std::j?thread([^:[:alnum:]_]|$)' "$thread_exceptions" \
  "starts a thread of its own: own it with a ThreadOwner (util/thread_owner.h)" src/util/thread_owner.h src/util/thread_owner.cc

# The data folder: start-up names it once, checks it and hands it to every state (a DataFolder);
# a store that asked the environment again could work in a folder that no check passed.
data_folder_askers='
src/core/app_paths.h: where the folder is worked out
src/core/app_paths.cc: where the folder is worked out
src/app/startup.cc: prepare_data_folder, which checks it before anything reads it
'
report_uses_outside '(^|[^[:alnum:]_])app_data_dir[[:space:]]*\(' "$data_folder_askers" \
  "asks where the data folder is: take the DataFolder of its state (core/data_folder.h)"

# The home folder: start-up finds it once (core/home_folder.h) and hands it to every state; a
# reader that asked the environment or the user database itself could judge by another home
# than the gate's.
home_readers='
src/core/home_folder.cc: where the home is worked out
'
report_uses_outside '(getenv|secure_getenv)[[:space:]]*\([[:space:]]*"(HOME|USERPROFILE|XDG_DATA_HOME|XDG_CACHE_HOME)"|pw_dir' \
  "$home_readers" "asks the environment where the home is: take the HomeFolder of its state (core/home_folder.h)"
home_askers='
src/core/home_folder.cc: where the home is worked out
src/app/startup.cc: start-up, beside the data folder
main/main.cc: start-up of the desktop program
main/torvane_cmd.cc: start-up of the driver
src/cmd/ssh/known_hosts.cc: the SSH client known_hosts file, not yet handed the home of the application
src/cmd/ssh/ssh_guards.cc: "~/" in SSH key paths, not yet handed the home of the application
'
report_uses_outside 'HomeFolder::from_environment[[:space:]]*\(' "$home_askers" \
  "finds the home again: take the HomeFolder start-up found (core/home_folder.h)"

# The wall clock: one reader (util/wall_clock.h) gives seconds and milliseconds since 1970;
# std::chrono's system and file clocks count nanoseconds, which pass 64 bits in 2262.
clock_readers='
src/util/wall_clock.cc: the one reader of the wall clock
'
report_uses_outside 'CLOCK_REALTIME|system_clock|file_clock|last_write_time|gettimeofday|(^|[^[:alnum:]_])(std::)?time[[:space:]]*\([[:space:]]*(nullptr|NULL|0)[[:space:]]*\)' \
  "$clock_readers" "reads the wall clock itself: take it from util/wall_clock.h (seconds and milliseconds since 1970)"

# Waits: every wait for another thread names what ends it, through util/bounded_wait.h (a stop
# token or a deadline for a condition, a bound for a future); a bare condition wait, a future
# read or waited for without a bound, or a poll with no time-out could hold its thread for good.
wait_exceptions='
src/util/bounded_wait.h: the one helper
src/core/runtime.cc: the caller of a search waits for its shares, which borrow its frame and each end with their search
src/platform/shell/recording_shell.cc: the headless UI stand-in runs and waits for the work posted to it, as a UI loop does
main/torvane_cmd.cc: the headless driver waits for each line, which a command of its own bounds answers
'
report_uses_outside '\.wait[[:space:]]*\([[:space:]]*([[:alnum:]_]*lock[[:alnum:]_]*[[:space:]]*[,)]|\))|[[:alnum:]_]*future[[:alnum:]_]*(\.|->)get[[:space:]]*\(\)|(^|[^[:alnum:]_])poll[[:space:]]*\(.*,[[:space:]]*-1[[:space:]]*\)' \
  "$wait_exceptions" "waits without a bound: give it a stop token or a deadline through util/bounded_wait.h"

exit $status
