#!/usr/bin/env bash
# The test command of a fresh machine: installs what is missing, builds the dev preset
# (AddressSanitizer, UndefinedBehaviorSanitizer, -Werror) and runs every test. The
# release preset is built too, so that the benchmarks keep compiling, and the fuzz
# targets are built with clang's libFuzzer and run briefly on their seed corpora (the dev
# build also replays them, through tests/fuzz/driver.cc).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh

# The layer map first: includes and CMake links (seconds), then, once the dev build
# exists, the container modules' symbols.
python3 tools/check_layers.py
tools/check_format.sh
tools/check_doctype.sh

jobs=$(nproc)
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
python3 tools/check_layers.py --build build/dev
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/fuzz -R '^fuzz\.' -j "$jobs" --output-on-failure --timeout 300
cd build/dev
# A skipped test (exit 77, SKIP_RETURN_CODE) is not a pass: the summary at the end says how
# many were skipped and why. The middle of a long output is cut, so its last lines (the
# reasons) stay.
junit="$PWD/Testing/suite.junit.xml"
rc=0
ctest --output-on-failure -j "$jobs" --timeout 900 --output-junit "$junit" \
  --test-output-truncation middle "$@" || rc=$?
python3 ../../tools/skip_summary.py "$junit" || true
exit "$rc"
