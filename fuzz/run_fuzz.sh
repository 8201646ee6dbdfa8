#!/bin/sh
# Runs the fuzz target for a bounded time, starting from the seed corpus.
# Any finding (sanitizer report, failed host check, leak, crash, timeout)
# makes libFuzzer exit non-zero and so fails this script; the input that
# caused it is left in WORKDIR/artifacts.
#
#   run_fuzz.sh FUZZER SECONDS SEEDS WORKDIR
set -eu
fuzzer=$1 seconds=$2 seeds=$3 work=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
# New inputs go to WORKDIR/corpus; the seed folder stays as it is.
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
