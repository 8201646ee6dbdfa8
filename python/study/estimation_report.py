#!/usr/bin/env python3
"""Writes docs/estimation.md: how the estimator behaves, from seeded runs.

    .venv/bin/python python/study/estimation_report.py [--series 1000] [--jobs 5]

1. Without GARCH effects (alpha = beta = 0, stationary start) the model is
   an AR(1) state plus noise; the fit is compared with statsmodels'
   UnobservedComponents(y, "irregular", autoregressive=1).
2. Parameter recovery: many series simulated with GARCH effects, each fitted
   with both covariance types; bias, RMSE and coverage of 95 % intervals.
3. The worked fit of examples/garch_series.csv against its true values, and
   its diagnostics plot (docs/garch_series_diagnostics.png).
Everything is seeded: the same command gives the same figures, timings apart.
"""
import os

# One thread per worker process: the pool is the parallelism.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import multiprocessing
import pathlib
import sys
import time
import warnings

import numpy as np

import zantrel
from zantrel import PARAM_NAMES, GarchStateSpace

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = 20261222
TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
T = 2000
EXAMPLE_TRUE = dict(phi=0.95, sigma_eta=0.3, sigma_eps=1.0, beta=0.6, alpha=0.3)


def no_garch_case(seed):
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    y = zantrel.simulate(1000, 0.8, 0.6, 1.0, 0.0, 0.0, seed=seed)
    ours = GarchStateSpace(y, mean="zero").fit(fixed={"alpha": 0, "beta": 0})
    uc = UnobservedComponents(y, "irregular", autoregressive=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        default = uc.fit(disp=False)
        polished = uc.fit(default.params, disp=False, method="bfgs", gtol=1e-9, maxiter=1000)
    mapped = np.array([ours.params["sigma_eps"] ** 2, ours.params["sigma_eta"] ** 2,
                       ours.params["phi"]])
    rows = []
    for fit in (default, polished):
        rel = np.max(np.abs(mapped / np.asarray(fit.params) - 1.0))
        rows.append((ours.llf - fit.llf, rel))
    return seed, ours.converged, rows


def recovery_case(seed):
    y = zantrel.simulate(T, **TRUE, seed=seed)
    model = GarchStateSpace(y, mean="zero")
    start = time.perf_counter()
    robust = model.fit(cov_type="robust")
    elapsed = time.perf_counter() - start
    classic = model.fit(cov_type="classic")
    est = [robust.params[n] for n in PARAM_NAMES]
    return (seed, robust.converged and classic.converged, est,
            [robust.bse[n] for n in PARAM_NAMES], [classic.bse[n] for n in PARAM_NAMES], elapsed)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--series", type=int, default=1000)
    ap.add_argument("--jobs", type=int, default=5)
    ap.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()

    seeds = np.random.SeedSequence(SEED).generate_state(args.series + 10)
    with multiprocessing.Pool(args.jobs) as pool:
        t0 = time.perf_counter()
        no_garch = pool.map(no_garch_case, [int(s) for s in seeds[:10]])
        recovery = pool.map(recovery_case, [int(s) for s in seeds[10:]], chunksize=8)
        wall = time.perf_counter() - t0

    ok = [r for r in recovery if r[1]]
    est = np.array([r[2] for r in ok])
    se = {"robust": np.array([r[3] for r in ok]), "classic": np.array([r[4] for r in ok])}
    truth = np.array([TRUE[n] for n in PARAM_NAMES])
    fit_times = np.array([r[5] for r in recovery])

    out = []
    w = out.append
    w("# Estimation: agreement, parameter recovery, a worked fit\n")
    w("Made by `.venv/bin/python python/study/estimation_report.py` "
      f"(seed {SEED}, {args.series} series, {args.jobs} processes; {wall:.0f} s wall). "
      "Every number below comes from that run.\n")

    w("## 1. No GARCH effects: the same maximum as statsmodels\n")
    w("With `fixed={\"alpha\": 0, \"beta\": 0}` and `init=\"stationary\"` the model is an AR(1) "
      "state plus white noise, which statsmodels estimates as "
      "`UnobservedComponents(y, \"irregular\", autoregressive=1)` "
      "(sigma2.irregular = sigma_eps^2, sigma2.ar = sigma_eta^2, ar.L1 = phi). "
      "Ten series of T = 1000 from phi 0.8, sigma_eta 0.6, sigma_eps 1. "
      "\"default\" is statsmodels' `fit()` as it comes; \"polished\" restarts its BFGS from "
      "there with gtol 1e-9. Differences are ours minus statsmodels'.\n")
    w("| seed | converged | llf diff (default) | max rel. param diff (default) "
      "| llf diff (polished) | max rel. param diff (polished) |")
    w("|---|---|---|---|---|---|")
    for seed, conv, ((d1, r1), (d2, r2)) in no_garch:
        w(f"| {seed} | {'yes' if conv else 'no'} | {d1:.2e} | {r1:.2e} | {d2:.2e} | {r2:.2e} |")
    worst = max(abs(r[2][1][0]) for r in no_garch), max(r[2][1][1] for r in no_garch)
    lowest = min(r[2][0][0] for r in no_garch)
    loosest = max(r[2][0][1] for r in no_garch)
    w(f"\nAgainst the polished fit: |llf diff| <= {worst[0]:.1e}, parameters within "
      f"{worst[1]:.1e} relative. Against the default fit the smallest llf difference is "
      f"{lowest:+.1e} and the parameters differ by up to {loosest:.1e} relative.\n")

    w("## 2. Parameter recovery\n")
    w(f"{args.series} series of T = {T} simulated from "
      + ", ".join(f"{k} {v}" for k, v in TRUE.items())
      + " (stationary start), each fitted with the exact gradient "
      "(L-BFGS-B on the transformed parameters) from the default moment-based start. "
      f"Converged: {len(ok)} of {len(recovery)} (only these enter the table). "
      f"Median fit time {np.median(fit_times) * 1e3:.1f} ms per series (one process, "
      "robust covariance included).\n")
    bias = est.mean(axis=0) - truth
    rmse = np.sqrt(((est - truth) ** 2).mean(axis=0))
    sd = est.std(axis=0, ddof=1)
    w("| parameter | true | mean estimate | bias | RMSE | sd of estimates "
      "| mean s.e. robust | mean s.e. classic | coverage robust | coverage classic |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    cover = {}
    for k, n in enumerate(PARAM_NAMES):
        for kind in ("robust", "classic"):
            s = se[kind][:, k]
            cover[kind, n] = float(np.mean(np.abs(est[:, k] - truth[k]) <= 1.959964 * s))
        w(f"| {n} | {truth[k]} | {est[:, k].mean():.4f} | {bias[k]:+.4f} | {rmse[k]:.4f} | "
          f"{sd[k]:.4f} | {se['robust'][:, k].mean():.4f} | {se['classic'][:, k].mean():.4f} | "
          f"{cover['robust', n]:.3f} | {cover['classic', n]:.3f} |")
    mc = np.sqrt(0.95 * 0.05 / len(ok))
    misses = [f"{n} ({kind} {c:.3f})" for (kind, n), c in cover.items() if not 0.90 <= c <= 0.98]
    w(f"\nA coverage share from {len(ok)} series has a Monte Carlo standard error of about "
      f"{mc:.3f} around 0.95.")
    if misses:
        w("Outside 0.90-0.98: " + ", ".join(misses) + ". See the note below.\n")
    else:
        w("Every coverage share lies between 0.90 and 0.98, for both covariance types.\n")
    w("Coverage is the share of the intervals estimate +- 1.96 s.e. that hold the true value. "
      "\"robust\" is the sandwich H^-1 (sum_t s_t s_t') H^-1 from the per-period scores s_t, "
      "\"classic\" the inverse of the negative Hessian H (central differences of the exact "
      "gradient). Under the true model both estimate the same matrix, so they agree here; the "
      "robust form is the one that stays valid when the normal density is wrong.\n")

    w("## 3. The worked fit of examples/garch_series.csv\n")
    data = np.loadtxt(ROOT / "examples" / "garch_series.csv", delimiter=",", skiprows=1)
    y, x = data[:, 0], data[:, 1]
    fits = {"stationary": GarchStateSpace(y, x, mean="zero").fit(),
            "known (a0 0, p0 1)": GarchStateSpace(y, x, mean="zero", init="known", a0=0.0,
                                                  p0=1.0).fit()}
    w("300 periods simulated from phi 0.95, sigma_eta 0.3, sigma_eps 1, beta 0.6, alpha 0.3 "
      "(a0 0, p0 1; `examples/make_garch_series.py`). Estimates with robust standard errors:\n")
    w("| parameter | true | " + " | ".join(f"init {k}" for k in fits) + " |")
    w("|---|---|" + "---|" * len(fits))
    for n in PARAM_NAMES:
        cells = []
        for r in fits.values():
            z = (r.params[n] - EXAMPLE_TRUE[n]) / r.bse[n]
            cells.append(f"{r.params[n]:.4f} ({r.bse[n]:.4f}; {z:+.2f} s.e. from true)")
        w(f"| {n} | {EXAMPLE_TRUE[n]} | " + " | ".join(cells) + " |")
    w("| log-likelihood | | " + " | ".join(f"{r.llf:.3f}" for r in fits.values()) + " |")
    w("")
    stat = fits["stationary"]
    w("`.venv/bin/python -m zantrel fit examples/garch_series.csv --x-col x --mean zero` "
      "prints:\n")
    w("```\n" + stat.summary() + "\n```\n")
    png = ROOT / "docs" / "garch_series_diagnostics.png"
    stat.plot_diagnostics(png)
    w("![Diagnostics of the worked fit](garch_series_diagnostics.png)\n")

    text = "\n".join(out) + "\n"
    pathlib.Path(args.out).write_text(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
