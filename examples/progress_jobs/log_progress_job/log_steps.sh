#!/bin/sh
# A stand-in for a science program that says how far it is only in its own
# log ("step N of M"), resuming from its own state file after a restart.
total=6
n=0
[ -f state.txt ] && n=$(cat state.txt)
while [ "$n" -lt "$total" ]; do
    sleep 1
    n=$((n + 1))
    echo "$n" > state.tmp && mv state.tmp state.txt
    echo "step $n of $total" >> run.log
done
echo "finished $total steps" > result.txt
