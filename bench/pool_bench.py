#!/usr/bin/env python3
"""The core's pool of threads, the prepared series and the filter's rows
into the caller's array; prints the figures (and writes them as JSON).

    .venv/bin/python bench/pool_bench.py [--threads 1,2,4,8,15] [--out FILE]

1. The batch (_core.fit_many) at T = 250: series per second on 1, 2, 4, 8
   and every thread, and the ratio to threads x one thread's rate.
2. fit_many as a user calls it: the default (this process, the core's
   threads), worker processes on request, and the plain loop of fits, at
   T = 250 and T = 2000; res.bootstrap(1000) at T = 200 on the default and
   on worker processes (their start is in the time, as every call pays it).
3. Threads of this process (/proc/self/task) before and after 200 fits.
4. The log-likelihood's cost in model passes (_core.model_loglik, the
   pass alone): _core.fit_loglike on the problem's dict (prepared at each
   call), on a FitPrepared, and model.loglike; value alone and with the
   gradient, T = 10^4 and 10^5.
5. Evaluations of a fit from the true values (no start search), T = 10^3,
   10^4, 10^5, eight seeds each.
6. filter() at T = 10^6: a new 6 x T array per call against out=.
Runs on an older build too (a figure it has no means for is left out), so
the same command gives the figures before and after. The machine is
shared: the load average is printed beside the timings.
"""
import argparse
import inspect
import json
import os
import statistics
import time
import warnings

import numpy as np

import zantrel
from zantrel import GarchStateSpace, _core

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
MODEL7 = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.2, beta=0.6, alpha=0.2, a0=0.0, p0=1.0)
POOL = 200


def load():
    return round(os.getloadavg()[0], 1)


def series(T, n=POOL, seed=0):
    return [zantrel.simulate(T, **TRUE, seed=seed + s) for s in range(n)]


def best_of(fn, repeat=3):
    """Fastest wall time of `repeat` calls: interference only adds time."""
    out = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return min(out)


def batch_scaling(threads, n=3000):
    problems = [GarchStateSpace(y).plan_fit(threads=1).problem for y in series(250)]
    work = [problems[j % POOL] for j in range(n)]
    _core.fit_many(work[:POOL], threads=0)  # the pool starts; the caches warm
    rows, one = [], None
    for k in threads:
        m = n if k > 1 else n // 5
        wall = best_of(lambda: _core.fit_many(work[:m], threads=k), 2)
        rate = m / wall
        one = one or rate
        rows.append(dict(threads=k, series=m, rate=rate, ratio=rate / (k * one), load=load()))
        print(f"batch T=250 threads {k:2d}: {rate:7.0f} series/s, {rate / (k * one):4.0%} of "
              f"{k} x one thread (load {rows[-1]['load']})", flush=True)
    return rows


def quiet(fn, *a, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*a, **kw)


def user_calls(workers):
    rows = []
    for T, n in ((250, 8400), (2000, 1200)):
        pool = series(T)
        ys = [pool[j % POOL] for j in range(n)]
        loop_n = 200 if T == 250 else 60
        wall = best_of(lambda: [quiet(GarchStateSpace(y).fit) for y in pool[:loop_n]], 1)
        rows.append(dict(T=T, how="plain loop of fits", series=loop_n, rate=loop_n / wall,
                         wall=wall, load=load()))
        print(rows[-1], flush=True)
        # An older build's default is a pool of worker processes: it gets
        # `workers` of them, as the shared machine allows.
        default = (("fit_many, default (worker processes)", dict(n_workers=workers))
                   if _default_engine() == "processes" else ("fit_many, default", {}))
        for how, kw in (default,
                        ("fit_many, scheduler='sync' (this process, every thread)",
                         dict(scheduler="sync")),
                        (f"fit_many, scheduler='sync', {workers} threads",
                         dict(scheduler="sync", n_workers=workers)),
                        (f"fit_many, {workers} worker processes",
                         dict(scheduler="processes", n_workers=workers))):
            wall = best_of(lambda: quiet(zantrel.fit_many, ys, **kw), 1)
            rows.append(dict(T=T, how=how, series=n, rate=n / wall, wall=wall, load=load()))
            print(rows[-1], flush=True)
    res = quiet(GarchStateSpace(series(200, 1, seed=77)[0]).fit)
    for how, kw in (("bootstrap(1000), default", {} if "sync" == _default_engine()
                     else dict(n_workers=workers)),
                    (f"bootstrap(1000), {workers} worker processes",
                     dict(scheduler="processes", n_workers=workers))):
        wall = best_of(lambda: quiet(res.bootstrap, 1000, seed=1, **kw), 1)
        rows.append(dict(T=200, how=how, series=1000, rate=1000 / wall, wall=wall, load=load()))
        print(rows[-1], flush=True)
    return rows


