#!/usr/bin/env python3
"""Speed of Student-t noise against normal noise; prints the figures.

    python3 bench/student_bench.py      (with the package importable)

1. The pass with its exact gradient (model.score) at T = 10^5 and 2000,
   t (nu = 6) against normal, the fastest of repeats (the call's overhead
   is a few microseconds, below 1 % at these lengths), and the value alone.
2. The fit from the same start (no start search) at T = 2000: a t model on
   a t series against the normal model on the same series, the median of
   seeded series, with the evaluations each took.
The machine is shared: read the fastest or the medians."""
import math
import statistics
import time
import timeit
import warnings

import numpy as np

from zantrel import GarchStateSpace

TRUE = dict(phi=0.8, sigma_eta=0.3, sigma_eps=1.0, beta=0.6, alpha=0.2, mu=0.5)


def t_series(T, nu, seed):
    """The model's series through its innovations form, t noise of nu degrees."""
    rng = np.random.default_rng(seed)
    p = TRUE
    phi, Q, S = p["phi"], p["sigma_eta"] ** 2, p["sigma_eps"] ** 2
    a, P, h, y = 0.0, Q / (1 - phi * phi), 1.0, np.empty(T)
    for t in range(T):
        F = S * h + P
        v = math.sqrt(F) * rng.standard_t(nu) * math.sqrt((nu - 2) / nu)
        y[t] = p["mu"] + a + v
        K = phi * P / F
        a, P = phi * a + K * v, phi * phi * P + Q - K * K * F
        h = (1 - p["beta"] - p["alpha"]) + p["beta"] * h + p["alpha"] * v * v / S
    return y


def fastest(fn, number, repeat=9):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def passes():
    print("1. one pass, fastest of 9 (microseconds per call)")
    print(f"{'T':>8} {'what':<18} {'normal':>10} {'t':>10} {'t/normal':>9}")
    for T, number in ((100_000, 5), (2000, 200)):
        y = t_series(T, 6.0, seed=1)
        normal, t = GarchStateSpace(y), GarchStateSpace(y, dist="t")
        at = list(TRUE.values())
        for what, call in (("value", lambda m, p: m.loglike(p)),
                           ("value+gradient", lambda m, p: m.score(p))):
            a = fastest(lambda: call(normal, at), number)
            b = fastest(lambda: call(t, at + [6.0]), number)
            print(f"{T:>8} {what:<18} {a * 1e6:>10.1f} {b * 1e6:>10.1f} {b / a:>9.2f}")


def fits(n=9, T=2000):
    print(f"\n2. the fit from the same start (no search), T = {T}, median of {n} series")
    times = {"normal": [], "t": []}
    evals = {"normal": [], "t": []}
    start = dict(TRUE)
    for seed in range(n):
        y = t_series(T, 6.0, seed=100 + seed)
        for name, model, s in (("normal", GarchStateSpace(y), start),
                               ("t", GarchStateSpace(y, dist="t"), dict(start, nu=8.0))):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t0 = time.perf_counter()
                res = model.fit(start_params=s)
                times[name].append(time.perf_counter() - t0)
            evals[name].append(res.mle_retvals["fcalls"])
    a, b = statistics.median(times["normal"]), statistics.median(times["t"])
    print(f"{'':<8}{'median ms':>10}{'evaluations':>13}")
    for name in ("normal", "t"):
        print(f"{name:<8}{statistics.median(times[name]) * 1e3:>10.2f}"
              f"{statistics.median(evals[name]):>13.0f}")
    print(f"t/normal {b / a:.2f}")


if __name__ == "__main__":
    passes()
    fits()
