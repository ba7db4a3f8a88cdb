# Shared by the whole-process benchmark scripts (sourced): timing one command line, medians,
# formatting, and interleaved runs. `interleave` reads $runs from the sourcing script.

# Seconds of one run of a command line (wall clock), its output dropped. Run by this shell itself:
# no extra shell start-up inside the span. A failed run is no measurement: it stops the benchmark.
seconds() {
  local start end
  start=$EPOCHREALTIME
  eval "$1" >/dev/null 2>&1 || { echo "benchmark: failed ($?): $1" >&2; return 1; }
  end=$EPOCHREALTIME
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ms() { awk -v s="$1" 'BEGIN {printf "%.1f ms", s * 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# Interleaved runs of commands given as shell strings; sets MEDIANS (seconds, in order).
interleave() {
  local -a lists=()
  local i r t
  for ((i = 0; i < $#; i++)); do lists[i]=""; done
  for ((r = 0; r < runs; r++)); do
    i=0
    for c in "$@"; do
      # A plain assignment, so that set -e sees a failed run (an appending one would not).
      t=$(seconds "$c")
      lists[i]+=$t$'\n'
      i=$((i + 1))
    done
  done
  MEDIANS=()
  for ((i = 0; i < $#; i++)); do MEDIANS[i]=$(printf '%s' "${lists[i]}" | median); done
}


# One run of a command (its arguments as given): prints "seconds peak_kib", the wall clock by this
# shell and the peak resident memory by GNU time (%M). A failed run stops the benchmark.
measure() {
  local start end file peak
  file=$(mktemp "${TMPDIR:-/tmp}/bench-time-XXXXXX")
  start=$EPOCHREALTIME
  /usr/bin/time -o "$file" -f "%M" "$@" >/dev/null 2>&1 || { echo "benchmark: failed ($?): $*" >&2; rm -f "$file"; return 1; }
  end=$EPOCHREALTIME
  peak=$(tail -1 "$file")
  rm -f "$file"
  echo "$(echo "$end - $start" | bc -l) $peak"
}
