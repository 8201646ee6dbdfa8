#!/usr/bin/env python3
"""How fit_many scales in this process; prints the figures, keeps them as
JSON and writes them as Markdown, beside those of another build.

    .venv/bin/python bench/many_bench.py --json FILE [--threads 1,2,4,8,15]
    .venv/bin/python bench/many_bench.py --report BEFORE.json AFTER.json [--out FILE]

The first form measures the build on PYTHONPATH (an older one too: the
same command gives the figures before and after); the second writes the
Markdown of two such runs (default bench/results/many.md).

For T = 250 and T = 2000, series simulated from phi 0.9, sigma_eta 0.5,
sigma_eps 1, beta 0.8, alpha 0.1 (a pool of distinct seeded series, used
over and over), fitted with the default settings (robust covariance, the
start search):
1. The synchronous loop, GarchStateSpace(y).fit() one series after
   another, in a process held to one core: one thread's series/s, the
   measure of the rest.
2. The core's batch alone (_core.fit_many on the series' problems, built
   beforehand) on k threads.
3. fit_many(ys, n_workers=k) as a user calls it: the models, the plans, the
   core's batch and the table, on k of the core's threads.
4. For a few series (T = 250), fit_many's default against the synchronous
   loop a user would write (unpinned).
Each rate is the best of two runs (interference only adds time); the load
average before each row is printed beside it: the machine is shared, and
with a load of L only about cores - L cores are free for the row.
"""
import argparse
import json
import os
import pathlib
import sys
import time
import warnings

import numpy as np

import zantrel
from zantrel import GarchStateSpace, _core, fit_many

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
POOL = 200
ROOT = pathlib.Path(__file__).resolve().parents[1]
# Series per thread of a row: about 1.5 s of fits at T = 250.
PER_THREAD = {250: 600, 2000: 120}
LOOP = {250: 200, 2000: 40}


def load():
    return round(os.getloadavg()[0], 1)


def pool_of(T):
    return [zantrel.simulate(T, **TRUE, seed=s) for s in range(POOL)]


def best_rate(fn, n, repeat=2):
    walls = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        walls.append(time.perf_counter() - t0)
    return n / min(walls)


def loop_rate(T, n):
    """One thread's synchronous series/s, in a child process held to one
    core from its start: every thread it starts (the core's pool, which the
    start search's refinements use) shares that core. Holding only this
    thread would leave the pool's threads free to run on the others."""
    import subprocess

    core = min(os.sched_getaffinity(0))
    done = subprocess.run([sys.executable, __file__, "--loop-child", str(T), str(n)],
                          preexec_fn=lambda: os.sched_setaffinity(0, {core}), check=True,
                          capture_output=True, text=True)
    return float(done.stdout.split()[-1])


def loop_child(T, n):
    assert len(os.sched_getaffinity(0)) == 1
    pool = pool_of(T)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        GarchStateSpace(pool[0]).fit()  # the imports and the pool's start
        print(best_rate(lambda: [GarchStateSpace(pool[j % POOL]).fit() for j in range(n)], n))


def measure(threads, Ts):
    rows = []
    for T in Ts:
        pool = pool_of(T)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            problems = [GarchStateSpace(y).plan_fit(threads=1).problem for y in pool]
            fit_many(pool[:20])  # the core's threads start; the imports are done
        row = dict(T=T, what="loop", threads=1, series=LOOP[T], load=load())
        row["rate"] = loop_rate(T, LOOP[T])
        rows.append(row)
        print(row, flush=True)
        for k in threads:
            n = PER_THREAD[T] * k
            work = [problems[j % POOL] for j in range(n)]
            row = dict(T=T, what="core", threads=k, series=n, load=load())
            row["rate"] = best_rate(lambda: _core.fit_many(work, threads=k), n)
            rows.append(row)
            print(row, flush=True)
            ys = [pool[j % POOL] for j in range(n)]
            row = dict(T=T, what="fit_many", threads=k, series=n, load=load())
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                row["rate"] = best_rate(lambda: fit_many(ys, n_workers=k), n)
            rows.append(row)
            print(row, flush=True)
    return rows


def small(T, sizes):
    """fit_many's default against the synchronous loop a user would write
    (GarchStateSpace(y).fit() one after another, unpinned: each fit's start
    search refines on threads) for a few series."""
    pool = pool_of(T)
    rows = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for n in sizes:
            ys = pool[:n]
            row = dict(T=T, series=n, load=load())
            row["loop"] = best_rate(lambda: [GarchStateSpace(y).fit() for y in ys], n, 3)
            row["fit_many"] = best_rate(lambda: fit_many(ys), n, 3)
            rows.append(row)
            print(row, flush=True)
    return rows


