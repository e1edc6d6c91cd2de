#!/bin/bash
# Runs the example job (examples/job.xml with the example worker) once and
# shows what it left behind.
#
#   bash examples/run_example.sh [BUILD_DIR]
#
# With the client simulator built, the job runs under it (heartbeats, status
# messages, the message block); otherwise a slot is laid out by hand and the
# wrapper runs standalone in it.
set -u

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)" || { echo "no build directory ${1:-build}" >&2; exit 2; }
wrapper="$build/bin/nubra_wrapper"
worker="$build/bin/example_worker"
sim="$build/bin/nubra_client_sim"
for f in "$wrapper" "$worker"; do
    [ -x "$f" ] || { echo "missing $f: build first (make run builds it)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/nubra_example_XXXXXX)" || exit 2
job_dir="$work/job"
mkdir -p "$job_dir"
cp "$here/job.xml" "$job_dir/job.xml"
cp "$worker" "$job_dir/example_worker"

if [ -x "$sim" ]; then
    echo "== running the example job under the client simulator in $work"
    "$sim" --dir "$work/run" --wrapper "$wrapper" "$job_dir" -- --nthreads 2
    status=$?
    slot="$work/run/slot"
else
    echo "== running the example job standalone in $work"
    project="$work/project"
    slot="$work/slot"
    mkdir -p "$project" "$slot"
    cp "$job_dir/example_worker" "$project/example_worker"
    cp "$job_dir/job.xml" "$slot/job.xml"
    # A soft-link file: the logical name in the slot names the real file.
    echo "<soft_link>$project/example_worker</soft_link>" > "$slot/example_worker"
    (cd "$slot" && "$wrapper" --nthreads 2)
    status=$?
fi

echo "== wrapper exit status: $status"
for f in wrapper_checkpoint.txt initial_file_list prepare_result.txt compute_result.txt monitor_log.txt; do
    if [ -f "$slot/$f" ]; then
        echo "== $f"
        cat "$slot/$f"
    fi
done
if [ -f "$slot/example_results.zip" ]; then
    echo "== example_results.zip holds"
    unzip -l "$slot/example_results.zip" 2>/dev/null || ls -l "$slot/example_results.zip"
fi
if [ -f "$slot/stderr.txt" ]; then
    echo "== stderr.txt (the wrapper's log)"
    cat "$slot/stderr.txt"
fi
echo "== the slot is kept in $slot"
exit $status
