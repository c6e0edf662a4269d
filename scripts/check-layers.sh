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
# the durable step of util/entry_at.h (with its temp files, util/temp_file.h), which syncs what
# it changes; its atomic replace of a file is one of its changes. A folder is listed only through
# util/folder_walk.h (for_each_listed), whose errors are errors, never an end of the folder.
# A command row is made by core's two factories alone: the tests' maker of other rows, which
# core/command_row.h befriends, is named nowhere else in src/ or main/.
# A thread is made (std::thread, std::jthread) only by util/thread_owner.*, which joins it within
# a bound, or in one of the few places the thread list below names with its reason.
# A thread waits for another only through util/bounded_wait.h, with a stop token or a bound.
# Only start-up asks the environment where the data folder is (app_data_dir), and where the
# home folder is (HomeFolder); every state works in the DataFolder and HomeFolder it was handed.
#
# Each rule is checked on the source's spellings, and, where a build exists, on what the build
# produced, which no spelling evades: the objects' undefined symbols (nm) for the durable step and
# the threads, and the compiler's own list of what each object included (ninja -t deps) for the
# layers, the units, the GTK headers and the GTK shell's test doubles.
#
#   scripts/check-layers.sh [ROOT [BUILD]]   ROOT holds src/ and main/ (default: this repository);
#                                             BUILD a Ninja build of it (default: ROOT/build, when
#                                             it holds one)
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

