# Shared by the PDF benchmarks, sourced with the script's arguments
# ([path/to/torvane-cmd] [runs]): sets $cmd, $runs, a work folder $work removed at exit, and
# $docs, the home the driver runs in; and offers `measure`.
cmd=$(realpath "${1:-build/torvane-cmd}")
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/app"
export HOME="$work/home" APPDATA="$work/app" TORVANE_NO_KEYRING=1
docs=$work/home

#
# measure [-k] CMD...: runs CMD $runs times and prints "seconds peak_kib" of the fastest run
# (/usr/bin/time). The last run's output stays in $work/reply. A run that exits non-zero stops
# the benchmark, unless -k says its exit status is part of the answer (a driver's error reply,
# pdfsig on a file without signatures): the caller then checks the reply.
measure() {
  local keep=false best="" line
  if [ "$1" = -k ]; then keep=true; shift; fi
  for _ in $(seq "$runs"); do
    if ! /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/reply" 2>"$work/stderr" && ! $keep; then
      cat "$work/stderr" >&2
      return 1
    fi
    line=$(tail -1 "$work/time")
    if [ -z "$best" ] || [ "$(echo "${line% *} < ${best% *}" | bc)" = 1 ]; then best=$line; fi
  done
  echo "$best"
}
