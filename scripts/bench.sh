#!/usr/bin/env bash
# Runs ZelStore side by side with the libraries a user would pick instead, on
# the same work, and writes bench/results/latest.{md,csv,png}.
#
#   scripts/bench.sh [--quick]   1,000,000 keys, 1 to 8 processes (at most the
#                                cores), 3 runs per figure; a few minutes
#   scripts/bench.sh --full      also 10,000,000 keys, 1 to all cores, 5 runs
#   scripts/bench.sh --smoke     ZelStore only, tiny sizes, no servers: checks
#                                that the benchmarks still run (seconds)
#   --build DIR                  use this configured build directory (for
#                                example build/default) instead of build/bench
#
# The peers are installed from Debian's packages by scripts/bench-deps.sh
# (skipped with --no-deps); a peer that is missing is left out of the tables.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=quick deps=1 build=""
while [ $# -gt 0 ]; do
  arg=$1; shift
  case "$arg" in
    --build) build=${1:?--build needs a directory}; shift ;;
    --quick) mode=quick ;;
    --full) mode=full ;;
    --smoke) mode=smoke deps=0 ;;
    --no-deps) deps=0 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

scripts/setup.sh # what the build itself needs (the tools use CLI11)
[ "$deps" = 1 ] && scripts/bench-deps.sh
if [ -z "$build" ]; then
  build=build/bench
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_EXAMPLES=OFF >/dev/null
fi
targets=(zel_bench_kv zel_bench_ycsb zel_bench_queue zel_bench_log zel_bench_report zel_bench_insn)
[ "$mode" != smoke ] && grep -q '^benchmark_DIR:PATH=/' "$build/CMakeCache.txt" && targets+=(zel_core_bench)
# The per-host store in front of Redis, where the build found hiredis.
grep -q '^ZEL_HIREDIS_LIB:FILEPATH=/' "$build/CMakeCache.txt" && targets+=(zel_bench_front)
# The Python module, where the build found pybind11.
py_exe=""
if grep -q '^ZEL_PYTHON_MODULE:INTERNAL=ON' "$build/CMakeCache.txt"; then
  targets+=(zelstore)
  py_exe=$(sed -n 's/^ZEL_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt")
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
bin="$build/bench"

results=bench/results
mkdir -p "$results"
tmp=$(mktemp -d -p /dev/shm zelbench.XXXXXX)
tag=$(basename "$tmp")
cleanup() { rm -rf "$tmp" /dev/shm/"$tag"-* /dev/mqueue/"$tag"-* 2>/dev/null || true; }
trap cleanup EXIT

cores=$(nproc)
# 1, 2, 4, ... below the limit, then the limit itself.
procs_upto() { local p=1 out=""; while [ "$p" -lt "$1" ]; do out+="$p,"; p=$((p * 2)); done; echo "${out}$1"; }
few=$(( cores < 4 ? cores : 4 ))
# The YCSB-style workloads run with 1, 4 and 8 processes, at most the cores.
ycsb_procs=$(for p in 1 4 8; do echo $(( p < cores ? p : cores )); done | sort -un | paste -sd,)
case "$mode" in
  quick) kv_runs=("--keys 1000000 --reps 3 --sample 100000 --procs $(procs_upto $(( cores < 8 ? cores : 8 )))")
         queue_args="--reps 5 --seconds 0.3"; log_args="--reps 3 --lines 200000 --procs $few"
         py_args="--keys 200000 --reps 3 --procs 1,$few"
         insn_keys=1000000 only="" front_args="--keys 100000 --requests 1000000 --reps 3"
         ycsb_args="--records 1000000 --ops 300000 --reps 3 --procs $ycsb_procs" ;;
  full)  kv_runs=("--keys 1000000 --reps 5 --sample 100000 --procs $(procs_upto "$cores")"
                  "--keys 10000000 --reps 3 --sample 100000 --procs $(procs_upto "$cores")")
         queue_args="--reps 5 --seconds 1"; log_args="--reps 5 --lines 1000000 --procs $few"
         [ "$cores" -gt "$few" ] && log_args+=",$cores"
         py_args="--keys 1000000 --reps 5 --procs 1,$few"
         insn_keys=1000000 only="" front_args="--keys 1000000 --requests 5000000 --reps 5"
         ycsb_args="--records 1000000 --ops 1000000 --reps 5 --procs $ycsb_procs" ;;
  smoke) kv_runs=("--keys 20000 --reps 1 --procs 1,2")
         queue_args="--reps 1 --seconds 0.05"; log_args="--reps 1 --lines 2000 --procs 2"
         py_args="--keys 2000 --reps 1 --procs 1,2"
         insn_keys=20000 only="--systems zelstore" front_args=""
         ycsb_args="--records 5000 --ops 10000 --counter-keys 500 --reps 1 --procs 1,2 --sizes 100" ;;
