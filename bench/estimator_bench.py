#!/usr/bin/env python3
"""What a fit costs, in the units its users wait in; prints the figures and,
with --out, writes them as a markdown table.

    .venv/bin/python bench/estimator_bench.py [--out bench/results/estimator.md]

1. One fit in value-and-gradient evaluations from Python: the fit's median
   time over the median time of one `_core.model_loglik(..., gradient=True)`
   call on the same series, at T = 250 and T = 1000, from the default start
   and from start_params phi 0.5, sigma_eta 1, sigma_eps 1, beta 0.5,
   alpha 0.2.
2. fit_many in this process (scheduler="sync"), 2000 series of T = 250:
   series per second.
3. bootstrap(1000) of the example's fit in this process: seconds.
4. zantrel.simulate(10**6, ...) over zantrel.filter of the same length.
5. The alpha = beta = 0 fit against statsmodels' UnobservedComponents
   (irregular plus AR(1)) on two real series: US quarterly inflation
   (T = 203) and the monthly El Nino temperatures (T = 732): both fits'
   median times, the ratio and the two maxima.
Medians over repeats; this machine may be shared, so read the medians.
"""
import argparse
import pathlib
import statistics
import time
import warnings

import numpy as np

import zantrel
from zantrel import GarchStateSpace, _core

TRUE = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.2)
GIVEN = dict(phi=0.5, sigma_eta=1.0, sigma_eps=1.0, beta=0.5, alpha=0.2)
ROOT = pathlib.Path(__file__).resolve().parents[1]


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def fit_in_evaluations():
    rows = []
    for T in (250, 1000):
        y = zantrel.simulate(T, **TRUE, seed=3)
        model = GarchStateSpace(y, mean="zero")
        params = np.array([0.8, 0.5, 1.0, 0.6, 0.2, 0.0, 0.25 / 0.36, 0.0])
        evaluation = median_time(lambda: _core.model_loglik(y, None, params, gradient=True),
                                 5000)
        for label, kw in (("default start", {}), ("given start", dict(start_params=GIVEN))):
            res = model.fit(**kw)
            seconds = median_time(lambda: model.fit(**kw), 200)
            rows.append((T, label, seconds, evaluation, seconds / evaluation, res.converged))
    return rows


def many_per_second():
    ys = np.column_stack([zantrel.simulate(250, **TRUE, seed=s) for s in range(2000)])
    zantrel.fit_many(ys[:, :50], scheduler="sync", mean="zero")
    t = time.perf_counter()
    table = zantrel.fit_many(ys, scheduler="sync", mean="zero")
    return 2000 / (time.perf_counter() - t), float(table["converged"].mean())


def bootstrap_seconds():
    data = np.loadtxt(ROOT / "examples" / "garch_series.csv", delimiter=",", skiprows=1)
    res = GarchStateSpace(data[:, 0], data[:, 1], mean="zero", init="known", a0=0.0,
                          p0=1.0).fit()
    t = time.perf_counter()
    boot = res.bootstrap(1000, seed=1, scheduler="sync")
    return time.perf_counter() - t, boot.n_used


def simulate_over_filter():
    n = 10**6
    y = zantrel.simulate(n, **TRUE, seed=1)
    sim = median_time(lambda: zantrel.simulate(n, **TRUE, seed=1), 7)
    filt = median_time(lambda: zantrel.filter(y, None, *TRUE.values(), 0.0, 1.0), 7)
    return sim, filt


def against_statsmodels():
    import statsmodels.api as sm
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    infl = sm.datasets.macrodata.load_pandas().data["infl"].to_numpy(float)
    nino = sm.datasets.elnino.load_pandas().data.iloc[:, 1:].to_numpy(float).ravel()
    rows = []
    for name, y in (("US inflation, quarterly", infl), ("El Nino, monthly", nino)):
        # The same demeaned data for both: ours without a mean.
        d = y - y.mean()
        uc = UnobservedComponents(d, "irregular", autoregressive=1)
        theirs = lambda: uc.fit(disp=False)  # noqa: E731
        ours_dm = lambda: GarchStateSpace(d, mean="zero").fit(  # noqa: E731
            fixed={"alpha": 0, "beta": 0})
        r, s = ours_dm(), theirs()
        t_ours = median_time(ours_dm, 50)
        t_theirs = median_time(theirs, 10)
        rows.append((name, y.size, t_ours, t_theirs, t_theirs / t_ours, r.llf, s.llf))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    lines = ["| measure | figure |", "|---|---|"]
    for T, label, seconds, evaluation, ratio, converged in fit_in_evaluations():
        lines.append(f"| one fit, T = {T}, {label} | {seconds * 1e3:.3f} ms = {ratio:.0f} "
                     f"evaluations of {evaluation * 1e6:.2f} us (converged: {converged}) |")
    rate, share = many_per_second()
    lines.append(f"| fit_many, scheduler='sync', 2000 series of T = 250 | {rate:.0f} series/s "
                 f"({share:.1%} converged) |")
    seconds, used = bootstrap_seconds()
    lines.append(f"| bootstrap(1000) of the example, one process | {seconds:.2f} s "
                 f"({used} refits used) |")
    sim, filt = simulate_over_filter()
    lines.append(f"| zantrel.simulate(10**6) over zantrel.filter(10**6) | {sim * 1e3:.1f} ms / "
                 f"{filt * 1e3:.1f} ms = {sim / filt:.1f} x |")
    for name, T, t_ours, t_theirs, ratio, llf, sm_llf in against_statsmodels():
        lines.append(f"| alpha = beta = 0 fit, {name} (T = {T}) | {t_ours * 1e3:.2f} ms against "
                     f"statsmodels' {t_theirs * 1e3:.1f} ms = {ratio:.0f} x; llf {llf:.4f} "
                     f"against {sm_llf:.4f} |")
    text = "\n".join(lines)
    print(text)
    if args.out:
        args.out.write_text("# The estimator's cost\n\nWritten by `bench/estimator_bench.py`; "
                            "read the figures as medians on a shared machine.\n\n" + text + "\n")


if __name__ == "__main__":
    main()
