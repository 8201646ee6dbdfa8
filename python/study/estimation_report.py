#!/usr/bin/env python3
"""Writes docs/estimation.md: how the estimator behaves, from seeded runs.

    .venv/bin/python python/study/estimation_report.py [--series 1000] [--workers N]
                                                      [--scheduler ADDRESS] [--bootstrap 1000]

1. Without GARCH effects (alpha = beta = 0, stationary start) the model is
   an AR(1) state plus noise; the fit is compared with statsmodels'
   UnobservedComponents(y, "irregular", autoregressive=1).
2. Parameter recovery: many series simulated with GARCH effects, fitted
   with both covariance types through zantrel.fit_many; bias, RMSE and
   coverage of 95 % intervals.
3. The worked fit of examples/garch_series.csv against its true values, and
   its diagnostics plot (docs/garch_series_diagnostics.png).
4. A parametric bootstrap of that fit (res.bootstrap) against its robust
   and classic standard errors.
The fits run on this machine's cores (--workers threads, default all)
or on the Dask cluster whose scheduler is at --scheduler. Every series has
its own seed from one root seed, so the figures are the same on any number
of workers, timings apart.
"""
import argparse
import pathlib
import sys
import time
import warnings

import numpy as np

import zantrel
from zantrel import PARAM_NAMES, GarchStateSpace, fit_many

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


