#!/usr/bin/env python3
"""Speed of the Python package, side by side in one run; prints the figures.

    .venv/bin/python bench/fit_bench.py [--out build/bench-results/fit.json]

1. Call overhead of zantrel.filter and zantrel.loglik at T = 100: the call's
   time less T times the per-period cost measured on a long series
   (T = 10^5), and a call at T = 0.
2. T = 1000: the full five-parameter fit's median time; the alpha = beta = 0
   fit against statsmodels' UnobservedComponents fit of the same model on
   the same data (and the two maxima).
3. T = 10^4: the same optimiser (L-BFGS-B) with the optimiser's forward
   differences against the exact gradient.
4. Threads: fits of T = 2*10^5 from 1, 2 and 4 threads at once (the
   passes run without the GIL), fits per second and the speed-up over one
   thread; every threaded fit's estimates equal the serial ones exactly.
5. T = 10^6: the fit (with its robust covariance), summary() and
   diagnostics(), and the whole `python -m zantrel fit FILE` of a file of
   10^6 periods, split into reading the file and the rest.
Medians over seeded series; this machine is shared, so read the medians.
"""
import argparse
import json
import pathlib
import statistics
import time
import timeit
import warnings

import numpy as np

import zantrel
from zantrel import GarchStateSpace

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
MODEL7 = dict(TRUE, a0=0.0, p0=1.0)


def per_call(fn, number):
    """Fastest of 9 repeats of `number` calls, per call: the machine is
    shared, and interference only ever adds time."""
    return min(timeit.repeat(fn, number=number, repeat=9)) / number


def overhead():
    out = {}
    rng = np.random.default_rng(1)
    long_T = 100_000
    y_long, x_long = rng.standard_normal(long_T), np.ones(long_T)
    y, x = y_long[:100].copy(), x_long[:100].copy()
    p = tuple(MODEL7.values())
    # Positional arguments, as an optimiser's loop passes them; keywords
    # cost pybind11 about 1.4 us more per call (the "filter, keywords" line).
    for name, call in (("filter", lambda y, x: zantrel.filter(y, x, *p)),
                       ("filter, keywords", lambda y, x: zantrel.filter(y, x, **MODEL7)),
                       ("loglik", lambda y, x: zantrel.loglik(y, x, *p)),
                       ("loglik+gradient", lambda y, x: zantrel.loglik(y, x, *p, True))):
        period = per_call(lambda: call(y_long, x_long), 20) / long_T
        at_100 = per_call(lambda: call(y, x), 20000)
        at_0 = per_call(lambda: call(y[:0], x[:0]), 20000)
        out[name] = dict(per_period_ns=period * 1e9, call_T100_us=at_100 * 1e6,
                         call_T0_us=at_0 * 1e6, overhead_T100_us=(at_100 - 100 * period) * 1e6)
    return out


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def fits_T1000(series):
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    full, ours, theirs, gaps = [], [], [], []
    for seed in range(series):
        y = zantrel.simulate(1000, **TRUE, seed=100 + seed)
        m = GarchStateSpace(y, mean="zero")
        full.append(statistics.median(timed(lambda: m.fit())[0] for _ in range(3)))

        y0 = zantrel.simulate(1000, 0.8, 0.6, 1.0, 0.0, 0.0, seed=200 + seed)
        m0 = GarchStateSpace(y0, mean="zero")
        t_ours, r = timed(lambda: m0.fit(fixed={"alpha": 0, "beta": 0}))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t_sm, s = timed(lambda: UnobservedComponents(y0, "irregular", autoregressive=1)
                            .fit(disp=False))
        ours.append(t_ours)
        theirs.append(t_sm)
        gaps.append(r.llf - s.llf)
    return dict(series=series,
                full_fit_median_ms=statistics.median(full) * 1e3,
                no_garch_fit_median_ms=statistics.median(ours) * 1e3,
                statsmodels_fit_median_ms=statistics.median(theirs) * 1e3,
                speedup_vs_statsmodels=statistics.median(theirs) / statistics.median(ours),
                llf_ours_minus_statsmodels_min=min(gaps), llf_ours_minus_statsmodels_max=max(gaps))


def fits_T10000(series):
    exact, numerical, gaps, evals = [], [], [], []
    for seed in range(series):
        y = zantrel.simulate(10_000, **TRUE, seed=300 + seed)
        m = GarchStateSpace(y, mean="zero")
        t_e, r_e = timed(lambda: m.fit(gradient="exact"))
        t_n, r_n = timed(lambda: m.fit(gradient="numerical"))
        exact.append(t_e)
        numerical.append(t_n)
        gaps.append(r_e.llf - r_n.llf)
        evals.append((r_e.iterations, r_n.iterations, r_e.converged, r_n.converged))
    return dict(series=series,
                exact_fit_median_s=statistics.median(exact),
                numerical_fit_median_s=statistics.median(numerical),
                ratio=statistics.median(numerical) / statistics.median(exact),
                llf_exact_minus_numerical=gaps, iterations_exact_numerical_converged=evals)


