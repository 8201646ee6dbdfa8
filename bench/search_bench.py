#!/usr/bin/env python3
"""What the start search costs per fit; prints the figures and, with --out,
writes them as a markdown table.

    .venv/bin/python bench/search_bench.py [--out bench/results/search.md]

For simulated series of T = 250 and T = 1000 and for real quarterly and
monthly series (statsmodels' macrodata GDP growth and T-bill changes, El
Nino): the median time of one fit with the search (the default) and without
(search=False, the default start alone), their ratio, the evaluations each
made, and fit_many's series per second both ways. Then the default fit
against a fit from a given start (bench/estimator_bench.py's series and
start: no mean, T = 250 and 1000). Medians over repeats, the load average
beside them: this machine may be shared, so read the medians.
"""
import argparse
import os
import statistics
import time
import warnings

import numpy as np

import zantrel
from zantrel import GarchStateSpace, fit_many

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
# bench/estimator_bench.py's truth and given start
ESTIMATOR_TRUE = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.2)
GIVEN = dict(phi=0.5, sigma_eta=1.0, sigma_eps=1.0, beta=0.5, alpha=0.2)


def median_time(call, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def series():
    import statsmodels.api as sm
    md = sm.datasets.macrodata.load_pandas().data
    el = sm.datasets.elnino.load_pandas().data.iloc[:, 1:].to_numpy(float).ravel()
    return [("simulated T = 250", zantrel.simulate(250, **TRUE, seed=1)),
            ("simulated T = 1000", zantrel.simulate(1000, **TRUE, seed=2)),
            ("GDP growth (T = 202)", 100 * np.diff(np.log(md["realgdp"].to_numpy(float)))),
            ("T-bill changes (T = 202)", np.diff(md["tbilrate"].to_numpy(float))),
            ("El Nino (T = 732)", el)]


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    parser.add_argument("--repeats", type=int, default=21)
    args = parser.parse_args(argv)
    warnings.simplefilter("ignore")
    load_before = os.getloadavg()[0]
    rows = ["| series | with search (ms) | without (ms) | ratio | evaluations with / without "
            "| llf with / without | distinct maxima |", "|---|---:|---:|---:|---:|---:|---:|"]
    for name, y in series():
        model = GarchStateSpace(y)
        t1, r1 = median_time(lambda: model.fit(), args.repeats)
        t0, r0 = median_time(lambda: model.fit(search=False), args.repeats)
        rows.append(f"| {name} | {1e3 * t1:.2f} | {1e3 * t0:.2f} | {t1 / t0:.2f} | "
                    f"{r1.mle_retvals['fcalls']} / {r0.mle_retvals['fcalls']} | "
                    f"{r1.llf:.3f} / {r0.llf:.3f} | {len(r1.optima)} |")
    panel = [zantrel.simulate(250, **TRUE, seed=100 + i) for i in range(500)]
    per_s = []
    for search in (True, False):
        t, _ = median_time(lambda: fit_many(panel, scheduler="sync", search=search), 3)
        per_s.append(len(panel) / t)
    rows += ["", f"fit_many in one process (scheduler='sync'), 500 series of T = 250: "
             f"{per_s[0]:.0f} series/s with the search, {per_s[1]:.0f} without.", "",
             "| series (no mean) | default fit (ms) | from the given start (ms) | ratio "
             "| evaluations | llf default / given |", "|---|---:|---:|---:|---:|---:|"]
    for T in (250, 1000):
        model = GarchStateSpace(zantrel.simulate(T, **ESTIMATOR_TRUE, seed=3), mean="zero")
        t1, r1 = median_time(lambda: model.fit(), 10 * args.repeats)
        t0, r0 = median_time(lambda: model.fit(start_params=GIVEN), 10 * args.repeats)
        rows.append(f"| simulated T = {T} | {1e3 * t1:.3f} | {1e3 * t0:.3f} | {t1 / t0:.2f} | "
                    f"{r1.mle_retvals['fcalls']} / {r0.mle_retvals['fcalls']} | "
                    f"{r1.llf:.3f} / {r0.llf:.3f} |")
    rows += ["", f"Load average (1 min) {load_before:.1f} before, {os.getloadavg()[0]:.1f} after "
             f"({os.cpu_count()} processors)."]
    text = "\n".join(rows)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write("# The start search's cost per fit\n\n" + text + "\n")


if __name__ == "__main__":
    main()