def profile(T, threads, n=600):
    """Where a series' time goes at T: the core's fit (its evaluations,
    the start search's design alone), the processor time per fit on one
    thread and on every thread (against the wall time x threads: what the
    threads waited for a processor), and fit_many's Python work per series
    in this process (the models and plans; the outcomes into rows)."""
    import resource

    from zantrel import engine

    pool = pool_of(T)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        problems = [GarchStateSpace(y).plan_fit(threads=1).problem for y in pool]
    work = [problems[j % POOL] for j in range(n)]
    out = dict(T=T)
    outcomes = _core.fit_many(problems, threads=0)
    out["evaluations"] = float(np.mean([o["evaluations"] for o in outcomes]))
    design = [dict(p, maxiter=0, cov_type="none") for p in problems]
    out["design_ms"] = 1e3 / best_rate(lambda: _core.fit_many(design, threads=1), POOL)

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    for k in (1, threads):
        m = n if k > 1 else n // 3
        c0, t0 = cpu(), time.perf_counter()
        _core.fit_many(work[:m], threads=k)
        wall, used = time.perf_counter() - t0, cpu() - c0
        out[f"cpu_ms_{k}"] = 1e3 * used / m
        out[f"wall_ms_{k}"] = 1e3 * wall * k / m
        out[f"load_{k}"] = load()
    if hasattr(engine, "_plan_chunk"):
        chunk = engine._Chunk([(y, None, None) for y in pool])
        names = engine._probe(GarchStateSpace, {}, {})
        t0 = time.perf_counter()
        planned = engine._plan_chunk(chunk, GarchStateSpace, names, {}, {})
        out["plan_us"] = 1e6 * (time.perf_counter() - t0) / POOL
        got = _core.fit_many(planned.problems(), threads=0)
        t0 = time.perf_counter()
        engine._finish_chunk(planned, got, False)
        out["finish_us"] = 1e6 * (time.perf_counter() - t0) / POOL
    print(out, flush=True)
    return out


def _find(rows, T, what, k):
    return next((r for r in rows if r["T"] == T and r["what"] == what and r["threads"] == k),
                None)