def threaded_fits(threads=(1, 2, 4), T=200_000, fits_per_thread=3):
    """The same fit (one model, shared: fit() changes nothing in it) from
    k threads at once, so every job is the same work."""
    from concurrent.futures import ThreadPoolExecutor

    model = GarchStateSpace(zantrel.simulate(T, **TRUE, seed=500), mean="zero")
    serial = model.fit().params.to_numpy()
    out = {}
    for k in threads:
        with ThreadPoolExecutor(k) as pool:
            start = time.perf_counter()
            got = list(pool.map(lambda _: model.fit().params.to_numpy(),
                                range(k * fits_per_thread)))
            elapsed = time.perf_counter() - start
        out[k] = dict(fits_per_s=len(got) / elapsed,
                      identical_to_serial=all(np.array_equal(g, serial) for g in got))
    for k in threads:
        out[k]["speedup"] = out[k]["fits_per_s"] / out[threads[0]]["fits_per_s"]
    return out


def long_series():
    """The fit, the summary and the command line at T = 10^6."""
    import os
    import subprocess
    import sys
    import tempfile

    from zantrel.reading import read_series

    T = 1_000_000
    y = zantrel.simulate(T, **TRUE, seed=400)
    model = GarchStateSpace(y)
    t_fit, r = timed(lambda: model.fit())
    t_summary, _ = timed(r.summary)
    t_diag, _ = timed(lambda: r.diagnostics(lags=20))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "y.csv")
        np.savetxt(path, y, fmt="%.17g", header="y", comments="")
        t_read, _ = timed(lambda: read_series(path))
        t_cli, done = timed(lambda: subprocess.run(
            [sys.executable, "-m", "zantrel", "fit", path], capture_output=True, text=True))
    return dict(T=T, fit_s=t_fit, iterations=r.iterations, converged=r.converged,
                summary_s=t_summary, diagnostics_lag20_s=t_diag, read_file_s=t_read,
                command_line_s=t_cli, command_line_status=done.returncode)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(pathlib.Path(__file__).resolve().parents[1] / "build" / "bench-results" / "fit.json"))
    ap.add_argument("--series", type=int, default=15)
    args = ap.parse_args()

    figures = {"overhead": overhead()}
    print("== call overhead at T = 100 (fastest of 9 repeats)")
    for name, o in figures["overhead"].items():
        print(f"{name:>17}: {o['call_T100_us']:.2f} us per call, {o['per_period_ns']:.2f} ns per "
              f"period at T = 1e5, overhead {o['overhead_T100_us']:.2f} us "
              f"(a call at T = 0: {o['call_T0_us']:.2f} us)")

    figures["T1000"] = f = fits_T1000(args.series)
    print(f"== fits at T = 1000 ({f['series']} series, medians)")
    print(f"full five-parameter fit:        {f['full_fit_median_ms']:.2f} ms")
    print(f"alpha = beta = 0 fit:           {f['no_garch_fit_median_ms']:.2f} ms")
    print(f"statsmodels UnobservedComponents: {f['statsmodels_fit_median_ms']:.2f} ms "
          f"({f['speedup_vs_statsmodels']:.1f}x ours)")
    print(f"llf ours - statsmodels: {f['llf_ours_minus_statsmodels_min']:+.2e} .. "
          f"{f['llf_ours_minus_statsmodels_max']:+.2e}")

    n = max(3, args.series // 3)
    figures["T10000"] = g = fits_T10000(n)
    print(f"== five-parameter fits at T = 10^4, L-BFGS-B ({g['series']} series, medians)")
    print(f"exact gradient:      {g['exact_fit_median_s'] * 1e3:.1f} ms")
    print(f"forward differences: {g['numerical_fit_median_s'] * 1e3:.1f} ms "
          f"({g['ratio']:.1f}x the exact gradient's time)")
    print("llf exact - numerical: " + ", ".join(f"{d:+.1e}" for d in g["llf_exact_minus_numerical"]))
    print("iterations (exact, numerical): " + ", ".join(
        f"({a}, {b})" for a, b, _, _ in g["iterations_exact_numerical_converged"]))

    figures["threads"] = th = threaded_fits()
    print("== fits at T = 2*10^5 from threads at once")
    for k, row in th.items():
        print(f"{k} thread{'s' if k > 1 else ' '}: {row['fits_per_s']:.2f} fits/s, "
              f"{row['speedup']:.2f}x one thread; estimates identical to serial: "
              f"{row['identical_to_serial']}")

    figures["T1e6"] = h = long_series()
    print("== T = 10^6 (one run each)")
    print(f"fit with robust covariance: {h['fit_s']:.2f} s ({h['iterations']} iterations)")
    print(f"summary(): {h['summary_s']:.3f} s; diagnostics(lags=20): "
          f"{h['diagnostics_lag20_s']:.3f} s")
    print(f"python -m zantrel fit FILE: {h['command_line_s']:.2f} s (exit "
          f"{h['command_line_status']}), of which reading the file {h['read_file_s']:.2f} s")

    pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.out).write_text(json.dumps(figures, indent=1) + "\n")


if __name__ == "__main__":
    main()
