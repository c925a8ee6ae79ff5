#!/usr/bin/env bash
# Runs the damaged-store fuzz target for a fixed time, one job per core, and
# prints its figures as the last line.
#   fuzz-run.sh BINARY WORKDIR SECONDS [libFuzzer flags]
# The corpus in WORKDIR/corpus grows from run to run; an input that fails is
# kept as WORKDIR/crash-* (run "BINARY WORKDIR/crash-..." to see it again).
set -euo pipefail
bin=$(realpath "$1") work=$2 seconds=$3
shift 3
mkdir -p "$work/corpus"
cd "$work"
if [ -z "$(ls -A corpus)" ]; then
  ZEL_FUZZ_SEEDS=corpus "$bin" >/dev/null 2>&1 # cases of the corrupted-files harness to start from
fi
jobs=$(nproc)
rm -f fuzz-*.log
status=0
"$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=120 -rss_limit_mb=4096 -max_len=512 \
  -artifact_prefix="$PWD/" -jobs="$jobs" -workers="$jobs" "$@" corpus >fuzz.log 2>&1 || status=$?
sum() { cat fuzz-*.log | sed -n "s/^stat::$1: *//p" | awk '{s += $1} END {print s + 0}'; }
execs=$(sum number_of_executed_units)
rate=$(sum average_exec_per_sec)
cov=$(cat fuzz-*.log | grep -o 'cov: [0-9]*' | cut -d' ' -f2 | sort -n | tail -1)
crashes=$(ls | grep -c -E '^(crash|timeout|oom|leak)-' || true)
if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
  # The report of each failing case, and each kept input in base64, so that a
  # failure seen only in CI can be run again here.
  failed_logs=$(grep -l -E 'damaged store case failed|ERROR: libFuzzer|SUMMARY:' fuzz-*.log || true)
  for log in ${failed_logs:-$(ls fuzz-*.log | head -1)}; do
    echo "==> $log <=="
    grep -A 12 -E 'damaged store case failed|ERROR: libFuzzer|SUMMARY:' "$log" | grep -v -E '^ +#[0-9]+ ' | head -n 40
  done
  for input in $(ls | grep -E '^(crash|timeout|oom|leak)-' || true); do
    echo "$input (base64): $(base64 -w0 "$input")"
  done
  echo "fuzz: FAILED (status $status, $crashes failing inputs in $PWD) after $execs executions"
  exit 1
fi
echo "fuzz: passed: $execs executions in $seconds s on $jobs jobs ($rate/s), coverage ${cov:-?} edges, corpus $(ls corpus | wc -l) inputs"
