#!/usr/bin/env python3
"""The coverage of the 95 % intervals: Wald robust, Wald classic, profile
and bootstrap, for each parameter, at T = 200 and T = 1000, on series
simulated from three sets of parameters like fitted ones; writes the
table into docs/estimation.md's coverage section (the rest is kept).

    python3 python/study/coverage_study.py [--reps 500] [--boot 199] [--workers 8]
                                           [--out docs/estimation.md]

The fits and the bootstrap's refits run through zantrel.fit_many on the
worker processes; the profile intervals (a path of refits each) run one
replication per task on a pool of as many processes. Replication r of a
setting and length has its own seed, so the figures are the same on any
number of workers. The bootstrap of each replication is res.bootstrap's:
its draws from bootstrap.shrunk_params and bootstrap._draws, refitted as
the fit was made (without the covariance, which percentile intervals do
not use), its intervals BootstrapResults.conf_int's.
"""
import argparse
import math
import multiprocessing
import pathlib
import time
import warnings

import numpy as np
from sections import put_section

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = 20261231
LEVEL = 0.95
LENGTHS = (200, 1000)
# Near the fits of three macrodata series (python/study/profile_brute.py's):
# money growth (every parameter inside), disposable income growth with beta
# and alpha moved inside (sigma_eta near 0), the T-bill rate's changes
# (alpha + beta near 1).
SETTINGS = {
    "interior": dict(phi=0.85, sigma_eta=2.1, sigma_eps=2.3, beta=0.49, alpha=0.22, mu=4.3),
    "sigma_eta near 0": dict(phi=0.97, sigma_eta=0.09, sigma_eps=4.2, beta=0.3, alpha=0.3, mu=3.1),
    "alpha + beta near 1": dict(phi=0.74, sigma_eta=0.19, sigma_eps=0.64, beta=0.57, alpha=0.41,
                                mu=-0.06),
}
METHODS = ("robust", "classic", "profile", "bootstrap")
SECTION = "## Coverage of the 95 % intervals"


def series(setting, T, seeds):
    import zantrel

    p = SETTINGS[setting]
    six = {n: p[n] for n in ("phi", "sigma_eta", "sigma_eps", "beta", "alpha")}
    return np.column_stack([zantrel.simulate(T, **six, seed=int(s)) + p["mu"] for s in seeds])


