#!/usr/bin/env bash
# The main job of a fresh machine: builds the release preset and shows the system at work.
# Each step of tools/demo.d runs in turn; a step that fails (a command it shows failed when
# it should not have) is named, the others still run, and the demo then exits with 1.
# Settings: ORVANE_DEMO_DIR, the folder of steps (default tools/demo.d); ORVANE_DEMO_BUILD,
# a build directory that is already built (deps and the release build are then skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
demo_dir="${ORVANE_DEMO_DIR:-tools/demo.d}"
build="${ORVANE_DEMO_BUILD:-}"
# The build's own lines go to a log: on a terminal one line shows how far it is; a failed
# build shows the log's last lines.
build_release() {
  local log=build/release-build.log
  mkdir -p build
  echo "== building the release preset (its output: $log)"
  cmake --preset release >"$log" 2>&1 || { tail -n 40 "$log"; return 1; }
  local st=0
  cmake --build --preset release -j "$(nproc)" 2>&1 | tee -a "$log" | {
    if [ -t 1 ]; then
      while IFS= read -r line; do
        case "$line" in \[*\]*) printf '\r   %s' "${line%%]*}]" ;; esac
      done
      printf '\r\033[K'
    else
      cat >/dev/null
    fi
  }
  st=${PIPESTATUS[0]}
  if [ "$st" -ne 0 ]; then
    echo "== the build failed (status $st); the end of $log:"
    tail -n 40 "$log"
    return 1
  fi
}
if [ -z "$build" ]; then
  tools/deps.sh
  build_release || exit 1
  build=build/release
fi
shown=0
failed=()
start=$SECONDS
if [ -d "$demo_dir" ]; then
  for step in "$demo_dir"/*.sh; do
    [ -e "$step" ] || continue
    name="$(basename "$step" .sh)"
    echo "== $name"
    status=0
    bash "$step" "$build" || status=$?
    if [ "$status" -ne 0 ]; then
      echo "== $name FAILED (exit status $status)"
      failed+=("$name")
    fi
    shown=1
  done
fi
[ $shown = 1 ] || echo "Nothing to show yet: see README.md, 'What the system does not do yet'."
echo "== demo took $((SECONDS - start)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed steps: ${failed[*]}" >&2
  exit 1
fi
