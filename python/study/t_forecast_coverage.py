#!/usr/bin/env python3
"""Writes the section "Forecast intervals under t innovations" of
docs/estimation.md (replacing it where it stands, the other sections
kept): how often get_forecast's intervals hold the value that follows when
the innovations are Student-t, from the t model's fit and from the normal
model's.

    python3 python/study/t_forecast_coverage.py [--replications 1000] [--seed N] [--workers 4]

Each replication draws T + H periods with t innovations of nu = 4 scaled to
the innovation variance (zantrel.simulate, dist="t"), fits the first T with
dist="t" and with dist="normal" (mean constant, the fit's start search) and
forecasts the H periods after them with the default method: the exact
one-step interval (the t's quantiles, or the normal's) and simulated paths
beyond (t draws, or normal draws). The coverage's Monte Carlo standard
error is sqrt(p (1 - p) / R).
"""
import argparse
import math
import multiprocessing
import pathlib
import sys
import time
import warnings

import numpy as np

import zantrel
from sections import put_section

ROOT = pathlib.Path(__file__).resolve().parents[2]
MARK = "## Forecast intervals under t innovations"
TRUE = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.25)
T, H, NU = 300, 10, 4.0
HORIZONS = (1, 2, 5, 10)
LEVELS = (0.95, 0.99)
PATHS = 2000


def one(seed):
    """{(dist, level): hits at each horizon} of one replication (None for a
    fit that did not converge)."""
    y = zantrel.simulate(T + H, **TRUE, seed=seed, dist="t", nu=NU)
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for dist in ("t", "normal"):
            res = zantrel.GarchStateSpace(y[:T], dist=dist).fit(cov_type="none")
            if not res.converged:
                return None
            fc = res.get_forecast(H, simulations=PATHS, seed=seed)
            for level in LEVELS:
                ci = np.asarray(fc.conf_int(1 - level))
                out[(dist, level)] = (ci[:, 0] <= y[T:]) & (y[T:] <= ci[:, 1])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--replications", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=20270102)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()
    R = args.replications
    began = time.time()
    with multiprocessing.Pool(args.workers) as pool:
        results = [r for r in pool.map(one, [args.seed + 7 * r for r in range(R)], chunksize=4)
                   if r is not None]
    minutes = (time.time() - began) / 60.0
    n = len(results)

    w = [MARK + "\n"]
    w.append(f"`python/study/t_forecast_coverage.py --replications {R} --seed {args.seed}` "
             f"({minutes:.1f} minutes on {args.workers} processes): {R} replications, each "
             f"{T} periods and the {H} after them drawn by `zantrel.simulate` with t "
             f"innovations of nu = {NU:g} (scaled to the innovation variance) at phi "
             f"{TRUE['phi']}, sigma_eta {TRUE['sigma_eta']}, sigma_eps {TRUE['sigma_eps']}, "
             f"beta {TRUE['beta']}, alpha {TRUE['alpha']} (stationary start, mu 0); the "
             f"model fitted to the {T} with `dist='t'` and with `dist='normal'` (mean "
             "constant, the fit's start search), then the share of replications whose "
             "`get_forecast` interval (default method: exact one step ahead, "
             f"{PATHS} simulated paths beyond, t draws under the t fit) holds the value that "
             f"came, by horizon h. {n} of {R} replications had both fits converge and are "
             "used.\n")
    cols = [(level, h) for level in LEVELS for h in HORIZONS]
    w.append("| fit | " + " | ".join(f"{100 * level:.0f} %, h = {h}" for level, h in cols)
             + " |")
    w.append("|---|" + "---|" * len(cols))
    for dist in ("t", "normal"):
        cells = [f"{np.mean([r[(dist, level)][h - 1] for r in results]):.3f}"
                 for level, h in cols]
        w.append(f"| dist='{dist}' | " + " | ".join(cells) + " |")
    errors = ", ".join(f"{math.sqrt(level * (1 - level) / max(n, 1)):.4f} at "
                       f"{100 * level:.0f} %" for level in LEVELS)
    w.append(f"\nMonte Carlo standard error of a coverage at its nominal level: {errors}. "
             "The intervals take the estimates as the truth.\n")
    section = "\n".join(w) + "\n"

    put_section(args.out, MARK, section)
    sys.stdout.write(section)


if __name__ == "__main__":
    main()
