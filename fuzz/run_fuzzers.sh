#!/usr/bin/env bash
# Runs every fuzz target for a while on a copy of its seed corpus and fails
# when one of them finds a crash, a leak, a timeout or a sanitizer report.
#   run_fuzzers.sh BUILD_FUZZ_DIR SECONDS [TARGET...]
# The seeds stay untouched: new inputs go into a temporary corpus; a
# finding is kept in the temporary directory, which is named in the output.
set -uo pipefail

bin_dir=${1:?usage: run_fuzzers.sh BUILD_FUZZ_DIR SECONDS [TARGET...]}
seconds=${2:?usage: run_fuzzers.sh BUILD_FUZZ_DIR SECONDS [TARGET...]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(xml_parser_fuzz job_file_fuzz init_data_fuzz regexp_fuzz soft_link_fuzz
           command_line_fuzz messages_fuzz unzip_fuzz)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nubra_fuzz_run_XXXXXX")
failed=()
pids=()
for t in "${targets[@]}"; do
  if [ ! -x "$bin_dir/$t" ]; then
    echo "fuzz: $t not built in $bin_dir" >&2
    failed+=("$t")
    continue
  fi
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  if [ -d "$here/seeds/$t" ]; then cp "$here/seeds/$t/"* "$work/$t/corpus/" 2>/dev/null || true; fi
  # Each target in its own scratch TMPDIR, all at once; stdin is empty.
  mkdir -p "$work/$t/tmp"
  TMPDIR="$work/$t/tmp" \
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$bin_dir/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" \
      "$work/$t/corpus" </dev/null >"$work/$t/log.txt" 2>&1 &
  pids+=($!)
done

i=0
for t in "${targets[@]}"; do
  [ -x "$bin_dir/$t" ] || continue
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$work/$t/log.txt" | awk '{print $2}')
    echo "fuzz: $t clean, ${runs:-?} executions in ${seconds}s"
  else
    echo "fuzz: $t FAILED; log and reproducer in $work/$t" >&2
    tail -40 "$work/$t/log.txt" >&2
    failed+=("$t")
  fi
  i=$((i + 1))
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
rm -rf "$work"
