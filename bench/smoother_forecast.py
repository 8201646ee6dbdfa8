"""The smoother and the forecasts: agreement with statsmodels at
alpha = beta = 0, coverage of the simulated forecast intervals on simulated
series, and their costs; writes bench/results/smoother_forecast.md.

    .venv/bin/python bench/smoother_forecast.py [--core build/bench-native/bench/smoother_bench]
        [--series 4000] [--fitted 400] [--out bench/results/smoother_forecast.md]

--core runs the C++ benchmark (filter + smoother against one pass, the
10^4 x 40 simulation) and puts its table in the report. Seeded throughout.
"""
import argparse
import math
import os
import subprocess
import sys
import time
import warnings

import numpy as np
import statsmodels.api as sm

import zantrel
from zantrel.files import write_safely

HERE = os.path.dirname(os.path.abspath(__file__))
EPS2, ETA2 = 15099.0, 1469.1
GARCH = {"phi": 0.9, "sigma_eta": 0.4, "sigma_eps": 1.0, "beta": 0.6, "alpha": 0.3}
HORIZONS = (1, 4, 8)


def held(y, params, **model):
    model.setdefault("mean", "zero")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y, **model).fit(fixed=params)


def biggest(a, b):
    return float(np.max(np.abs(np.asarray(a, float) - np.asarray(b, float))))


