#!/usr/bin/env python3
"""Peers of the core on the alpha = beta = 0 reduction, timed in this run.

With alpha = beta = 0 the variance factor stays 1 and the pass is an
ordinary Kalman filter: transition phi, state variance sigma_eta^2,
observation variance sigma_eps^2 * x_t. Three ways to run it:

  statsmodels  KalmanFilter with a time-varying obs_cov and a known
               initialisation; filter() alone, and set-up plus filter()
  python       a plain loop of the same recursion in Python floats
  core         the C core (libzantrel_core.so) through ctypes

Before anything is timed, statsmodels' forecast errors, gains (its gain is
the prediction form phi*P/F), forecast-error variances, predicted states and
predicted variances must equal the core's to 1e-12 relative (1e-14 absolute
near zero), and the Python loop must equal the core bit for bit.

    cmake --build --preset bench-native --target peers   (writes bench/peers.json in the build)
"""
import ctypes
import json
import statistics
import sys
import time

import numpy as np
from statsmodels.tsa.statespace.kalman_filter import KalmanFilter

# The plain Python peer is the project's own Python evaluation of the
# recursion, the one the exact test values come from; the build's peers
# target puts tests/reference on PYTHONPATH (ZANTREL_PYTHONPATH).
from make_reference import kalman_garch as python_loop

PARAMS = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.2, beta=0.0, alpha=0.0, a0=0.0, p0=1.0)
SIZES = [100, 1000, 10000, 100000]
RTOL, ATOL = 1e-12, 1e-14


class FilterParams(ctypes.Structure):
    _fields_ = [(name, ctypes.c_double)
                for name in ("phi", "sigma_eta", "sigma_eps", "beta", "alpha", "a0", "p0")]


def load_core(path):
    lib = ctypes.CDLL(path)
    fn = lib.KalmanFil_GarchSt
    fn.restype = None
    fn.argtypes = [ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, FilterParams,
                   ctypes.c_void_p]
    params = FilterParams(**PARAMS)

    def core(y, x):
        out = np.empty((6, len(y)))
        rows = (ctypes.c_void_p * 6)(*[out[r].ctypes.data for r in range(6)])
        fn(len(y), y.ctypes.data, x.ctypes.data, params, rows)
        return out
    return core


def inputs(T, seed=20240601):
    rng = np.random.default_rng(seed)
    x = 0.25 + 2.75 * rng.random(T)
    y = np.empty(T)
    level = 0.0
    for t, u in enumerate(rng.standard_normal(T)):
        level = 0.95 * level + u
        y[t] = level
    return y, x


def statsmodels_model(y, x, p=PARAMS):
    kf = KalmanFilter(k_endog=1, k_states=1)
    kf.bind(y.reshape(1, -1))
    kf["design"] = np.array([[1.0]])
    kf["transition"] = np.array([[p["phi"]]])
    kf["selection"] = np.array([[1.0]])
    kf["state_cov"] = np.array([[p["sigma_eta"] ** 2]])
    kf["obs_cov"] = (p["sigma_eps"] ** 2 * x).reshape(1, 1, -1)
    kf.initialize_known(np.array([p["a0"]]), np.array([[p["p0"]]]))
    return kf


def statsmodels_rows(res, T):
    """statsmodels' results laid out as the core's rows 0, 1, F, 4, 5."""
    return {
        "forecast error v": res.forecasts_error[0],
        "gain phi*P/F": res.kalman_gain[0, 0],
        "forecast-error variance F": res.forecasts_error_cov[0, 0],
        "predicted state a": res.predicted_state[0, :T],
        "predicted variance P": res.predicted_state_cov[0, 0, :T],
    }


def check(core, T=2000):
    y, x = inputs(T)
    ours = core(y, x)
    expected = {
        "forecast error v": ours[0],
        "gain phi*P/F": ours[1],
        "forecast-error variance F": 1.0 / ours[2],
        "predicted state a": ours[4],
        "predicted variance P": ours[5],
    }
    got = statsmodels_rows(statsmodels_model(y, x).filter(), T)
    report = {}
    ok = True
    for name, want in expected.items():
        diff = np.abs(got[name] - want)
        rel = float(np.max(diff / np.maximum(np.abs(want), ATOL / RTOL)))
        report[name] = rel
        ok &= bool(np.all(diff <= RTOL * np.abs(want) + ATOL))
        print(f"  statsmodels vs core, {name:26s} max relative difference {rel:.2e}")
    h_is_one = bool(np.all(ours[3] == 1.0))
    print(f"  core's h stays exactly 1: {h_is_one}")
    py = np.array(python_loop(y.tolist(), x.tolist(), **PARAMS))
    same_bits = bool(np.array_equal(py.view(np.uint64), ours.view(np.uint64)))
    print(f"  python loop equals the core bit for bit: {same_bits}")
    return ok and h_is_one and same_bits, report, same_bits


def median_ns(fn, budget_s=0.4, least=5, most=2000):
    """Median of separately timed calls, as many as fit the budget."""
    t0 = time.perf_counter()
    fn()
    once = time.perf_counter() - t0
    n = int(min(most, max(least, budget_s / max(once, 1e-9))))
    times = []
    for _ in range(n):
        t0 = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - t0)
    return statistics.median(times)


def main():
    core = load_core(sys.argv[1])
    print("checks on T = 2000 (alpha = beta = 0):")
    ok, rel, same_bits = check(core)
    if not ok:
        print("peers: outputs differ; nothing timed")
        return 1
    results = {"params": PARAMS, "check_max_relative_difference": rel,
               "python_bit_identical": same_bits, "rows": []}
    print(f"{'T':>7} {'statsmodels filter()':>21} {'+ set-up':>12} {'python':>12} "
          f"{'core (ctypes)':>14}   ns per call")
    for T in SIZES:
        y, x = inputs(T)
        yl, xl = y.tolist(), x.tolist()
        kf = statsmodels_model(y, x)
        row = {
            "T": T,
            "statsmodels_filter_ns": median_ns(kf.filter),
            "statsmodels_setup_filter_ns": median_ns(lambda: statsmodels_model(y, x).filter()),
            "python_ns": median_ns(lambda: python_loop(yl, xl, **PARAMS)),
            "core_ctypes_ns": median_ns(lambda: core(y, x)),
        }
        results["rows"].append(row)
        print(f"{T:7d} {row['statsmodels_filter_ns']:21.0f} {row['statsmodels_setup_filter_ns']:12.0f} "
              f"{row['python_ns']:12.0f} {row['core_ctypes_ns']:14.0f}")
    with open(sys.argv[2], "w") as f:
        json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