esac

csv="$results/latest.csv"
echo "workload,system,variant,procs,keys,metric,value,unit" > "$csv.part"
start=$SECONDS
for run in "${kv_runs[@]}"; do
  # shellcheck disable=SC2086
  "$bin/zel_bench_kv" --dir "$tmp" $run $only >> "$csv.part"
done
# Cycles and instructions per operation, in runs of their own: counters that
# are switched on slow some loops down, so the timed runs go without them.
# shellcheck disable=SC2086
"$bin/zel_bench_kv" --dir "$tmp" --reps 1 --counters ${kv_runs[0]} $only >> "$csv.part"
# The YCSB core workloads (A, B, C, D, F and counters) at 100- and 1,000-byte values.
# shellcheck disable=SC2086
"$bin/zel_bench_ycsb" --dir "$tmp" $ycsb_args $only >> "$csv.part"
# shellcheck disable=SC2086
"$bin/zel_bench_queue" --dir "$tmp" $queue_args $only >> "$csv.part"
# shellcheck disable=SC2086
"$bin/zel_bench_log" --dir "$tmp" $log_args $only >> "$csv.part"

# A local hit against a Redis round trip, and zipfian hit ratios (needs a
# redis-server: not in smoke mode).
if [ -n "$front_args" ] && [ -x "$bin/zel_bench_front" ]; then
  # shellcheck disable=SC2086
  "$bin/zel_bench_front" --dir "$tmp" $front_args >> "$csv.part"
fi

# Python gets and puts: the module beside python3-lmdb (left out when missing).
if [ -n "$py_exe" ]; then
  # shellcheck disable=SC2086
  "$py_exe" bench/python/kv.py --dir "$tmp" --module-dir "$build/python" $py_args $only >> "$csv.part"
else
  echo "bench: py: the Python module is not built: no Python figures" >&2
fi

# Instructions per operation: callgrind counts each kind of operation apart.
if command -v valgrind >/dev/null; then
  echo "bench: insn: callgrind, $insn_keys keys" >&2
  ops=$(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$tmp/cg.out" \
          "$bin/zel_bench_insn" --dir "$tmp" --keys "$insn_keys" --ops $(( insn_keys / 10 )) 2>"$tmp/cg.log" |
        awk '/^ops /{print $2}')
  for f in "$tmp"/cg.out.*; do
    awk -v ops="$ops" -v keys="$insn_keys" '
      /^desc: Trigger: Client Request: / { kind = $NF }
      /^(summary|totals):/ { total = $2 }
      END { if (kind != "" && ops > 0) printf "insn,zelstore,callgrind,1,%s,%s_insn,%.0f,instructions/op\n", keys, kind, total / ops }
    ' "$f"
  done >> "$csv.part"
else
  echo "bench: valgrind not found: no instruction counts" >&2
fi

# Time per operation of the single-thread micro-benchmarks.
if [ -x "$bin/zel_core_bench" ] && [ "$mode" != smoke ]; then
  echo "bench: micro: zel_core_bench" >&2
  "$bin/zel_core_bench" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ { gsub(/"/, "", $1); sub(/\/iterations:[0-9]+/, "", $1); sub(/^BM_/, "", $1);
                       printf "micro,zelstore,%s,1,1000000,time_per_op,%s,%s\n", $1, $3, $5 }' >> "$csv.part"
fi
mv "$csv.part" "$csv"

md="$results/latest.md"
{
  echo "## Benchmark run: $mode mode, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "Machine: $cores cores ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)), $(uname -sr)," \
       "$(free -g | awk '/^Mem:/{print $2}') GiB memory. Each figure is the median of several runs; took $(( SECONDS - start )) s."
  "$bin/zel_bench_report" --csv "$csv" --cores "$cores" --plot-dir "$results"
} > "$md"
if command -v gnuplot >/dev/null; then
  gnuplot "$results/plot.gp" && echo "bench: plot in $results/latest.png" >&2
else
  echo "bench: gnuplot not found: no plot" >&2
fi
stamp=$(date -u +%Y%m%d-%H%M%S)
cp "$csv" "$results/$stamp-$mode.csv"
echo "bench: tables in $md, figures in $csv" >&2
