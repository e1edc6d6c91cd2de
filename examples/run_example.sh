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
packer="$build/bin/example_zip"
sim="$build/bin/nubra_client_sim"
for f in "$wrapper" "$worker" "$packer"; do
    [ -x "$f" ] || { echo "missing $f: build first (make run builds it)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/nubra_example_XXXXXX)" || exit 2
job_dir="$work/job"
mkdir -p "$job_dir"
cp "$here/job.xml" "$job_dir/job.xml"
cp "$worker" "$job_dir/example_worker"
# The input archive: one settings file that the first task reads.
echo "greeting=hello from the input archive" > "$work/settings.txt"
(cd "$work" && "$packer" "$job_dir/example_input.zip" settings.txt) || exit 2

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
    cp "$job_dir/example_worker" "$job_dir/example_input.zip" "$project/"
    cp "$job_dir/job.xml" "$slot/job.xml"
    # Soft-link files: the logical name in the slot names the real file.
    for f in example_worker example_input.zip; do
        echo "<soft_link>$project/$f</soft_link>" > "$slot/$f"
    done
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
