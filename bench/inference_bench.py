#!/usr/bin/env python3
"""What inference costs against a fit, at T = 250; prints the figures.

    .venv/bin/python bench/inference_bench.py [--out build/bench-results/inference.json]
        [--against main]

(a) res.test_no_garch(repetitions=199) over the default fit of the same
    series (start search included): 199 draws, each refitted at the null,
    with beta free and at every beta of the grid, in batches on the core's
    threads.
(b) res.conf_int(method="profile") for every parameter over a fit from a
    given start (fit(start_params=res.params), no start search): each end
    a path of refits with one parameter held, all ends side by side.
--against REF times the same two with restricted.py and profile.py as the
git revision REF has them (the rest of the package this one's), on the
same series and draws, and says whether they found the same.
Medians over seeded series; the machine is shared, so read the medians.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import time
import types
import warnings

import numpy as np

import zantrel
from zantrel import GarchStateSpace

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
T = 250
ROOT = pathlib.Path(__file__).resolve().parents[1]


def revision(ref):
    """{"restricted": module, "profile": module} as the git revision ref
    has them, loaded inside the package so that their imports are its."""
    out = {}
    for name in ("restricted", "profile"):
        where = f"{ref}:python/zantrel/{name}.py"
        source = subprocess.run(["git", "-C", str(ROOT), "show", where], capture_output=True,
                                text=True, check=True).stdout
        module = types.ModuleType(f"zantrel._at_{name}")
        module.__package__ = "zantrel"
        exec(compile(source, where, "exec"), module.__dict__)
        out[name] = module
    return out


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def one_series(seed, draws, threads, before):
    y = zantrel.simulate(T, **TRUE, seed=seed)
    model = GarchStateSpace(y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t_fit, res = timed(model.fit)
        t_warm, _ = timed(lambda: model.fit(start_params=res.params))
        cpu = time.process_time()
        t_garch, test = timed(lambda: res.test_no_garch(repetitions=draws, seed=seed,
                                                        threads=threads))
        cpu = time.process_time() - cpu
        t_profile, ci = timed(lambda: res.conf_int(method="profile"))
        row = dict(seed=seed, fit_s=t_fit, fit_from_start_s=t_warm, no_garch_s=t_garch,
                   no_garch_cpu_s=cpu,
                   no_garch_draws_used=test.n_used, no_garch_pvalue=test.pvalue,
                   no_garch_statistic=test.statistic, profile_s=t_profile,
                   parameters=len(res.free))
        if before:
            t_garch, old = timed(lambda: before["restricted"].test_no_garch(
                res, repetitions=draws, seed=seed, threads=threads))
            t_profile, (ends, _) = timed(lambda: before["profile"].profile_intervals(res))
            same = old.n_used == test.n_used
            gaps = abs(old.bootstrap_statistics - test.bootstrap_statistics) if same else None
            gap = max(gaps) if same else None
            row.update(before_no_garch_s=t_garch, before_profile_s=t_profile,
                       before_no_garch_statistic=old.statistic,
                       before_no_garch_pvalue=old.pvalue,
                       draws_largest_difference=None if gap is None else float(gap),
                       draws_differing=None if gap is None else int(np.sum(gaps > 1e-7)),
                       profile_largest_difference=max(
                           abs(ends[n][k] - ci.loc[n, k]) for n in ends for k in (0, 1)))
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(pathlib.Path(__file__).resolve().parents[1]
                                         / "build" / "bench-results" / "inference.json"))
    ap.add_argument("--series", type=int, default=5)
    ap.add_argument("--draws", type=int, default=199)
    ap.add_argument("--threads", type=int, default=None,
                    help="the core's threads for the bootstrap (default: every processor)")
    ap.add_argument("--against", metavar="REF", default=None,
                    help="also time restricted.py and profile.py as git revision REF has them")
    args = ap.parse_args()
    before = revision(args.against) if args.against else None

    load = os.getloadavg()[0]
    rows = [one_series(700 + k, args.draws, args.threads, before) for k in range(args.series)]

    def med(key):
        return statistics.median(r[key] for r in rows)

    figures = dict(T=T, series=args.series, draws=args.draws, threads=args.threads, rows=rows,
                   processors=os.cpu_count(), load_before=load, load_after=os.getloadavg()[0],
                   fit_median_s=med("fit_s"), fit_from_start_median_s=med("fit_from_start_s"),
                   no_garch_median_s=med("no_garch_s"), profile_median_s=med("profile_s"),
                   no_garch_cpu_median_s=med("no_garch_cpu_s"),
                   no_garch_over_fit=statistics.median(r["no_garch_s"] / r["fit_s"]
                                                       for r in rows),
                   profile_over_fit_from_start=statistics.median(
                       r["profile_s"] / r["fit_from_start_s"] for r in rows))
    if before:
        figures.update(
            before=args.against,
            before_no_garch_over_fit=statistics.median(r["before_no_garch_s"] / r["fit_s"]
                                                       for r in rows),
            before_profile_over_fit_from_start=statistics.median(
                r["before_profile_s"] / r["fit_from_start_s"] for r in rows))
    f = figures
    threads = f"every processor ({os.cpu_count()})" if args.threads is None else args.threads
    print(f"== inference at T = {T} ({f['series']} series, medians; the core's threads: "
          f"{threads}; load average {f['load_before']:.1f} before, {f['load_after']:.1f} after)")
    print(f"default fit (start search):       {f['fit_median_s'] * 1e3:.1f} ms")
    print(f"fit from its estimates:           {f['fit_from_start_median_s'] * 1e3:.1f} ms")
    print(f"test_no_garch, {f['draws']} draws:     {f['no_garch_median_s']:.2f} s "
          f"({f['no_garch_over_fit']:.0f}x the default fit)")
    # On a shared machine the wall time waits on others' work; the processor
    # time says what the test would take with every processor free.
    free = f["no_garch_cpu_median_s"] / (args.threads or os.cpu_count())
    print(f"  its processor time:             {f['no_garch_cpu_median_s']:.2f} s, over "
          f"{args.threads or os.cpu_count()} free threads {free:.3f} s "
          f"({free / f['fit_median_s']:.0f}x the default fit)")
    print(f"conf_int(method='profile'), {rows[0]['parameters']} parameters: "
          f"{f['profile_median_s']:.2f} s ({f['profile_over_fit_from_start']:.0f}x the fit "
          "from its estimates)")
    print("draws used: " + ", ".join(str(r["no_garch_draws_used"]) for r in rows))
    if before:
        print(f"as {args.against} has them: test_no_garch {f['before_no_garch_over_fit']:.0f}x, "
              f"profile {f['before_profile_over_fit_from_start']:.0f}x")
        for r in rows:
            print(f"  seed {r['seed']}: sup-LR {r['no_garch_statistic']:.6f} against "
                  f"{r['before_no_garch_statistic']:.6f}, p {r['no_garch_pvalue']:.3f} against "
                  f"{r['before_no_garch_pvalue']:.3f}, draws' statistics differ by at most "
                  f"{r['draws_largest_difference']:.2g} ({r['draws_differing']} of "
                  f"{r['no_garch_draws_used']} by more than 1e-7); profile ends by at most "
                  f"{r['profile_largest_difference']:.2g}")

    pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.out).write_text(json.dumps(figures, indent=1) + "\n")


if __name__ == "__main__":
    main()
