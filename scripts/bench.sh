#!/usr/bin/env bash
# Every benchmark in one run: builds the bench presets (native x86-64 and
# Linux i386), runs the Google Benchmark suite of each, llvm-mca on each
# build's compiled loop, the Python peers, the gradient against the pass,
# the Python package's fits, and writes bench/results/table.md
# and plot.png; the raw figures stay in build/bench-results/. See
# bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
raw=build/bench-results
out=bench/results
mkdir -p "$raw" "$out"

for build in native linux-i386; do
    cmake --preset "bench-$build" >/dev/null
    cmake --build --preset "bench-$build" --target zantrel_bench
done
cmake --build --preset bench-native --target zantrel_core loglik_bench lanes_bench

# Medians of 5 repetitions, interleaved at random so that a slow stretch of
# this shared machine does not land on one benchmark only.
for build in native linux-i386; do
    echo "== Google Benchmark, $build"
    "build/bench-$build/bench/zantrel_bench" \
        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
        --benchmark_out="$raw/$build.json" --benchmark_out_format=json
done

echo "== log-likelihood and gradient against the filter pass (native)"
build/bench-native/bench/loglik_bench --benchmark_min_time=0.1 \
    --benchmark_out="$raw/loglik.json" --benchmark_out_format=json | tee "$raw/loglik.txt"

for build in native linux-i386; do
    /usr/bin/python3 bench/loop_mca.py "build/bench-$build" znver3 "$raw/$build"
done

echo "== four evaluations per pass against one (native)"
build/bench-native/bench/lanes_bench | tee "$raw/lanes.txt"

echo "== peers (alpha = beta = 0)"
cmake --build --preset bench-native --target peers
cp build/bench-native/bench/peers.json "$raw/peers.json"

echo "== the Python package: call overhead and fit times"
bash scripts/python_package.sh
.venv/bin/python bench/fit_bench.py --out "$raw/fit.json" | tee "$raw/fit.txt"
echo "== the Python package: the start search's cost per fit"
.venv/bin/python bench/search_bench.py --out "$out/search.md"
echo "== the Python package: the core's pool of threads, fit_many's engines, the prepared series"
.venv/bin/python bench/pool_bench.py --out "$raw/pool.json" | tee "$raw/pool.txt"
echo "== the Python package: inference against a fit"
.venv/bin/python bench/inference_bench.py --out "$raw/inference.json" | tee "$raw/inference.txt"

/usr/bin/python3 bench/report.py "$raw" "$out"
# The gradient's and the fits' figures as their programs print them, after
# the table report.py writes.
{
    printf '\n## Log-likelihood with its gradient against one filter pass\n\n```\n'
    sed -n '/^Log-likelihood against/,$p' "$raw/loglik.txt"
    printf '```\n\n## Four evaluations per pass against one\n\n```\n'
    cat "$raw/lanes.txt"
    printf '```\n\n## The Python package: call overhead and fit times\n\n```\n'
    cat "$raw/fit.txt"
    printf '```\n\n## The Python package: the pool of threads, fit_many, the prepared series\n\n```\n'
    cat "$raw/pool.txt"
    printf '```\n\n## The Python package: inference against a fit\n\n```\n'
    cat "$raw/inference.txt"
    printf '```\n'
} >> "$out/table.md"
