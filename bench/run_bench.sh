#!/usr/bin/env bash
# Runs every benchmark of bench/ from the build directory given and prints
# one table of figures and ratios to the peers measured in the same run.
# The table (with the machine it came from) also replaces the one in
# bench/README.md.
#
#   bench/run_bench.sh BUILD_DIR [--quick]
# --quick: 20 s overhead windows (scaled per minute), 10 control trials, a
# 50 MB corpus and a 256 MiB member; for a fast look, not for the record.
# It ends with the overhead against the floor and its target, so that a
# change to the wrapper's tick shows its cost before it lands.
# NUBRA_BENCH_CPUS: the cores the benchmarks are pinned to (taskset list;
# unset: not pinned); NUBRA_BENCH_OVERHEAD_CPUS: those of figure 1, when
# other (default NUBRA_BENCH_CPUS). NUBRA_BENCH_BEFORE: another build's nubra_wrapper,
# whose overhead windows alternate with ours (before/after rows).
# NUBRA_BENCH_LOAD: words on the host's load during the run, added to the
# machine line (what else ran, where).
set -euo pipefail

build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [--quick]}" && pwd)
quick=${2:-}
bin="$build/bin"
here=$(cd "$(dirname "$0")" && pwd)
logs="$build/bench-logs"
mkdir -p "$logs"
table="$logs/rows.md"
: > "$table"
export NUBRA_BENCH_TABLE="$table"

window=60 trials=20 corpus_mb=200 big_mb=1024 min_time=0.5
if [ "$quick" = "--quick" ]; then
  window=20 trials=10 corpus_mb=50 big_mb=256 min_time=0.2
fi

step() {
  local name=$1
  shift
  echo "bench: $name ..." >&2
  local t0=$SECONDS
  if ! "$@" > "$logs/$name.txt" 2>&1; then
    echo "bench: $name failed; see $logs/$name.txt" >&2
    echo "| - | $name failed (see bench-logs/$name.txt) | - | - | - | - | **no** |" >> "$table"
  fi
  echo "bench: $name done in $((SECONDS - t0)) s" >&2
}

pin=()
[ -n "${NUBRA_BENCH_CPUS:-}" ] && pin=(taskset -c "$NUBRA_BENCH_CPUS")
pin_overhead=("${pin[@]}")
[ -n "${NUBRA_BENCH_OVERHEAD_CPUS:-}" ] && pin_overhead=(taskset -c "$NUBRA_BENCH_OVERHEAD_CPUS")
before=()
[ -n "${NUBRA_BENCH_BEFORE:-}" ] && before=(--before "$NUBRA_BENCH_BEFORE")

# Figure 1 first and alone: no other benchmark of this run shares its windows.
step overhead "${pin_overhead[@]}" "$bin/bench_wrapper" --window "$window" --only overhead "${before[@]}"
gb_flags=(--benchmark_min_time="$min_time" --benchmark_repetitions=5 --benchmark_color=false)
step procinfo "${pin[@]}" "$bin/bench_procinfo" "${gb_flags[@]}"
step regexp "${pin[@]}" "$bin/bench_regexp" "${gb_flags[@]}"
step zip "${pin[@]}" "$bin/bench_zip" --corpus-mb "$corpus_mb" --big-mb "$big_mb" --benchmark_color=false
step listing "${pin[@]}" "$bin/bench_listing"
step wrapper "${pin[@]}" "$bin/bench_wrapper" --trials "$trials" --only others

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
machine="$(date -u '+%Y-%m-%d %H:%M UTC'); $cpu, $(nproc) cores, \
$(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo); Linux $(uname -r); \
load average at the end $(cut -d' ' -f1-3 /proc/loadavg)${NUBRA_BENCH_CPUS:+; pinned to cores $NUBRA_BENCH_CPUS}${NUBRA_BENCH_OVERHEAD_CPUS:+ (figure 1: $NUBRA_BENCH_OVERHEAD_CPUS)}${NUBRA_BENCH_LOAD:+; $NUBRA_BENCH_LOAD}"
[ "$quick" = "--quick" ] && machine="$machine; QUICK RUN (shorter windows, smaller corpus)"

out="$logs/table.md"
{
  echo "Machine: $machine"
  echo
  echo "| # | figure | ours | peer (same run) | ratio | target | met |"
  echo "|---|---|---|---|---|---|---|"
  sort -s -t'|' -k2,2n "$table"
} > "$out"
cat "$out"

# Keep the latest table in bench/README.md, between its markers.
readme="$here/README.md"
if [ -f "$readme" ] && grep -q '^<!-- table -->$' "$readme"; then
  awk -v f="$out" '
    /^<!-- table -->$/ { print; while ((getline l < f) > 0) print l; skip = 1; next }
    /^<!-- \/table -->$/ { skip = 0 }
    !skip { print }' "$readme" > "$readme.new" && mv "$readme.new" "$readme"
fi

# The guard: the overhead of each window against its floor, and the target.
echo >&2
grep '^overhead: ' "$logs/overhead.txt" >&2 || echo "overhead: no figure (see $logs/overhead.txt)" >&2