# "a/./b/../c" → "a/c", into $normal (a variable, as for layer_of).
normalize() {
  local part
  local -a kept=()
  local IFS=/
  for part in $1; do
    case $part in
      '' | .) ;;
      ..) ((${#kept[@]})) && unset 'kept[${#kept[@]}-1]' ;;
      *) kept+=("$part") ;;
    esac
  done
  normal="${kept[*]}"
}

# What an include names, into $resolved, relative to ROOT, as the compiler finds it: a quoted
# name beside the including file first, then below src/ (the build's one include folder); an
# angle name below src/ when one is there. Empty for a system header.
resolve_include() {
  local from=$1 kind=$2 target=$3
  resolved=
  if [[ $kind == '"' ]]; then
    normalize "${from%/*}/$target"
    if [[ -f $root/$normal || $target == ../* || $target == ./* ]]; then
      resolved=$normal
      return
    fi
  fi
  if [[ $kind == '"' || -f $root/src/$target ]]; then
    normalize "src/$target"
    resolved=$normal
  fi
}

# A test double by its name (a recording shell, a fake, a stub, a mock, the tests' own files).
is_test_double() {
  [[ $1 == tests/* || $1 == src/platform/shell/recording_shell.h ]] && return 0
  local base=${1##*/}
  [[ $base == fake_* || $base == *_fake.* || $base == stub_* || $base == mock_* || $base == test_* || $base == *_test.* || $base == *_for_tests.* ]]
}

# The system headers of the GTK stack, by the folder or name they are included by.
is_gtk_header() {
  case $1 in
    gtk/* | gtk.h | gtkmm* | gdk/* | gdk-pixbuf/* | gdkmm* | glib.h | glib/* | glib-* | glibmm* | gio/* | giomm* | gobject/* | \
      webkit/* | webkit2/* | webkitgtk* | JavaScriptCore/* | jsc/* | libayatana-appindicator/* | libappindicator/* | \
      libsecret/* | atk/* | libsoup/*)
      return 0 ;;
  esac
  return 1
}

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
files: access identity image markdown search trust
find: access files notes search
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
  resolve_include "$folder/$rel" "$kind" "$target"
  if [[ -n $resolved && $resolved != src/* ]]; then
    if ((shell)) && is_test_double "$resolved"; then
      report "$where: $target: the GTK shell includes a test double"
    elif [[ $resolved == tests/* ]]; then
      report "$where: $target: the program includes the tests' files"
    fi
    continue
  fi
  if [[ -n $resolved ]]; then
    kind='"'
    target=${resolved#src/}
  fi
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
    if ((shell)) && is_test_double "src/$target"; then
      report "$where: $target: the GTK shell includes a test double"
    fi
  else
    if is_gtk_header "$target"; then
        if ((shell)); then
          :
        elif ((own == 1)) && [[ $rel == *.cc ]]; then
          :  # a platform layer's implementation is where the library glue lives
        else
          report "$where: <$target>: GTK, GLib and WebKit headers belong to the GTK shell"
        fi
    fi
    case $target in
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

# The durable step: a raw call that changes a folder's entries, outside its home, could
# answer success for a change a power cut undoes. Every spelling: the system's calls bare or
# with ::, the C and C++ libraries' own (std::, std::filesystem:: and any alias of it, a using
# of its names), a stream or a FILE opened to write, an open that creates.
durable_homes='
src/util/entry_at.cc: the durable step
src/util/temp_file.cc: the temps of the durable step: made, linked in, renamed, removed
src/gtk/ui_pack_tool.cc: a build tool that packs the page into the program; never part of it
'
fs_aliases=fs
while IFS= read -r alias; do
  [[ $alias =~ namespace[[:space:]]+([[:alnum:]_]+)[[:space:]]*= ]] && fs_aliases+="|${BASH_REMATCH[1]}"
done < <(cd "$root" && grep -rhoE --include='*.h' --include='*.cc' 'namespace[[:space:]]+[[:alnum:]_]+[[:space:]]*=[[:space:]]*(::)?std::(__fs::)?filesystem' "${folders[@]}" | sort -u)
entry_calls='unlinkat|unlink|renameat2?|rename|mkdirat|mkdir|rmdir|linkat|link|symlinkat|symlink|remove_all|remove|create_directory|create_directories|create_directory_symlink|create_symlink|create_hard_link|copy_file|copy_symlink|copy|creat'
durable_pattern="(^|[^[:alnum:]_:])(::|std::filesystem::|(${fs_aliases})::)(${entry_calls})[[:space:]]*\\("
# <cstdio>'s, told from the algorithm std::remove(first, last, value) by its one argument.
durable_pattern+="|(^|[^[:alnum:]_:])std::(remove[[:space:]]*\\(([^,;()]|\\([^,;()]*\\))*\\)|rename[[:space:]]*\\()"
durable_pattern+="|(^|[^[:alnum:]_.>:])(unlinkat|renameat2?|mkdirat|rmdir|linkat|symlinkat|creat)[[:space:]]*\\("
durable_pattern+="|using[[:space:]]+(namespace[[:space:]]+)?(::)?std::filesystem([[:space:]]*;|::(${entry_calls})[[:space:]]*;)"
durable_pattern+="|(^|[^[:alnum:]_<])(std::)?(basic_)?o?fstream([^[:alnum:]_.]|$)"
durable_pattern+="|(^|[^[:alnum:]_])f(re)?open(64)?[[:space:]]*\\([^;]*\"[^\"]*[wa+]"
durable_pattern+="|(^|[^[:alnum:]_])open(at)?(64)?[[:space:]]*\\([^;]*O_(CREAT|TMPFILE)"
report_uses_outside "$durable_pattern" "$durable_homes" \
  "changes a folder's entries outside the durable step (util/entry_at.h)"

# Listings: one reader of a folder's entries (util/folder_walk.h), which hands its error on; the
# C library's stream (readdir) ends the same way at an error as at the folder's end. Every
# spelling: the calls bare or with ::, the raw system call, std::filesystem's iterators by any
# alias.
listing_homes='
src/util/folder_walk.cc: the one listing (for_each_listed)
src/gtk/ui_pack_tool.cc: a build tool that packs the page into the program; never part of it
'
# The calls by the names the source and the linker both give them.
listing_symbols='readdir|readdir64|readdir_r|readdir64_r|fdopendir|opendir|scandir|scandir64|scandirat|scandirat64|getdents|getdents64|ftw|ftw64|nftw|nftw64|fts_open'
listing_pattern="(^|[^[:alnum:]_])(${listing_symbols})[[:space:]]*\\(|(^|[^[:alnum:]_])SYS_getdents|directory_iterator"
report_uses_outside "$listing_pattern" "$listing_homes" \
  "lists a folder itself: go through for_each_listed (util/folder_walk.h), whose errors are errors"

# Threads: every other owner (the run time's pools, the I/O loop, the agent server's workers)
# holds a ThreadOwner; a place listed here makes its own, and says why.
thread_exceptions='
main/driver/line_runner.h: the headless driver runs its lines on a thread of its own
main/driver/line_runner.cc: the headless driver reads commands until its input ends and joins at its end
'
thread_pattern='std::j?thread([^:[:alnum:]_]|$)|using[[:space:]]+std::j?thread[[:space:]]*;|std::async[[:space:]]*[(<]'
thread_pattern+='|(^|[^[:alnum:]_])pthread_create[[:space:]]*\(|(^|[^[:alnum:]_])thread_pool([^[:alnum:]_]|$)'
report_uses_outside "$thread_pattern" "$thread_exceptions" \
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
# The environment's word for it, however it is read (XDG_DATA_HOME is the home folder's, below).
data_folder_variables='
src/core/app_paths.cc: where the folder is worked out
'
report_uses_outside '"APPDATA"' "$data_folder_variables" \
  "asks where the data folder is: take the DataFolder of its state (core/data_folder.h)"

# A store's files: through the open folder it was handed (core/data_folder.h), by name. A path
# text names whatever folder is at that path by the time it is used.
report_uses_outside '(^|[^[:alnum:]_])(read_data_file|replace_data_file)[[:space:]]*\(|[.>]file[[:space:]]*\(' "" \
  "reaches a data file by its path: use the DataFolder's own methods (core/data_folder.h)"

# What the build produced. Each object of src/ and main/ (CMakeFiles/TARGET.dir/SOURCE.o) is
# judged by its source's place, for the source files that still exist.
build=${2:-}
if [[ -z $build && -f $root/build/build.ninja ]]; then build=$root/build; fi
if [[ -n $build ]]; then
  [[ -f $build/build.ninja ]] || { echo "check-layers: no Ninja build in $build" >&2; exit 2; }
  build=$(cd "$build" && pwd)
  declare -A object_of=()
  while IFS= read -r object; do
    [[ $object =~ CMakeFiles/[^/]+\.dir/((src|main)/.+)\.o$ ]] || continue
    source=${BASH_REMATCH[1]}
    [[ -f $root/$source && -z ${object_of[$source]:-} ]] && object_of[$source]=$object
  done < <(cd "$build" && find CMakeFiles -name '*.o' -path '*.dir/*' | sort)

  # The durable step and the threads, by the symbols each object asks the linker for. asio's
  # headers instantiate their own thread start (posix_thread) in every object that runs an
  # io_context, so pthread_create counts only where that is not the reason; the source rule
  # above still sees it spelled.
  declare -A listed_durable=() listed_thread=([src/util/thread_owner.cc]=1) listed_listing=()
  while IFS=: read -r file reason; do [[ -n $file ]] && listed_durable[$file]=1; done <<<"$durable_homes"
  while IFS=: read -r file reason; do [[ -n $file ]] && listed_listing[$file]=1; done <<<"$listing_homes"
  while IFS=: read -r file reason; do [[ -n $file ]] && listed_thread[$file]=1; done <<<"$thread_exceptions"
  # One nm over every object: "SOURCE U SYMBOL" for the calls that matter (demangled), and
  # "SOURCE asio" where asio's own thread start is instantiated.
  declare -A source_at=()
  objects=()
  for source in "${!object_of[@]}"; do
    source_at[${object_of[$source]}]=$source
    objects+=("${object_of[$source]}")
  done
  declare -A asio_thread=() calls_of=()
  while read -r object kind symbol; do
    source=${source_at[$object]:-}
    [[ -n $source ]] || continue
    if [[ $kind == asio ]]; then asio_thread[$source]=1; continue; fi
    calls_of[$source]+="$symbol"$'\n'
  done < <(cd "$build" && ((${#objects[@]})) && nm -A "${objects[@]}" 2>/dev/null | awk -v listing="^(${listing_symbols})\$" '
    {
      split($1, at, ":"); object = at[1]; kind = $(NF - 1); symbol = $NF
      if (kind == "W" && index(symbol, "_ZN5boost4asio6detail12posix_thread") == 1) { print object, "asio"; next }
      if (kind == "W" && index(symbol, "_ZN5boost4asio11thread_poolC") == 1) { print object, "U", "boost::asio::thread_pool"; next }
      if (kind != "U") next
      if (symbol ~ /^(unlinkat|unlink|renameat2?|rename|mkdirat|mkdir|rmdir|linkat|link|symlinkat|symlink|remove|creat|creat64|freopen|freopen64|pthread_create)$/ ||
          symbol ~ listing ||
          symbol ~ /^_ZNSt10filesystem|basic_ofstream|basic_fstream|basic_filebuf|_M_start_thread/) print object, "U", symbol
    }' | sort -u | c++filt)
  for source in $(printf '%s\n' "${!calls_of[@]}" | sort); do
    calls=${calls_of[$source]}
    if [[ -z ${listed_durable[$source]:-} ]]; then
      while IFS= read -r symbol; do
        [[ -n $symbol ]] && report "$source:0: changes a folder's entries outside the durable step: the build calls $symbol"
      done < <(grep -E '^(unlinkat|unlink|renameat2?|rename|mkdirat|mkdir|rmdir|linkat|link|symlinkat|symlink|remove|creat|creat64|freopen|freopen64)$|^std::filesystem::(__cxx11::)?(remove|remove_all|rename|create_directory|create_directories|create_directory_symlink|create_symlink|create_hard_link|copy|copy_file|copy_symlink)\(|basic_ofstream|basic_fstream|basic_filebuf<.*>::open' <<<"$calls" | sort -u || true)
    fi
    if [[ -z ${listed_listing[$source]:-} ]]; then
      while IFS= read -r symbol; do
        [[ -n $symbol ]] && report "$source:0: lists a folder itself: the build calls $symbol (go through for_each_listed)"
      done < <(grep -E "^(${listing_symbols})\$|^std::filesystem::(__cxx11::)?(recursive_)?directory_iterator" <<<"$calls" | sort -u || true)
    fi
    if [[ -z ${listed_thread[$source]:-} ]]; then
      while IFS= read -r symbol; do
        [[ $symbol == pthread_create && -n ${asio_thread[$source]:-} ]] && continue
        [[ -n $symbol ]] && report "$source:0: starts a thread of its own: the build calls $symbol (own it with a ThreadOwner)"
      done < <(grep -E '^std::thread::_M_start_thread|^pthread_create$|^boost::asio::thread_pool$' <<<"$calls" | sort -u || true)
    fi
  done

  # The layers and units by what the compiler read for each object: every file below src/ it
  # included, directly or through another header, so a unit may reach what the units it may
  # include may reach in turn.
  declare -A reach=()
  changed=1
  for pair in "${!allowed[@]}"; do reach[$pair]=1; done
  while ((changed)); do
    changed=0
    for pair in "${!reach[@]}"; do
      read -r from mid <<<"$pair"
      for next in "${!reach[@]}"; do
        [[ $next == "$mid "* ]] || continue
        to=${next#* }
        if [[ $from != "$to" && -z ${reach["$from $to"]:-} ]]; then reach["$from $to"]=1; changed=1; fi
      done
    done
  done
  # One line per object and file it read below ROOT ("SOURCE FILE"), or per object and first
  # GTK header ("SOURCE gtk FILE"); awk sorts the quarter million lines of the list down to these.
  objects_list=
  for source in "${!object_of[@]}"; do objects_list+="${object_of[$source]} $source"$'\n'; done
  while read -r source dep gtk_dep; do
    if [[ $dep == gtk ]]; then
      [[ $source == src/gtk/* || $source == src/platform/*.cc ]] ||
        report "$source:0: GTK, GLib and WebKit headers belong to the GTK shell: the build read $gtk_dep"
      continue
    fi
    own_folder=${source%%/*}
    rel=${source#*/}
    if [[ $own_folder == main ]]; then own=$main_layer; else layer_of "$rel"; own=$rank; fi
    shell=0
    [[ $source == src/gtk/* ]] && shell=1
    if [[ $dep == tests/* ]]; then
      if ((shell)); then report "$source:0: the GTK shell includes a test double: the build read $dep"
      else report "$source:0: the program includes the tests' files: the build read $dep"; fi
      continue
    fi
    [[ $dep == src/* ]] || continue
    target=${dep#src/}
    ((shell)) && is_test_double "$dep" && report "$source:0: the GTK shell includes a test double: the build read $dep"
    layer_of "$target"
    to=$rank
    ((to >= 0 && own >= 0)) || continue
    if ((own == 5 && to == 5)) && [[ ${rel%%/*} != "${target%%/*}" ]]; then
      report "$source:0: the GTK shell and app/ do not include each other: the build read $dep"
    elif ((to > own)); then
      report "$source:0: includes a higher layer: the build read $dep"
    elif ((own == 3 || own == 4)) && ((to == 3 || to == 4)) && [[ $rel =~ ^(lib|cmd)/([^/]+)/ ]]; then
      from_unit=${BASH_REMATCH[2]}
      if [[ $target =~ ^(lib|cmd)/([^/]+)/ ]]; then
        to_unit=${BASH_REMATCH[2]}
        if [[ $from_unit != "$to_unit" && -z ${reach["$from_unit $to_unit"]:-} ]]; then
          report "$source:0: $from_unit may not reach $to_unit (the unit list): the build read $dep"
        fi
      fi
    fi
  done < <(cd "$build" && ninja -t deps 2>/dev/null | awk -v root="$root" -v build="$build" -v list="$objects_list" '
    function normal(path,   n, parts, i, out, k, kept) {
      if (substr(path, 1, 1) != "/") path = build "/" path
      n = split(path, parts, "/")
      k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (k > 0) k--; continue }
        kept[++k] = parts[i]
      }
      out = ""
      for (i = 1; i <= k; i++) out = out "/" kept[i]
      return out
    }
    BEGIN {
      n = split(list, rows, "\n")
      for (i = 1; i <= n; i++) if (split(rows[i], f, " ") == 2) source_of[f[1]] = f[2]
    }
    /^[^ \t]/ { sub(/: .*/, ""); source = ($0 in source_of) ? source_of[$0] : ""; gtk = 0; next }
    source != "" {
      dep = normal($1)
      if (index(dep, root "/") == 1) {
        print source, substr(dep, length(root) + 2)
      } else if (!gtk && dep ~ /^\/usr\/include\/(gtk-[34]\.0|glib-2\.0|gdk-pixbuf-2\.0|webkitgtk-[^\/]+|libsecret-1|libayatana-appindicator3-[^\/]+|atk-1\.0|libsoup-[^\/]+|gtkmm-[^\/]+|glibmm-[^\/]+)\//) {
        gtk = 1
        print source, "gtk", dep
      }
    }' | sort -u)
fi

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
main/driver/torvane_cmd.cc: start-up of the driver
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
# read or waited for without a bound, or a poll with no time-out (poll, epoll_wait, libssh's
# ssh_event_dopoll and the like given -1, or libssh's SSH_TIMEOUT_INFINITE) could hold its thread
# for good.
wait_exceptions='
src/util/bounded_wait.h: the one helper
src/core/runtime.cc: the caller of a search waits for its shares, which borrow its frame and each end with their search
src/platform/shell/recording_shell.cc: the headless UI stand-in runs and waits for the work posted to it, as a UI loop does
main/driver/line_runner.cc: the headless driver waits for each line, which a command of its own bounds answers
'
report_uses_outside '\.wait[[:space:]]*\([[:space:]]*([[:alnum:]_]*lock[[:alnum:]_]*[[:space:]]*[,)]|\))|[[:alnum:]_]*future[[:alnum:]_]*(\.|->)get[[:space:]]*\(\)|(^|[^[:alnum:]_])[[:alnum:]_]*poll[[:alnum:]_]*[[:space:]]*\(.*,[[:space:]]*-1[[:space:]]*\)|(^|[^[:alnum:]_])SSH_TIMEOUT_INFINITE([^[:alnum:]_]|$)' \
  "$wait_exceptions" "waits without a bound: give it a stop token or a deadline through util/bounded_wait.h"

exit $status
