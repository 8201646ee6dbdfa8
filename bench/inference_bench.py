#!/usr/bin/env python3
"""What inference costs against a fit, at T = 250; prints the figures.

    .venv/bin/python bench/inference_bench.py [--out build/bench-results/inference.json]

(a) res.test_no_garch(repetitions=199) over the default fit of the same
    series (start search included): 199 draws, each refitted at the null
    and at every beta of the grid, in batches on the core's threads.
(b) res.conf_int(method="profile") for every parameter over a fit from a
    given start (fit(start_params=res.params), no start search): each end
    a path of refits with one parameter held.
Medians over seeded series; the machine is shared, so read the medians.
"""
import argparse
import json
import pathlib
import statistics
import time
import warnings

import zantrel
from zantrel import GarchStateSpace

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
T = 250


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def one_series(seed, draws, threads):
    y = zantrel.simulate(T, **TRUE, seed=seed)
    model = GarchStateSpace(y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t_fit, res = timed(model.fit)
        t_warm, _ = timed(lambda: model.fit(start_params=res.params))
        t_garch, test = timed(lambda: res.test_no_garch(repetitions=draws, seed=seed,
                                                        threads=threads))
        t_profile, _ = timed(lambda: res.conf_int(method="profile"))
    return dict(seed=seed, fit_s=t_fit, fit_from_start_s=t_warm, no_garch_s=t_garch,
                no_garch_draws_used=test.n_used, no_garch_pvalue=test.pvalue,
                profile_s=t_profile, parameters=len(res.free))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(pathlib.Path(__file__).resolve().parents[1]
                                         / "build" / "bench-results" / "inference.json"))
    ap.add_argument("--series", type=int, default=5)
    ap.add_argument("--draws", type=int, default=199)
    ap.add_argument("--threads", type=int, default=None,
                    help="the core's threads for the bootstrap (default: every processor)")
    args = ap.parse_args()

    rows = [one_series(700 + k, args.draws, args.threads) for k in range(args.series)]

    def med(key):
        return statistics.median(r[key] for r in rows)

    figures = dict(T=T, series=args.series, draws=args.draws, threads=args.threads, rows=rows,
                   fit_median_s=med("fit_s"), fit_from_start_median_s=med("fit_from_start_s"),
                   no_garch_median_s=med("no_garch_s"), profile_median_s=med("profile_s"),
                   no_garch_over_fit=statistics.median(r["no_garch_s"] / r["fit_s"]
                                                       for r in rows),
                   profile_over_fit_from_start=statistics.median(
                       r["profile_s"] / r["fit_from_start_s"] for r in rows))
    f = figures
    print(f"== inference at T = {T} ({f['series']} series, medians; bootstrap threads: "
          f"{'every processor' if args.threads is None else args.threads})")
    print(f"default fit (start search):       {f['fit_median_s'] * 1e3:.1f} ms")
    print(f"fit from its estimates:           {f['fit_from_start_median_s'] * 1e3:.1f} ms")
    print(f"test_no_garch, {f['draws']} draws:     {f['no_garch_median_s']:.2f} s "
          f"({f['no_garch_over_fit']:.0f}x the default fit)")
    print(f"conf_int(method='profile'), {rows[0]['parameters']} parameters: "
          f"{f['profile_median_s']:.2f} s ({f['profile_over_fit_from_start']:.0f}x the fit "
          "from its estimates)")
    print("draws used: " + ", ".join(str(r["no_garch_draws_used"]) for r in rows))

    pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.out).write_text(json.dumps(figures, indent=1) + "\n")


if __name__ == "__main__":
    main()
