#!/bin/sh
# Writes the checker corpus's expected transcripts anew from a build (default build/dev):
# run it after a change to the checker's output is meant, then review `git diff` of
# container-tools/check/transcripts before committing it.
set -e
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/dev}" && pwd)
mkdir -p "$top/container-tools/check/transcripts"
rm -f "$top"/container-tools/check/transcripts/*.out
ORVANE_REGENERATE_TRANSCRIPTS=1 ORVANE_SOURCE_DIR="$top" ORVANE_BUILD_DIR="$build" \
    PYTHONPATH="$top/tests/support" \
    python3 "$top/container-tools/check/checker_e2e_test.py" CheckerTest.test_corpus
ls "$top/container-tools/check/transcripts" | wc -l
