#!/usr/bin/env python3
"""The profile intervals of six real series against a brute-force profile.

    python3 python/study/profile_brute.py [--workers 8] [--grid 30]

For each series, each free parameter and each level (90, 95, 99 %), the
interval of res.conf_int(method="profile") against the brute-force one: a
grid of held values from the estimate to the bound (or well past the
interval's end where a side has no bound), every point refitted from the
core's start search, from the full fit's estimates and from both grid
neighbours (a sweep outward and a sweep back), the highest kept; the first
grid cell where it falls to the cut-off is then bisected with the same
refits. Prints a line per end and the largest difference of an end.

The series: statsmodels' macrodata (400 * diff(log) of realgovt, realdpi
and m1; realint; diff of tbilrate) and elec_equip (100 * log, 11 month
dummies, mean="zero", init="diffuse", phi held at 1). Each is fitted with
the default fit and with Powell's method polished by the default one, and
the higher maximum kept: a profile is only as good as the maximum it
falls from.
"""
import argparse
import math
import multiprocessing
import warnings

import numpy as np
from scipy import stats

LEVELS = (0.90, 0.95, 0.99)


def series():
    import pandas as pd
    import statsmodels.api as sm
    from statsmodels.datasets import elec_equip

    md = sm.datasets.macrodata.load_pandas().data
    growth = lambda c: 400 * np.diff(np.log(md[c].to_numpy(float)))  # noqa: E731
    out = {"realgovt": (growth("realgovt"), {}, {}),
           "realdpi": (growth("realdpi"), {}, {}),
           "m1": (growth("m1"), {}, {}),
           "realint": (md["realint"].to_numpy(float), {}, {}),
           "tbilrate": (np.diff(md["tbilrate"].to_numpy(float)), {}, {})}
    e = elec_equip.load().data
    month = pd.DatetimeIndex(e.index).month
    dummies = pd.DataFrame({f"m{k}": (np.asarray(month) == k).astype(float)
                            for k in range(2, 13)})
    out["elec_equip"] = (100 * np.log(e.iloc[:, 0].to_numpy(float)),
                         dict(exog=dummies, mean="zero", init="diffuse"),
                         dict(fixed={"phi": 1.0}))
    return out


def best_fit(name):
    from zantrel import GarchStateSpace

    y, model_kw, fit_kw = series()[name]
    model = GarchStateSpace(y, **model_kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fits = [model.fit(**fit_kw)]
        powell = model.fit(method="powell", cov_type="none", **fit_kw)
        start = {n: float(powell.params[n]) for n in powell.free}
        fits.append(model.fit(start_params=start, **fit_kw))
    return max(fits, key=lambda r: r.llf)


class Brute:
    """The brute-force profile of one parameter."""

    def __init__(self, res, name):
        self.res, self.name = res, name
        self.full = {n: float(res.params[n]) for n in res.free if n != name}

    def __call__(self, value, *neighbours):
        from zantrel.profile import _Profile

        inside = _Profile(self.res, self.name)._inside  # a start moved into the space
        fixed = dict(self.res.fixed, **{self.name: float(value)})
        best = (-math.inf, None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for start in (None, self.full, *neighbours):
                try:
                    if start is None:
                        fit = self.res.model.fit(fixed=fixed, cov_type="none")
                    else:
                        fit = self.res.model.fit(start_params=inside(start, fixed),
                                                 fixed=fixed, cov_type="none")
                except (ValueError, ArithmeticError):
                    continue
                if math.isfinite(fit.llf) and fit.llf > best[0]:
                    best = (fit.llf, {n: float(fit.params[n]) for n in fit.free})
        return best


def brute_end(res, name, side, target, grid, reach):
    """The brute-force end of one side: the first grid cell from the
    estimate where the profile falls to target, bisected; the bound (or
    +-inf) where it does not."""
    from zantrel.profile import _held_range

    scale = float(res.mle_retvals.get("scale", 1.0))
    (lo, hi), (held_lo, held_hi) = _held_range(res, name, scale)
    edge, bound = (lo, held_lo) if side < 0 else (hi, held_hi)
    est = float(res.params[name])
    far = bound if math.isfinite(bound) else est + side * reach
    if (far - est) * side <= 0:
        return edge
    values = est + (far - est) * np.linspace(0.0, 1.0, grid + 1)[1:]
    profile = Brute(res, name)
    points = []
    last = profile.full
    for v in values:  # outward
        points.append(profile(v, last))
        last = points[-1][1]
    for i in range(len(values) - 2, -1, -1):  # back inward
        again = profile(values[i], points[i + 1][1])
        if again[0] > points[i][0]:
            points[i] = again
    inner, inner_params = est, profile.full
    for v, (f, params) in zip(values, points):
        if not f > target:
            outer, outer_params = v, params
            for _ in range(60):
                if abs(outer - inner) <= 1e-8 * max(1.0, abs(outer)):
                    break
                mid = 0.5 * (inner + outer)
                f_mid, p_mid = profile(mid, inner_params, outer_params)
                if f_mid > target:
                    inner, inner_params = mid, p_mid
                else:
                    outer, outer_params = mid, p_mid
            return 0.5 * (inner + outer)
        inner, inner_params = v, params
    return edge if math.isfinite(bound) else side * math.inf


def one_parameter(job):
    series_name, name, grid = job
    res = best_fit(series_name)
    rows = []
    for level in LEVELS:
        ci = res.conf_int(1.0 - level, method="profile")
        target = res.llf - 0.5 * stats.chi2.ppf(level, 1)
        ours = (float(ci.loc[name, 0]), float(ci.loc[name, 1]))
        # Past our end by as much again, or ten standard errors, where a side has no bound.
        se = float(res.bse[name])
        for side, end in ((-1.0, ours[0]), (1.0, ours[1])):
            span = abs(end - float(res.params[name])) if math.isfinite(end) else 0.0
            reach = max(2.0 * span, 10.0 * se if math.isfinite(se) else 0.0, 1.0)
            brute = brute_end(res, name, side, target, grid, reach)
            rows.append((series_name, name, level, "lower" if side < 0 else "upper", end, brute,
                         ci.attrs["notes"].get(name, "")))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--grid", type=int, default=30)
    args = ap.parse_args()
    jobs = []
    for s in series():
        res = best_fit(s)
        print(f"{s}: T {res.nobs}, llf {res.llf:.3f}, converged {res.converged}", flush=True)
        jobs += [(s, n, args.grid) for n in res.free]
    with multiprocessing.get_context("spawn").Pool(args.workers) as pool:
        rows = [r for part in pool.map(one_parameter, jobs, chunksize=1) for r in part]
    worst, worst_row = 0.0, None
    print(f"{'series':<11}{'param':<10}{'level':>6} {'end':<6}{'profile':>14}{'brute':>14}"
          f"{'difference':>12}")
    for s, n, level, which, ours, brute in (r[:6] for r in rows):
        if math.isinf(ours) and ours == brute:
            diff = 0.0
        else:
            diff = abs(ours - brute)
        if not diff <= worst:
            worst, worst_row = diff, (s, n, level, which)
        print(f"{s:<11}{n:<10}{level:>6.2f} {which:<6}{ours:>14.6g}{brute:>14.6g}{diff:>12.3g}")
    print(f"largest difference of an end: {worst:.3g} ({worst_row})")


if __name__ == "__main__":
    main()
