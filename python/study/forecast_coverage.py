#!/usr/bin/env python3
"""Writes the section "Coverage of forecast intervals" of docs/estimation.md
(replacing it where it stands, the other sections kept):
how often the 95 % intervals of get_forecast hold the value that follows,
by method, on series with normal and with heavy-tailed noise.

    python3 python/study/forecast_coverage.py [--replications 500] [--seed N]

Each replication draws T + H periods of the model (the first T the sample,
the last H the future), fits the model to the sample and forecasts H steps
with each method: "analytic" (exact only one step ahead when alpha > 0, so
shown there alone), "simulation" (normal draws) and "bootstrap" (draws from
the sample's standardized innovations). The heavy-tailed series have
Student-t noise with 5 degrees of freedom, scaled to unit variance, in the
observation equation; the state's noise is normal in both. The series are
drawn here in numpy, from the model's recursion, independently of the
package. The coverage's Monte Carlo standard error is sqrt(p (1 - p) / R).
"""
import argparse
import math
import pathlib
import sys
import time
import warnings

import numpy as np

import zantrel
from sections import put_section

ROOT = pathlib.Path(__file__).resolve().parents[2]
MARK = "## Coverage of forecast intervals"
TRUE = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.25, mu=0.0)
T, H = 300, 10
HORIZONS = (1, 2, 5, 10)
LEVELS = (0.95, 0.99)
PATHS = 2000
NU = 5


def draw(rng, noise):
    """T + H periods of the model from its stationary start, the
    observation noise normal or Student-t (nu = 5, unit variance)."""
    p = TRUE
    n = T + H
    S = p["sigma_eps"] ** 2
    a = rng.normal(0.0, p["sigma_eta"] / math.sqrt(1 - p["phi"] ** 2))
    h = 1.0
    if noise == "normal":
        z = rng.standard_normal(n)
    else:
        z = rng.standard_t(NU, n) / math.sqrt(NU / (NU - 2.0))
    eta = rng.standard_normal(n) * p["sigma_eta"]
    y = np.empty(n)
    P = p["sigma_eta"] ** 2 / (1 - p["phi"] ** 2)
    a_pred = 0.0
    for t in range(n):
        e = math.sqrt(S * h) * z[t]
        y[t] = p["mu"] + a + e
        # The variance factor follows the filter's innovation (model.h):
        # h' = (1 - beta - alpha) + beta h + alpha v^2 / S, v = y - mu - a_pred.
        F = S * h + P
        v = y[t] - p["mu"] - a_pred
        K = p["phi"] * P / F
        a_pred = p["phi"] * a_pred + K * v
        P = p["phi"] ** 2 * P + p["sigma_eta"] ** 2 - K * K * F
        h = (1 - p["beta"] - p["alpha"]) + p["beta"] * h + p["alpha"] * v * v / S
        a = p["phi"] * a + eta[t]
    return y[:T], y[T:]


def one(seed, noise):
    """Whether each method's intervals at each level hold the future value
    at each horizon: {(method, level): array over HORIZONS (NaN where not
    offered)}, or None when the fit did not converge."""
    rng = np.random.default_rng(seed)
    y, future = draw(rng, noise)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y).fit()
    if not res.converged:
        return None
    out = {}
    idx = np.array(HORIZONS) - 1
    forecasts = {"analytic": res.get_forecast(1, method="analytic")}
    for method in ("simulation", "bootstrap"):
        forecasts[method] = res.get_forecast(H, method=method, simulations=PATHS, seed=seed + 1)
    for method, fc in forecasts.items():
        for level in LEVELS:
            ci = np.asarray(fc.conf_int(1.0 - level))
            hit = np.full(len(HORIZONS), np.nan)
            for i, h in enumerate(HORIZONS):
                if h <= ci.shape[0]:
                    hit[i] = float(ci[h - 1, 0] <= future[h - 1] <= ci[h - 1, 1])
            out[(method, level)] = hit
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--replications", type=int, default=500)
    ap.add_argument("--seed", type=int, default=20261231)
    ap.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()
    R = args.replications
    began = time.time()
    table = {}
    used = {}
    for k, noise in enumerate(("normal", "student-t")):
        hits = {}
        for r in range(R):
            got = one(args.seed + 1000003 * k + 7 * r, noise)
            if got is None:
                continue
            for key, v in got.items():
                hits.setdefault(key, []).append(v)
        used[noise] = len(hits[("simulation", LEVELS[0])])
        table[noise] = {key: np.mean(np.array(v), axis=0) for key, v in hits.items()}
    minutes = (time.time() - began) / 60.0

    w = []
    w.append(MARK + "\n")
    w.append(f"`python/study/forecast_coverage.py --replications {R} --seed {args.seed}` "
             f"({minutes:.1f} minutes on this machine): {R} replications per noise, each "
             f"{T} periods of the model at phi {TRUE['phi']}, sigma_eta {TRUE['sigma_eta']}, "
             f"sigma_eps {TRUE['sigma_eps']}, beta {TRUE['beta']}, alpha {TRUE['alpha']}, "
             f"mu {TRUE['mu']} (stationary start) and the {H} periods after them, drawn in "
             f"numpy; the model fitted to the {T} (mean constant, the fit's start search), "
             "then the share of replications whose interval holds the value that came, by "
             "method and horizon h: `get_forecast(steps, method=...)` with 'analytic' "
             "(Gaussian; exact only one step ahead when alpha > 0, so shown there alone), "
             f"'simulation' ({PATHS} paths, normal draws) and 'bootstrap' ({PATHS} paths, "
             "draws with replacement from the sample's standardized innovations: filtered "
             "historical simulation). Student-t: the observation noise has 5 degrees of "
             "freedom, scaled to unit variance; the state's noise is normal. Fits that did "
             "not converge are left out: "
             + ", ".join(f"{noise} {used[noise]} of {R} used" for noise in used) + ".\n")
    cols = [(level, h) for level in LEVELS for h in HORIZONS]
    w.append("| noise | method | " + " | ".join(f"{100 * level:.0f} %, h = {h}"
                                                 for level, h in cols) + " |")
    w.append("|---|---|" + "---|" * len(cols))
    for noise in table:
        for method in ("analytic", "simulation", "bootstrap"):
            cells = []
            for level, h in cols:
                c = table[noise][(method, level)][HORIZONS.index(h)]
                cells.append("—" if np.isnan(c) else f"{c:.3f}")
            w.append(f"| {noise} | {method} | " + " | ".join(cells) + " |")
    n = min(used.values())
    errors = ", ".join(f"{math.sqrt(level * (1 - level) / n):.4f} at {100 * level:.0f} %"
                       for level in LEVELS)
    w.append(f"\nMonte Carlo standard error of a coverage at its nominal level: {errors} "
             "(twice that either side of the level is chance). No method adds the "
             "estimates' own uncertainty: the intervals take the estimates as the truth, "
             "which may leave them a little short. Student-t noise with 5 degrees of "
             "freedom at unit variance has its 2.5 % and 97.5 % points close to the "
             "normal's (1.99 standard deviations against 1.96), and its 0.5 % and 99.5 % "
             "points well outside them (3.12 against 2.58): the 99 % columns show what "
             "the resampled innovations change.\n")
    section = "\n".join(w) + "\n"

    put_section(args.out, MARK, section)
    sys.stdout.write(section)


if __name__ == "__main__":
    main()
