#!/bin/sh
# Runs the planted-overflow fuzzer (argument 1) on the one input that overflows; passes only when
# UBSan reported it and the run failed because of it.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '\377\377\377\177' > "$dir/overflow"
"$1" "$dir/overflow" > "$dir/log" 2>&1
rc=$?
cat "$dir/log"
if ! grep -q 'runtime error: signed integer overflow' "$dir/log"; then
    echo "no UBSan report of the planted overflow" >&2
    exit 1
fi
if [ "$rc" -eq 0 ]; then
    echo "UBSan reported the overflow but the fuzzer exited with status 0" >&2
    exit 1
fi
echo "the fuzzer stopped at the report (status $rc)"