def profile_task(job):
    """The profile interval of one replication: its series refitted as
    fit_many fitted it."""
    from zantrel import GarchStateSpace

    setting, T, seed = job
    y = series(setting, T, [seed])[:, 0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            res = GarchStateSpace(y).fit()  # (its standard errors set the path's steps)
            ci = res.conf_int(1.0 - LEVEL, method="profile")
        except (ValueError, ArithmeticError):
            return None
    return ci.to_numpy(float)


def bootstrap_intervals(results, seeds, boot, where):
    """Each replication's bootstrap intervals (free parameters x 2), as
    res.bootstrap(boot, seed) gives them, with the refits of every
    replication sent to the workers together."""
    from zantrel import bootstrap as bs
    from zantrel import engine
    from zantrel.model import GarchStateSpace

    out = [None] * len(results)
    group = max(1, 20000 // boot)
    for start in range(0, len(results), group):
        part = [i for i in range(start, min(start + group, len(results)))
                if results[i] is not None]
        if not part:
            continue
        draws, shrunk = [], {}
        for i in part:
            params, moved = bs.shrunk_params(results[i])
            shrunk[i] = moved
            draws.append(bs._draws(results[i], boot, int(seeds[i]), params if moved else None))
        model_kw, fit_kw = bs._refit_args(results[part[0]])
        fit_kw["cov_type"] = "none"
        table = engine.fit_many(GarchStateSpace, np.column_stack(draws), **where, **model_kw,
                                **fit_kw)
        for k, i in enumerate(part):
            rows = table.iloc[k * boot:(k + 1) * boot].reset_index(drop=True)
            b = bs.BootstrapResults(results[i], rows, int(seeds[i]), shrunk[i])
            out[i] = b.conf_int(1.0 - LEVEL).to_numpy(float)
    return out


def cell(setting, T, reps, boot, workers, pool):
    """{method: hits (replications x parameters, NaN where the fit failed)}
    and the replications' share of estimates drawn at a bound."""
    from zantrel import fit_many

    seeds = np.random.SeedSequence([SEED, list(SETTINGS).index(setting), T]).generate_state(
        2 * reps)
    ys = series(setting, T, seeds[:reps])
    where = {"n_workers": workers}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        robust, robust_res = fit_many(ys, cov_type="robust", return_results=True, **where)
        classic, classic_res = fit_many(ys, cov_type="classic", return_results=True, **where)
    names = ["phi", "sigma_eta", "sigma_eps", "beta", "alpha", "mu"]
    truth = np.array([SETTINGS[setting][n] for n in names])
    res_r = [r if r is not None and e == "" else None
             for r, e in zip(robust_res, robust["error"])]
    res_c = [r if r is not None and e == "" else None
             for r, e in zip(classic_res, classic["error"])]
    intervals = {"robust": [None if r is None else r.conf_int(1 - LEVEL).to_numpy(float)
                            for r in res_r],
                 "classic": [None if r is None else r.conf_int(1 - LEVEL).to_numpy(float)
                             for r in res_c]}
    intervals["profile"] = pool.map(profile_task, [(setting, T, int(s)) for s in seeds[:reps]],
                                    chunksize=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        intervals["bootstrap"] = bootstrap_intervals(res_r, seeds[reps:], boot, where)
    shrunk = np.mean([bool(_shrunk(r)) for r in res_r if r is not None])
    hits = {}
    for m in METHODS:
        h = np.full((reps, len(names)), np.nan)
        for i, ci in enumerate(intervals[m]):
            if ci is None:
                continue
            with np.errstate(invalid="ignore"):
                inside = (ci[:, 0] <= truth) & (truth <= ci[:, 1])
            h[i] = inside  # no interval (NaN: on a bound, no Wald test) counts as a miss
        hits[m] = h
    return hits, shrunk


def _shrunk(res):
    from zantrel.bootstrap import shrunk_params

    return shrunk_params(res)[1]


def table(figures, reps, boot):
    names = ["phi", "sigma_eta", "sigma_eps", "beta", "alpha", "mu"]
    lines = ["| setting | T | parameter | true | " + " | ".join(
        ("Wald robust", "Wald classic", "profile", "bootstrap")) + " |",
        "|---|---|---|---|---|---|---|---|"]
    for (setting, T), (hits, shrunk) in figures.items():
        for j, n in enumerate(names):
            cells = []
            for m in METHODS:
                col = hits[m][:, j]
                col = col[~np.isnan(col)]
                cells.append(f"{100 * col.mean():.1f}" if col.size else "-")
            lines.append(f"| {setting} | {T} | {n} | {SETTINGS[setting][n]:g} | "
                         + " | ".join(cells) + " |")
    return lines


def used(figures):
    """The replications in each cell whose fit (and so every interval) is there."""
    return {key: int((~np.isnan(hits["robust"][:, 0])).sum()) for key, (hits, _) in
            figures.items()}


def verdict(figures):
    """{T: the method whose coverage is nearest 95 % at its worst, over the
    settings and parameters, and that worst coverage}."""
    out = {}
    for T in LENGTHS:
        worst = {}
        for m in METHODS:
            cov = [np.nanmean(hits[m][:, j]) for (s, t), (hits, _) in figures.items() if t == T
                   for j in range(hits[m].shape[1])]
            worst[m] = min(cov)
        best = max(worst, key=lambda m: worst[m])
        out[T] = (best, worst)
    return out




def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=500)
    ap.add_argument("--boot", type=int, default=199)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()
    t0 = time.perf_counter()
    figures = {}
    with multiprocessing.get_context("spawn").Pool(args.workers) as pool:
        for setting in SETTINGS:
            for T in LENGTHS:
                t = time.perf_counter()
                figures[(setting, T)] = cell(setting, T, args.reps, args.boot, args.workers, pool)
                print(f"{setting}, T {T}: {time.perf_counter() - t:.0f} s", flush=True)
    wall = time.perf_counter() - t0
    n_used = used(figures)
    low = min(n_used.values())
    mc = 100 * math.sqrt(LEVEL * (1 - LEVEL) / max(low, 1))
    best = verdict(figures)
    shrunk = ", ".join(f"{s} T {T} {100 * sh:.0f} %" for (s, T), (_, sh) in figures.items())
    text = [SECTION, "",
            f"Made by `python3 python/study/coverage_study.py --reps {args.reps} --boot "
            f"{args.boot} --workers {args.workers}` (seed {SEED}; {wall / 60:.0f} min wall on "
            f"{args.workers} worker processes). Each setting and length: {args.reps} series "
            f"simulated from the parameters in the table (mean mu, x = 1, the stationary "
            f"start), fitted with `GarchStateSpace(y).fit()`; {low} to "
            f"{max(n_used.values())} fits per cell succeeded and enter it. The figures are the "
            f"per cent of replications whose 95 % interval holds the true value; a Monte Carlo "
            f"standard error of a coverage near 95 % is {mc:.1f} points. Wald: "
            f"`conf_int()` of the robust and of the classic fit (no interval, where an estimate "
            f"is on a bound and has no test, counts as a miss); profile: "
            f"`conf_int(method=\"profile\")`; bootstrap: the percentile intervals of "
            f"`res.bootstrap({args.boot})`, which draws from the estimates with those within "
            f"sqrt(2 log log T) standard errors of a bound set onto it (replications with "
            f"such an estimate: {shrunk}).", ""]
    text += table(figures, args.reps, args.boot)
    text += [""]
    for T, (m, worst) in best.items():
        text.append(f"At T = {T} the lowest coverage over the settings and parameters: " +
                    ", ".join(f"{k} {100 * v:.1f}" for k, v in worst.items()) +
                    f" %; the nearest to 95 % at its worst: {m}.")
    text.append("")
    put_section(args.out, SECTION, "\n".join(text) + "\n")
    print("\n".join(text))


if __name__ == "__main__":
    main()
