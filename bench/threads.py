"""Threads calling the Python package's passes at once: the speed-up over one
thread, now that each pass runs without the GIL.

    .venv/bin/python bench/threads.py [--T 2000000] [--threads 1,2,4,8] [--calls 4]

Each row: k threads each run `calls` passes of T periods on the same inputs;
the figure is the calls per second over all threads, and the speed-up that
over one thread's. Before anything is timed, every threaded result is
checked against the serial one, bit for bit. Median of --repeats rounds.
The machine is shared: read the ratios, not the absolute times.
"""
import argparse
import os
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy.signal import lfilter

import zantrel
from zantrel import _core

MODEL = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.2, beta=0.6, alpha=0.2, a0=0.0, p0=1.0)


def inputs(T):
    """An AR(1) level with noise, multipliers, and the same y with 10 % NaN."""
    rng = np.random.default_rng(2026)
    level = lfilter([1.0], [1.0, -0.95], rng.standard_normal(T) * 0.5)
    y = level + rng.standard_normal(T)
    x = rng.uniform(0.25, 3.0, T)
    gaps = y.copy()
    gaps[rng.random(T) < 0.1] = np.nan
    return y, x, gaps


def passes(y, x, gaps):
    """The passes timed; the model's only where the package has them (an
    older build, for a before-and-after, has filter and loglik alone)."""
    params = list(MODEL.values()) + [0.3]
    table = {
        "filter": lambda: zantrel.filter(y, x, **MODEL),
        "loglik, gradient": lambda: zantrel.loglik(y, x, **MODEL, gradient=True),
        "model_loglik, gradient, 10 % missing": lambda: _core.model_loglik(
            gaps, x, params, gradient=True),
        "model_filter, 10 % missing": lambda: _core.model_filter(gaps, x, params),
    }
    return {k: f for k, f in table.items()
            if not k.startswith("model") or hasattr(_core, "model_loglik")}


def flat(result):
    parts = result if isinstance(result, tuple) else (result,)
    return np.concatenate([np.ravel(np.asarray(p, dtype=float)) for p in parts]).view(np.uint64)


def rate(fn, threads, calls):
    """Calls per second with `threads` threads each making `calls` calls."""
    with ThreadPoolExecutor(threads) as pool:
        start = time.perf_counter()
        futures = [pool.submit(fn) for _ in range(threads * calls)]
        for f in futures:
            f.result()
        return threads * calls / (time.perf_counter() - start)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--T", type=int, default=2_000_000)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--calls", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    counts = [int(k) for k in args.threads.split(",")]

    y, x, gaps = inputs(args.T)
    table = passes(y, x, gaps)
    for name, fn in table.items():
        want = flat(fn())
        with ThreadPoolExecutor(max(counts)) as pool:
            for f in [pool.submit(fn) for _ in range(max(counts))]:
                assert np.array_equal(flat(f.result()), want), name

    print(f"Threads at T = {args.T:,}: calls per second over all threads, and the speed-up "
          f"over one thread ({os.cpu_count()} processors, shared; median of {args.repeats})\n")
    print("| pass | " + " | ".join(f"{k} thread{'s' if k > 1 else ''}" for k in counts) + " |")
    print("|---|" + "---:|" * len(counts))
    for name, fn in table.items():
        rates = [statistics.median(rate(fn, k, args.calls) for _ in range(args.repeats))
                 for k in counts]
        cells = [f"{r:.1f}/s (**{r / rates[0]:.2f}x**)" for r in rates]
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
