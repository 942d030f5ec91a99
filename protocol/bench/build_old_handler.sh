#!/usr/bin/env bash
# Builds the URL handler's test build (cmdgate-notify-e2e) of an earlier commit, by default the
# last one with the text record of handled links, into FOLDER, for bench_handled's peer:
#   protocol/bench/build_old_handler.sh FOLDER [COMMIT]
# then FOLDER/build/tests/cmdgate-notify-e2e is the handler to pass as --old-handler.
set -euo pipefail
folder="${1:?usage: build_old_handler.sh FOLDER [COMMIT]}"
commit="${2:-a260592}"
cd "$(dirname "$0")/../.."
mkdir -p "$folder/src"
git archive "$commit" | tar -x -C "$folder/src"
cmake -S "$folder/src" -B "$folder/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOK_BUILD_KEYDESK=OFF \
  -DVOK_BUILD_BENCH=OFF >/dev/null
cmake --build "$folder/build" -j "${JOBS:-6}" --target cmdgate-notify-e2e >/dev/null
echo "$folder/build/tests/cmdgate-notify-e2e"