def report(before_path, after_path, out):
    runs = [json.loads(pathlib.Path(p).read_text()) for p in (before_path, after_path)]
    before, after = (r["rows"] for r in runs)
    cores = runs[1]["cores"]
    lines = [
        "# fit_many in this process: series per second against threads\n",
        f"Made by `bench/many_bench.py` on a {cores}-core shared virtual machine, once "
        f"against the build of commit {runs[0]['commit']} (*before*) and once against "
        f"commit {runs[1]['commit']} (*after*). Series simulated from "
        + ", ".join(f"{k} {v}" for k, v in TRUE.items())
        + ", each fitted with the defaults (robust covariance, the start search). "
        "Each rate is the best of two runs.\n",
        "*loop*: GarchStateSpace(y).fit() one series after another in a process held to "
        "one core (every thread of it), one thread's synchronous rate. *core*: the core's "
        "batch alone "
        "(`_core.fit_many` on problems built beforehand). *fit_many*: `fit_many(ys, "
        "n_workers=k)` as a user calls it, the models, the plans and the table included. "
        "*vs k x loop*: rate / (k x the loop's rate of the same build). Before, "
        "fit_many(n_workers=k) had two chunks in the core at once, each on k threads (up to "
        "2k threads, hence its figures above the core's own on few threads); after, one "
        "chunk at a time on k threads, the next one planned meanwhile.\n",
        "The machine is shared with other work: with a load average of L before a row "
        "(the last columns, before / after) only about "
        f"{cores} - L cores were free, and a row with more threads than that measures the "
        "contention as much as the code.\n",
    ]
    for T in sorted({r["T"] for r in after}):
        lines += [f"## T = {T}\n",
                  "| what | threads | series | before series/s | before vs k x loop "
                  "| after series/s | after vs k x loop | load before / after |",
                  "|---|---|---|---|---|---|---|---|"]
        loops = [_find(rows, T, "loop", 1) for rows in (before, after)]
        for what in ("loop", "core", "fit_many"):
            for k in sorted({r["threads"] for r in after if r["T"] == T and r["what"] == what}):
                pair = [_find(rows, T, what, k) for rows in (before, after)]
                cells = []
                for r, lp in zip(pair, loops):
                    if r is None:
                        cells += ["", ""]
                    else:
                        cells += [f"{r['rate']:.0f}", f"{r['rate'] / (k * lp['rate']):.0%}"]
                loads = " / ".join("" if r is None else f"{r['load']:.1f}" for r in pair)
                n = pair[1]["series"]
                lines.append(f"| {what} | {k} | {n} | " + " | ".join(cells) + f" | {loads} |")
        lines.append("")
    if "profile" in runs[1]:
        pr = runs[1]["profile"]
        k = cores
        lines += ["## Where a series' time goes (T = 250, after)\n",
                  f"- The core's fit: {pr['cpu_ms_1']:.2f} ms of processor time on one thread, "
                  f"{pr['evaluations']:.0f} evaluations of the log-likelihood on average (the "
                  "start search's design, the refinements of its best points and the default "
                  f"start's fit); the design alone {pr['design_ms']:.2f} ms. "
                  f"{cores} threads at 1.5 ms a fit would make 10,000 series/s.",
                  f"- On {k} threads: {pr[f'cpu_ms_{k}']:.2f} ms of processor time per fit "
                  f"({pr[f'cpu_ms_{k}'] / pr['cpu_ms_1']:.2f} times one thread's) against "
                  f"{pr[f'wall_ms_{k}']:.2f} ms of wall time x threads (load "
                  f"{pr[f'load_{k}']:.1f} before): the gap between the two is the time the "
                  "threads waited for a processor; processor time above one thread's is the "
                  "same work running slower (shared caches and memory, the clock of a busy "
                  "machine, or contention in the code).",
                  ]
        if "plan_us" in pr:
            lines.append(f"- fit_many's Python work per series, under the interpreter lock: "
                         f"{pr['plan_us']:.0f} us for the model and its plan, "
                         f"{pr['finish_us']:.0f} us for the outcome's row and warnings; "
                         "done beside the core's fits of the chunk before, it caps fit_many "
                         f"near {1e6 / (pr['plan_us'] + pr['finish_us']):.0f} series/s.")
            core = _find(after, 250, "core", k)
            many = _find(after, 250, "fit_many", k)
            if core and many:
                lines.append(
                    f"- On {k} threads fit_many made {many['rate']:.0f} series/s, "
                    f"{many['rate'] / core['rate']:.0%} of the core's batch alone "
                    f"({core['rate']:.0f}, {1e6 / core['rate']:.0f} us a series): this "
                    "thread's work per series is close to the core's there, so the two "
                    "wait on each other at times, and this thread takes a processor from "
                    "the fits. On fewer threads the core sets the pace.")
        lines.append("")
    if "small" in runs[1]:
        lines += ["## A few series\n",
                  "fit_many's default (every core) against the synchronous loop a user "
                  "would write, GarchStateSpace(y).fit() one series after another (unpinned: "
                  "each fit's start search refines its starts on threads); best of three.\n",
                  "| T | series | before loop series/s | before fit_many | after loop | "
                  "after fit_many | load before / after |",
                  "|---|---|---|---|---|---|---|"]
        for r in runs[1]["small"]:
            b = next((q for q in runs[0].get("small", ())
                      if q["T"] == r["T"] and q["series"] == r["series"]), None)
            cells = ["", ""] if b is None else [f"{b['loop']:.0f}", f"{b['fit_many']:.0f}"]
            loads = ("" if b is None else f"{b['load']:.1f}") + f" / {r['load']:.1f}"
            lines.append(f"| {r['T']} | {r['series']} | " + " | ".join(cells)
                         + f" | {r['loop']:.0f} | {r['fit_many']:.0f} | {loads} |")
        lines.append("")
    text = "\n".join(lines) + "\n"
    pathlib.Path(out).write_text(text)
    sys.stdout.write(text)


def commit():
    """This checkout's commit (pass --commit for a build of another)."""
    import subprocess

    done = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else "?"


def main():
    cores = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", default=",".join(str(k) for k in sorted({1, 2, 4, 8, cores})))
    ap.add_argument("--T", default="250,2000")
    ap.add_argument("--json", help="where to keep this run's figures")
    ap.add_argument("--small", default="1,2,4,8,15,60",
                    help="numbers of series of the comparison with the loop at T = 250")
    ap.add_argument("--commit", help="the commit the build on PYTHONPATH is of")
    ap.add_argument("--report", nargs=2, metavar=("BEFORE", "AFTER"))
    ap.add_argument("--out", default=str(ROOT / "bench" / "results" / "many.md"))
    ap.add_argument("--loop-child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.loop_child:
        loop_child(*args.loop_child)
        return
    if args.report:
        report(*args.report, args.out)
        return
    print(f"{cores} cores, load {load()} at the start; zantrel from {zantrel.__file__}",
          flush=True)
    run = dict(cores=cores, commit=args.commit or commit())
    if args.small:
        run["small"] = small(250, [int(n) for n in args.small.split(",")])
    run["profile"] = profile(250, cores)
    run["rows"] = measure([int(k) for k in args.threads.split(",")],
                          [int(T) for T in args.T.split(",")])
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(run, indent=1))


if __name__ == "__main__":
    main()
