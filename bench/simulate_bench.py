"""zantrel.simulate against a zantrel.filter call of the same length, side
by side in one run; writes bench/results/simulate.md.

    .venv/bin/python bench/simulate_bench.py [--T 1000000] [--repeats 21]
        [--before FILE [--before-label TEXT]] [--out bench/results/simulate.md]

Each round times, in a fresh random order, one zantrel.filter call over a
series of T periods, one zantrel.simulate(T, ...) call (normal draws
included), the normal draws alone and the core's path alone
(_core.simulate_paths over ready draws); the table gives the fastest and
the median of the rounds, each also over the filter call's. The fastest is
the figure to read: the filter call's time also holds its fresh 6 x T
result, whose page faults come and go with the allocator's choices.
--before FILE times another simulate.py (an older one: a function
simulate(T, phi, sigma_eta, sigma_eps, beta, alpha, seed=...)) in the same
rounds, as a peer.
"""
import argparse
import os
import runpy
import time

import numpy as np

import zantrel
from zantrel import _core
from zantrel.files import write_safely

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.2)


def load(path):
    return runpy.run_path(path, run_name="simulate_before")["simulate"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--T", type=int, default=10**6)
    ap.add_argument("--repeats", type=int, default=21)
    ap.add_argument("--before", help="an older simulate.py to time beside it")
    ap.add_argument("--before-label", default="the older simulate.py",
                    help="its name in the table")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "simulate.md"))
    args = ap.parse_args()
    T = args.T
    y = zantrel.simulate(T, **MODEL, seed=1)
    p0 = MODEL["sigma_eta"] ** 2 / (1 - MODEL["phi"] ** 2)
    z = np.random.default_rng(1).standard_normal((1, T))
    # The figures are of one and the same path.
    assert np.array_equal(_core.simulate_paths(z, None, *MODEL.values(), 0.0, p0, 1.0)[0], y)
    calls = {
        "zantrel.filter": lambda: zantrel.filter(y, None, *MODEL.values(), 0.0, p0),
        "zantrel.simulate": lambda: zantrel.simulate(T, **MODEL, seed=1),
        "normal draws alone": lambda: np.random.default_rng(1).standard_normal((1, T)),
        "the core's path alone": lambda: _core.simulate_paths(z, None, *MODEL.values(), 0.0, p0,
                                                              1.0),
    }
    if args.before:
        before = load(args.before)
        calls[args.before_label] = lambda: before(T, **MODEL, seed=1)
    times = {name: [] for name in calls}
    rng = np.random.default_rng(0)
    for _ in range(args.repeats):
        for i in rng.permutation(len(calls)):
            name = list(calls)[i]
            t0 = time.perf_counter()
            calls[name]()
            times[name].append(time.perf_counter() - t0)
    base = np.array(times["zantrel.filter"])
    lines = ["# zantrel.simulate against a filter call", "",
             f"Written by `bench/simulate_bench.py` (T = {T}, {args.repeats} rounds, each call "
             "once per round in a fresh random order; this machine is shared: read the "
             "fastest of each, since interference only ever adds time; the filter call's "
             "medians also move with the page faults of its fresh 48 MB result). The model: "
             + ", ".join(f"{k} = {v}" for k, v in MODEL.items()) + ", the stationary start.", "",
             "| call | median ms | fastest ms | fastest over the fastest filter call | "
             "median over the median filter call |",
             "|---|---:|---:|---:|---:|"]
    for name, ts in times.items():
        ts = np.array(ts)
        lines.append(f"| {name} | {np.median(ts) * 1e3:.2f} | {ts.min() * 1e3:.2f} | "
                     f"**{ts.min() / base.min():.2f}** | {np.median(ts) / np.median(base):.2f} |")
    lines += ["", "zantrel.simulate is the core's forward simulation with the seed's draws "
              "(the same path to the bit as `_core.simulate_paths` over them): the normal "
              "draws are made piece by piece while the core runs the path over each piece "
              "on a thread of its own, so the call costs about the core's path, not the "
              "draws plus the path.", ""]
    text = "\n".join(lines)
    print(text)
    write_safely(args.out, lambda f: f.write(text.encode()))


if __name__ == "__main__":
    main()
