#!/bin/sh
# Runs one benchmark program in its short mode (see bench/bench_short.h):
# the first instance of each benchmark family (the smallest size, as the
# families list their sizes in rising order), one repetition, one iteration
# unless the code fixes another count. The program's own check of its work
# still runs: it exits non-zero when that fails, and so does this script.
#
#   sh bench/run_short.sh BENCHMARK_PROGRAM
set -u
bin=${1:?usage: run_short.sh BENCHMARK_PROGRAM}
TARQ_BENCH_SHORT=1
export TARQ_BENCH_SHORT
names=$("$bin" --benchmark_list_tests=true) || { echo "run_short: $bin cannot list its benchmarks" >&2; exit 1; }
[ -n "$names" ] || { echo "run_short: $bin lists no benchmark" >&2; exit 1; }
# One anchored, escaped alternative per family (the name before the first "/").
filter=$(printf '%s\n' "$names" | awk -F/ '!seen[$1]++' | sed -e 's/[][\\.^$*+?(){}|]/\\&/g' -e 's/^/^/' -e 's/$/$/' |
         paste -sd'|' -)
exec "$bin" --benchmark_filter="$filter" --benchmark_min_time=0 --benchmark_repetitions=1