def agreement():
    nile = sm.datasets.nile.load_pandas().data["volume"].to_numpy(dtype=float)
    gaps = nile.copy()
    gaps[[0, 1, 30, 31, 32, 77, 99]] = np.nan
    rw = {"phi": 1.0, "sigma_eta": math.sqrt(ETA2), "sigma_eps": math.sqrt(EPS2),
          "beta": 0.0, "alpha": 0.0}
    rng = np.random.default_rng(3)
    a = np.zeros(200)
    for t in range(1, 200):
        a[t] = 0.8 * a[t - 1] + 0.5 * rng.standard_normal()
    ar = a + rng.standard_normal(200)
    cases = []
    res = held(nile, rw, init="diffuse")
    ref = sm.tsa.UnobservedComponents(nile, "llevel", use_exact_diffuse=True).smooth([EPS2, ETA2])
    cases.append(("Nile, local level, exact diffuse start", res, ref))
    res = held(gaps, rw, init="diffuse")
    ref = sm.tsa.UnobservedComponents(gaps, "llevel", use_exact_diffuse=True).smooth([EPS2, ETA2])
    cases.append(("Nile with 7 missing periods (two leading), diffuse", res, ref))
    res = held(nile, rw, init="known", a0=1000.0, p0=1e4)
    uc = sm.tsa.UnobservedComponents(nile, "llevel")
    uc.ssm.initialize_known(np.array([1000.0]), np.array([[1e4]]))
    cases.append(("Nile, known start (1000, 1e4)", res, uc.smooth([EPS2, ETA2])))
    res = held(ar, {"phi": 0.8, "sigma_eta": 0.5, "sigma_eps": 1.1, "beta": 0.0, "alpha": 0.0})
    ref = sm.tsa.UnobservedComponents(ar, "irregular", autoregressive=1).smooth(
        [1.21, 0.25, 0.8])
    cases.append(("AR(1) plus noise, stationary start (T = 200)", res, ref))
    lines = ["| case | smoothed state | its variance | filtered state | 8-step forecast mean "
             "| its s.e. | 95 % interval ends | in-sample prediction s.e. |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for name, res, ref in cases:
        fc, sf = res.get_forecast(8), ref.get_forecast(8)
        pr, sp = res.get_prediction(start=5), ref.get_prediction(start=5)
        row = [biggest(res.smoothed_state, ref.smoothed_state[0]),
               biggest(res.smoothed_state_cov, ref.smoothed_state_cov[0, 0]),
               biggest(res.filtered_state, ref.filtered_state[0]),
               biggest(fc.predicted_mean, sf.predicted_mean),
               biggest(fc.se_mean, sf.se_mean),
               biggest(fc.conf_int(), sf.conf_int()),
               biggest(pr.se_mean, sp.se_mean)]
        lines.append(f"| {name} | " + " | ".join(f"{v:.1e}" for v in row) + " |")
    return lines


def coverage(n_series, n_fitted, T=200):
    """Share of 95 % intervals holding the realised value at horizons 1, 4
    and 8: at the true parameters over n_series series, and at the fitted
    parameters over n_fitted."""
    rng = np.random.default_rng(2027)
    steps = max(HORIZONS)
    cols = [h - 1 for h in HORIZONS]
    out = []
    for label, n, fit in (("true parameters", n_series, False),
                          ("fitted parameters (GARCH-scaled model, mean 0)", n_fitted, True)):
        hits = np.zeros(steps)
        normal = np.zeros(steps)
        done = 0
        for _ in range(n):
            y = zantrel.simulate(T + steps, **GARCH, seed=rng)
            if fit:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    res = zantrel.GarchStateSpace(y[:T], mean="zero").fit()
            else:
                res = held(y[:T], GARCH)
            fc = res.get_forecast(steps, simulations=4000, seed=rng)
            ci = np.asarray(fc.conf_int())
            future = y[T:]
            hits += (ci[:, 0] <= future) & (future <= ci[:, 1])
            m, se = np.asarray(fc.predicted_mean), np.asarray(fc.se_mean)
            normal += np.abs(future - m) <= 1.959963984540054 * se
            done += 1
        mc = math.sqrt(0.95 * 0.05 / done)
        out.append((label, done, hits[cols] / done, normal[cols] / done, mc))
    return out


def timings():
    """Python-level figures: the smoother at T = 10^6 against one model pass,
    and get_forecast's simulation of 10^4 paths x 40 steps."""
    y = zantrel.simulate(1_000_000, **GARCH, seed=1)
    res = held(y, GARCH)
    p = res._core_params()

    def best(f, k=5):
        times = []
        for _ in range(k):
            t0 = time.perf_counter()
            f()
            times.append(time.perf_counter() - t0)
        return min(times)

    t_pass = best(lambda: zantrel._core.model_filter(res.model.y, res.model.x, p))
    t_smooth = best(lambda: zantrel._core.smooth(res.rows, res.model.x, p[0], p[1], p[2],
                                                 kinds=res.kinds))
    small = held(y[:500], GARCH)
    t_fc = best(lambda: small.get_forecast(40, simulations=10000, seed=1))
    z = np.random.default_rng(1).standard_normal((10000, 40))
    a, P, h = small.end_state
    t_core = best(lambda: zantrel._core.simulate_paths(z, None, *p[:5], a, P, h, 0.0,
                                                       states=True))
    return t_pass, t_smooth, t_fc, t_core


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--core", help="the smoother_bench program of a bench-native build")
    ap.add_argument("--series", type=int, default=4000)
    ap.add_argument("--fitted", type=int, default=400)
    ap.add_argument("--out", default=os.path.join(HERE, "results", "smoother_forecast.md"))
    args = ap.parse_args()

    md = ["# Smoother and forecasts", "",
          "Written by `bench/smoother_forecast.py` (seeded); the core's table by "
          "`build/bench-native/bench/smoother_bench` (`cmake --preset bench-native && "
          "cmake --build --preset bench-native --target smoother_bench`).", ""]
    md += ["## Agreement with statsmodels' UnobservedComponents at alpha = beta = 0", "",
           "Largest absolute differences (Nile values are of order 10^3, variances 10^3 to "
           "10^4; the AR case of order 1).", ""]
    md += agreement()
    print("\n".join(md))

    cov = coverage(args.series, args.fitted)
    md += ["", "## Coverage of the 95 % forecast intervals on simulated series", "",
           f"Series of T = 200 from the model with phi = {GARCH['phi']}, sigma_eta = "
           f"{GARCH['sigma_eta']}, sigma_eps = {GARCH['sigma_eps']}, beta = {GARCH['beta']}, "
           f"alpha = {GARCH['alpha']}; intervals from `get_forecast(8, simulations=4000)` "
           "(step 1 exact Gaussian, later steps the simulated paths' 2.5 and 97.5 % quantiles), "
           "checked against the series' next 8 values. Beside them, the Gaussian interval "
           "mean +/- 1.96 se from the same simulation, for comparison.", "",
           "| parameters | series | h = 1 | h = 4 | h = 8 | Gaussian h = 1 | h = 4 | h = 8 "
           "| Monte Carlo s.e. |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for label, n, share, normal, mc in cov:
        md.append(f"| {label} | {n} | " + " | ".join(f"{v:.4f}" for v in share) + " | " +
                  " | ".join(f"{v:.4f}" for v in normal) + f" | {mc:.4f} |")
    print("\n".join(md[-len(cov) - 2:]))

    t_pass, t_smooth, t_fc, t_core = timings()
    md += ["", "## Costs", "", "From Python (best of 5, this machine):", "",
           f"- one model pass (`_core.model_filter`) at T = 10^6: {t_pass * 1e3:.1f} ms; "
           f"the smoother over its rows (`_core.smooth`): {t_smooth * 1e3:.1f} ms; "
           f"filter + smoother = **{(t_pass + t_smooth) / t_pass:.2f}** passes",
           f"- `_core.simulate_paths`, 10^4 paths x 40 steps with h, F, a kept: "
           f"**{t_core * 1e3:.1f} ms**",
           f"- `res.get_forecast(40, simulations=10000)` whole (normal draws, simulation, "
           f"moments): {t_fc * 1e3:.1f} ms", ""]
    if args.core:
        out = subprocess.run([args.core, "--benchmark_format=console"], check=True,
                             capture_output=True, text=True).stdout
        table = out[out.index("| T |"):].strip()
        md += ["The core (C++, Google Benchmark, medians of 5 interleaved repetitions; the "
               "filter is `KalmanFil_GarchSt`, the smoother `KalmanFil_GarchSt_Smooth` over "
               "its rows):", "", table, ""]
    print("\n".join(md[-12:]))
    text = "\n".join(md) + "\n"
    write_safely(args.out, lambda f: f.write(text.encode()))
    print(f"wrote {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