def recovery(seeds, where):
    """The recovery study's series (one seed each), fitted with both
    covariance types on the workers."""
    ys = np.column_stack([zantrel.simulate(T, **TRUE, seed=int(s)) for s in seeds])
    robust = fit_many(ys, mean="zero", cov_type="robust", **where)
    classic = fit_many(ys, mean="zero", cov_type="classic", **where)
    ok = (robust["converged"] & classic["converged"]).to_numpy()
    # Time per fit in one process, from the first 50 series.
    times = []
    for j in range(min(50, ys.shape[1])):
        t0 = time.perf_counter()
        GarchStateSpace(ys[:, j], mean="zero").fit(cov_type="robust")
        times.append(time.perf_counter() - t0)
    return robust, classic, ok, np.array(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--series", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=None,
                    help="the core's threads in this process (default: every core)")
    ap.add_argument("--scheduler", default=None,
                    help="address of a Dask scheduler to run the fits on instead")
    ap.add_argument("--bootstrap", type=int, default=1000, help="bootstrap repetitions")
    ap.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()

    client = None
    if args.scheduler:
        from distributed import Client
        client = Client(args.scheduler)
        where = {"client": client}
        engine = f"the Dask cluster at {args.scheduler}"
    else:
        where = {"n_workers": args.workers}
        from zantrel.engine import _local_cores
        engine = f"{args.workers or _local_cores()} of the core's threads in this process"

    seeds = np.random.SeedSequence(SEED).generate_state(args.series + 10)
    t0 = time.perf_counter()
    no_garch = [no_garch_case(int(s)) for s in seeds[:10]]
    robust, classic, ok_mask, fit_times = recovery(seeds[10:], where)
    data = np.loadtxt(ROOT / "examples" / "garch_series.csv", delimiter=",", skiprows=1)
    y, x = data[:, 0], data[:, 1]
    fits = {"stationary": GarchStateSpace(y, x, mean="zero").fit(),
            "known (a0 0, p0 1)": GarchStateSpace(y, x, mean="zero", init="known", a0=0.0,
                                                  p0=1.0).fit()}
    stat = fits["stationary"]
    boot = stat.bootstrap(args.bootstrap, seed=SEED, **where)
    classic_fit = GarchStateSpace(y, x, mean="zero").fit(cov_type="classic")
    wall = time.perf_counter() - t0
    if client is not None:
        client.close()

    est = robust["params"][ok_mask].to_numpy()
    se = {"robust": robust["bse"][ok_mask].to_numpy(),
          "classic": classic["bse"][ok_mask].to_numpy()}
    truth = np.array([TRUE[n] for n in PARAM_NAMES])
    n_ok, n_all = int(ok_mask.sum()), len(robust)

    out = []
    w = out.append
    w("# Estimation: agreement, parameter recovery, a worked fit\n")
    w("Made by `.venv/bin/python python/study/estimation_report.py` "
      f"(seed {SEED}, {args.series} series, {args.bootstrap} bootstrap draws; {engine}, "
      f"{wall:.0f} s wall). Every number below comes from that run; each series has its own "
      "seed, so the same command on any number of workers gives the same figures, the "
      "timings apart.\n")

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
      "(NLopt's L-BFGS on the transformed parameters) after the default start search, "
      "twice (`zantrel.fit_many(ys, mean=\"zero\", cov_type=\"robust\")` and "
      "`cov_type=\"classic\"`; the series have no mean). "
      f"Converged both times: {n_ok} of {n_all} (only these enter the table). "
      f"Median fit time {np.median(fit_times) * 1e3:.1f} ms per series (the first "
      f"{len(fit_times)} fitted again in one process, robust covariance included).\n")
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
    mc = np.sqrt(0.95 * 0.05 / n_ok)
    misses = [f"{n} ({kind} {c:.3f})" for (kind, n), c in cover.items() if not 0.90 <= c <= 0.98]
    w(f"\nA coverage share from {n_ok} series has a Monte Carlo standard error of about "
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
    w("300 periods simulated from phi 0.95, sigma_eta 0.3, sigma_eps 1, beta 0.6, alpha 0.3 "
      "(a0 0, p0 1, no mean; `examples/make_garch_series.py`), fitted with `mean=\"zero\"` "
      "and its x. Estimates with robust standard errors:\n")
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
    w("`.venv/bin/python -m zantrel fit examples/garch_series.csv --x-col x --mean zero` "
      "prints:\n")
    w("```\n" + str(stat.summary()) + "\n```\n")
    png = ROOT / "docs" / "garch_series_diagnostics.png"
    stat.plot_diagnostics(png)
    w("![Diagnostics of the worked fit](garch_series_diagnostics.png)\n")

    w("## 4. A parametric bootstrap of the worked fit\n")
    w(f"`res.bootstrap({args.bootstrap}, seed={SEED})` on the stationary fit above "
      "(`GarchStateSpace(y, x, mean=\"zero\").fit()`, the README's example): "
      f"{args.bootstrap} series of 300 periods drawn from the fitted model (its x, its start), "
      "each refitted from the fit's estimates through `fit_many`; the standard deviation of "
      "the refitted estimates is the bootstrap standard error, their 2.5 % and 97.5 % "
      f"quantiles the percentile interval. {boot.n_used} of {boot.repetitions} refits "
      "converged and enter the figures.\n")
    ci = boot.conf_int()
    w("| parameter | estimate | bootstrap s.e. | robust s.e. | classic s.e. "
      "| percentile interval 95 % |")
    w("|---|---|---|---|---|---|")
    for n in PARAM_NAMES:
        w(f"| {n} | {stat.params[n]:.4f} | {boot.bse[n]:.4f} | {stat.bse[n]:.4f} | "
          f"{classic_fit.bse[n]:.4f} | [{ci.loc[n, 'lower']:.4f}, {ci.loc[n, 'upper']:.4f}] |")
    ratio = {n: boot.bse[n] / stat.bse[n] for n in PARAM_NAMES}
    w("\nBootstrap over robust standard error: "
      + ", ".join(f"{n} {r:.2f}" for n, r in ratio.items())
      + ". The Wald standard errors come from the curvature at the maximum, which over 300 "
      "periods describes the spread of the estimates only roughly where the likelihood is "
      "skewed; the bootstrap draws that spread itself (within the model), and its percentile "
      "intervals need not be symmetric around the estimate.\n")

    text = "\n".join(out) + "\n"
    text += kept_sections(pathlib.Path(args.out), text)
    pathlib.Path(args.out).write_text(text)
    sys.stdout.write(text)


def kept_sections(path, text):
    """The sections of the old file that this report does not write (the
    studies of other scripts, each keeping its own section up to date), in
    their order, to follow the report."""
    if not path.exists():
        return ""
    ours = {line for line in text.splitlines() if line.startswith("## ")}
    kept = []
    for part in path.read_text().split("\n## ")[1:]:
        heading = "## " + part.splitlines()[0]
        if heading not in ours:
            kept.append("\n## " + part.rstrip("\n") + "\n")
    return "".join(kept)


if __name__ == "__main__":
    main()