def _default_engine():
    old = inspect.signature(zantrel.fit_many).parameters["scheduler"].default
    return "processes" if old == "processes" else "sync"


def tasks():
    return len(os.listdir("/proc/self/task"))


def thread_count():
    ys = series(150, 40, seed=500)
    quiet(GarchStateSpace(ys[0]).fit)
    before = tasks()
    for _ in range(5):
        for y in ys:
            quiet(GarchStateSpace(y).fit)
    out = dict(before=before, after=tasks(), fits=200)
    print(f"threads of this process: {before} after one fit, {out['after']} after 200 more",
          flush=True)
    return out


def passes():
    rows = []
    for T in (10_000, 100_000):
        y = zantrel.simulate(T, **TRUE, seed=3)
        model = GarchStateSpace(y)
        full = np.array([0.85, 0.45, 1.0, 0.75, 0.1, 0.0, np.inf])  # nu = inf: normal noise
        problem = model._problem({})
        model_params = np.array([0.85, 0.45, 1.0, 0.75, 0.1, 0.0, 0.45 ** 2 / (1 - 0.85 ** 2),
                                 0.0])
        number = max(3, 2_000_000 // T)

        def per(fn):
            return min(_per(fn, number) for _ in range(5))

        for grad in (False, True):
            kw = dict(gradient=True) if grad else {}
            base = per(lambda: _core.model_loglik(y, None, model_params, gradient=grad))
            row = dict(T=T, gradient=grad, model_pass_us=base * 1e6,
                       dict=per(lambda: _core.fit_loglike(problem, full, **kw)) / base,
                       load=load())
            if hasattr(_core, "FitPrepared"):
                prepared = _core.FitPrepared(problem)
                row["prepared"] = per(lambda: _core.fit_loglike(prepared, full, **kw)) / base
            row["model"] = per((lambda: model.score(full)) if grad
                               else (lambda: model.loglike(full))) / base
            rows.append(row)
            print(f"T={T:6d} {'value+gradient' if grad else 'value'}: model pass "
                  f"{base * 1e6:8.1f} us; in passes: fit_loglike(dict) {row['dict']:.2f}, "
                  + (f"FitPrepared {row['prepared']:.2f}, " if "prepared" in row else "")
                  + f"model.{'score' if grad else 'loglike'} {row['model']:.2f}", flush=True)
    return rows


def _per(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def evaluations():
    rows = []
    for T in (1_000, 10_000, 100_000):
        ev = []
        for seed in range(8):
            y = zantrel.simulate(T, **TRUE, seed=seed)
            r = quiet(GarchStateSpace(y).fit, start_params=dict(TRUE, mu=0.0), search=False)
            ev.append(int(r.mle_retvals["fcalls"]))
        rows.append(dict(T=T, evaluations=ev, mean=statistics.mean(ev)))
        print(f"from the true values, T={T:6d}: evaluations {ev}, mean "
              f"{statistics.mean(ev):.1f}", flush=True)
    return rows


def filter_out():
    T = 1_000_000
    rng = np.random.default_rng(0)
    y, x = rng.standard_normal(T), rng.uniform(0.5, 2.0, T)
    row = dict(T=T, new=min(_per(lambda: zantrel.filter(y, x, **MODEL7), 5) for _ in range(3)))
    try:
        out = np.empty((6, T))
        zantrel.filter(y, x, **MODEL7, out=out)
        row["out"] = min(_per(lambda: zantrel.filter(y, x, **MODEL7, out=out), 5)
                         for _ in range(3))
    except TypeError:
        pass
    print(f"filter T=1e6: new array {row['new'] * 1e3:.1f} ms"
          + (f", out= {row['out'] * 1e3:.1f} ms" if "out" in row else ", no out="), flush=True)
    return row


def main():
    cores = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", default=",".join(str(k) for k in sorted({1, 2, 4, 8, cores})))
    ap.add_argument("--workers", type=int, default=4,
                    help="worker processes (and threads) of the fit_many comparison")
    ap.add_argument("--out", default=None)
    args = ap.parse_args()
    print(f"{cores} cores, load {load()} at the start", flush=True)
    report = dict(cores=cores,
                  batch=batch_scaling([int(k) for k in args.threads.split(",")]),
                  threads=thread_count(), passes=passes(), evaluations=evaluations(),
                  filter=filter_out(), calls=user_calls(args.workers))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
