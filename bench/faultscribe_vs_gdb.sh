#!/usr/bin/env bash
# Fault-to-reply and fault-to-report time of faultscribe for crashers with 1, 50 and 500
# threads, beside `gdb -batch -p PID -ex 'thread apply all bt'` and `eu-stack -p PID` (when
# installed) on the same process state (the same crasher, held before its crash).
# Aim: the report written in at most 1x gdb's time at 50 threads.
# Usage: bench/faultscribe_vs_gdb.sh [build-dir]   (default build/release)
set -uo pipefail
build=${1:-build/release}
fs="$build/reporting/crash/faultscribe"
sup="$build/platform/exception/exception_supervisor"
crasher="$build/tests/crash/crasher"
now_us() { date +%s%6N; }
printf "%-8s %14s %15s %12s %12s %10s\n" threads fault-to-reply fault-to-report gdb eu-stack report/gdb
for n in 1 50 500; do
  root=$(mktemp -d)
  export ORVANE_ROOT="$root" ORVANE_TIME_SCALE=1000
  # Peers on the live process state.
  CRASH_GO_FILE="$root/never" "$crasher" threads "$n" > "$root/live.out" &
  live=$!
  for _ in $(seq 500); do grep -q ready "$root/live.out" 2>/dev/null && break; sleep 0.01; done
  t0=$(now_us); gdb -batch -nx -p "$live" -ex 'thread apply all bt' >/dev/null 2>&1; t1=$(now_us)
  gdb_us=$((t1 - t0))
  eu="-"
  if command -v eu-stack >/dev/null; then
    t0=$(now_us); eu-stack -p "$live" >/dev/null 2>&1; t1=$(now_us); eu=$((t1 - t0))
  fi
  kill -9 "$live"; wait "$live" 2>/dev/null
  # The crash.
  "$fs" -r /reports & fsp=$!
  for _ in $(seq 500); do [ -S "$root/var/run/services/com.tavix.faultscribe" ] && break; sleep 0.01; done
  CRASH_GO_FILE="$root/go" "$sup" --timing "$crasher" threads "$n" > "$root/out" 2> "$root/err" &
  sp=$!
  for _ in $(seq 500); do grep -q ready "$root/out" 2>/dev/null && break; sleep 0.01; done
  t0=$(now_us); touch "$root/go"
  while ! ls "$root"/reports/*.ips >/dev/null 2>&1; do sleep 0.001; done
  # A report is complete once its last section is there.
  while ! tail -c 8 "$root"/reports/*.ips 2>/dev/null | grep -q EOF; do sleep 0.001; done
  t1=$(now_us)
  wait "$sp" 2>/dev/null; wait "$fsp"
  reply=$(awk '/fault-to-reply/ {print $2}' "$root/err")
  report_us=$((t1 - t0))
  ratio=$(awk -v a="$report_us" -v b="$gdb_us" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf "%-8s %12sus %13sus %10sus %10sus %10s\n" "$n" "${reply:--}" "$report_us" "$gdb_us" "$eu" "$ratio"
  rm -rf "$root"
done
