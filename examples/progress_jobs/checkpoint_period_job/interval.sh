#!/bin/sh
# A stand-in for a program with an interval option of its own: it writes its
# state every SECONDS seconds (--every SECONDS), here the volunteer's
# checkpoint period passed in by the job file's $CHECKPOINT_PERIOD.
every=1
[ "$1" = "--every" ] && every=$2
[ "$every" -gt 0 ] 2>/dev/null || every=1
total=6
n=0
[ -f state.txt ] && n=$(cat state.txt)
since=0
while [ "$n" -lt "$total" ]; do
    sleep 1
    n=$((n + 1))
    since=$((since + 1))
    if [ "$since" -ge "$every" ]; then
        echo "$n" > state.tmp && mv state.tmp state.txt
        since=0
    fi
    echo "$((n * 100 / total))% done" >> progress.log
done
echo "finished $total steps, state written every $every s" > result.txt
