#!/usr/bin/env python3
"""How fit_many scales on a cluster and on worker processes, and the
client's memory; prints the figures and writes them as Markdown
(bench/many_bench.py has fit_many in this process against threads).

    .venv/bin/python bench/cluster_bench.py [--workers 1,2,4,15] [--out bench/results/cluster.md]

1. Series fitted per second against the number of workers, for T = 250
   and T = 2000, on a LocalCluster (one thread per worker process), on
   worker processes started for the call (scheduler="processes") and in
   this process on the core's threads (the default, no client), with the
   efficiency against one worker: rate(n) / (n * rate(1)). The plain loop in
   one process on one core (no Dask) is the reference for the cost of the
   machinery.
2. The client's peak memory while 10^5 series of T = 250 go through a
   LocalCluster of every core, read from a generator (a fresh child
   process measures it; its resident set is sampled every 10 ms).
The series are simulated from phi 0.9, sigma_eta 0.5, sigma_eps 1, beta
0.8, alpha 0.1 (a pool of distinct seeded series, used over and over), and
fitted with the default settings (robust covariance). The machine is
shared: the load average before each figure is printed beside it.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import threading
import time
import warnings

import numpy as np

import zantrel
from zantrel import fit_many

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
POOL = 200
ROOT = pathlib.Path(__file__).resolve().parents[1]


def pool_of(T):
    return np.column_stack([zantrel.simulate(T, **TRUE, seed=s) for s in range(POOL)])


def serial_rate(pool, n):
    """Fits per second of a plain loop on one core: the start search's
    refinements would otherwise run on several of the core's threads, and
    the worker processes it is compared with have one each."""
    from zantrel import GarchStateSpace
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t0 = time.perf_counter()
            for j in range(n):
                GarchStateSpace(pool[:, j % POOL]).fit()
            return n / (time.perf_counter() - t0)
    finally:
        os.sched_setaffinity(0, cores)


def timed(pool, n, **where):
    series = [pool[:, j % POOL] for j in range(n)]
    t0 = time.perf_counter()
    table = fit_many(series, **where)
    wall = time.perf_counter() - t0
    assert len(table) == n and not table["error"].any(), table["error"].unique()[:3]
    return n / wall, wall


def scaling(workers, per_worker, Ts):
    from distributed import Client, LocalCluster

    rows = []
    for T in Ts:
        pool = pool_of(T)
        one = serial_rate(pool, POOL)
        rows.append(dict(T=T, engine="one process, plain loop", workers=1, rate=one, wall=None,
                         load=os.getloadavg()[0], start=None))
        print(rows[-1], flush=True)
        for engine in ("LocalCluster", "worker processes", "this process (default)"):
            for w in workers:
                n = per_worker[T] * w
                load = os.getloadavg()[0]
                if engine == "LocalCluster":
                    with LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, Client(cluster) as c:
                        timed(pool, 4 * w, client=c)  # the workers import and warm up
                        rate, wall = timed(pool, n, client=c)
                    start = None
                elif engine == "worker processes":
                    # Each call starts its pool of processes: that start is in the
                    # time; a call of one series per process shows what it costs.
                    start = timed(pool, w, n_workers=w, scheduler="processes")[1]
                    rate, wall = timed(pool, n, n_workers=w, scheduler="processes")
                else:
                    # fit_many's default: this process, w of the core's threads.
                    start = None
                    rate, wall = timed(pool, n, n_workers=w)
                rows.append(dict(T=T, engine=engine, workers=w, rate=rate, wall=wall, load=load,
                                 n=n, start=start))
                print(rows[-1], flush=True)
    return rows


def memory_child(n, T, workers):
    """Runs in a fresh process: peak resident set of this (client) process."""
    import psutil
    from distributed import Client, LocalCluster

    me = psutil.Process()
    peak = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], me.memory_info().rss)
            time.sleep(0.01)

    pool = pool_of(T)
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        fit_many([pool[:, j] for j in range(4 * workers)], client=c)
        base = me.memory_info().rss
        th = threading.Thread(target=sample, daemon=True)
        th.start()
        t0 = time.perf_counter()
        table = fit_many((pool[:, j % POOL].copy() for j in range(n)), client=c)
        wall = time.perf_counter() - t0
        stop.set()
        th.join()
        assert len(table) == n and not table["error"].any()
        size = int(table.memory_usage(deep=True).sum())
    print(f"{base} {peak[0]} {size} {wall}")


def memory(n, T, workers):
    out = subprocess.run([sys.executable, __file__, "--memory-child", str(n), str(T),
                          str(workers)], check=True, capture_output=True, text=True).stdout
    base, peak, size, wall = out.split()[-4:]
    return int(base), int(peak), int(size), float(wall)


def main():
    cores = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workers", default=",".join(str(w) for w in sorted({1, 2, 4, 8, cores})))
    ap.add_argument("--memory-series", type=int, default=100_000)
    ap.add_argument("--out", default=str(ROOT / "bench" / "results" / "cluster.md"))
    ap.add_argument("--memory-child", nargs=3, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory_child:
        memory_child(*args.memory_child)
        return
    workers = [int(w) for w in args.workers.split(",")]
    load0 = os.getloadavg()
    rows = scaling(workers, {250: 800, 2000: 600}, (250, 2000))
    mem_load = os.getloadavg()[0]
    base, peak, size, wall = memory(args.memory_series, 250, cores)
    print(dict(base=base, peak=peak, table=size, wall=wall), flush=True)

    mib = 2.0 ** 20
    out = ["# fit_many: scaling and client memory\n",
           f"Made by `.venv/bin/python bench/cluster_bench.py` on a {cores}-core shared virtual "
           f"machine (load average {load0[0]:.1f} at the start). Other work was running on "
           "it: with a load average of L before a row (last column), about "
           f"{cores} - L cores were free, and rows with more worker processes than that "
           "measure the contention, not fit_many. Series simulated from "
           + ", ".join(f"{k} {v}" for k, v in TRUE.items())
           + ", each fitted with the defaults (robust covariance). One thread per worker "
           "process, Dask's default configuration otherwise. The LocalCluster figures "
           "exclude the cluster's start and the workers' "
           "first imports (a warm-up call); the worker-process figures include the start of "
           "their pool, as every call with scheduler=\"processes\" pays it; in this process "
           "(the default) the workers are the core's threads.\n",
           "*efficiency vs 1*: rate / (n x the rate of 1 worker process of the same engine); "
           "*vs plain loop*: rate / (n x the rate of the plain loop in one process on one "
           "core, no Dask; each of its fits refines the start search's starts on threads, "
           "which on one core cost more than they give, where fit_many's worker processes "
           "refine them on one thread each: hence figures above 100 %). "
           "*start s*: a call without a client starts its processes each time; this is the "
           "wall time of a call with one series per process, and it is inside the wall time "
           "of the row.\n",
           "| T | engine | workers | series | wall s | series / s | efficiency vs 1 "
           "| vs plain loop | start s | load before |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r["wall"] is None:
            out.append(f"| {r['T']} | {r['engine']} | 1 | {POOL} | | {r['rate']:.0f} | | | | "
                       f"{r['load']:.1f} |")
            continue
        one = next(q["rate"] for q in rows
                   if q["T"] == r["T"] and q["engine"] == r["engine"]
                   and q["workers"] == 1)
        eff = r["rate"] / (r["workers"] * one)
        plain = next(q["rate"] for q in rows if q["T"] == r["T"] and q["wall"] is None)
        vs = r["rate"] / (r["workers"] * plain)
        start = "" if r["start"] is None else f"{r['start']:.2f}"
        out.append(f"| {r['T']} | {r['engine']} | {r['workers']} | {r['n']} | {r['wall']:.2f} | "
                   f"{r['rate']:.0f} | {eff:.0%} | {vs:.0%} | {start} | {r['load']:.1f} |")
    out += ["",
            f"## Client memory: {args.memory_series} series of T = 250\n",
            f"A LocalCluster of {cores} worker processes; the series come from a generator "
            "(fresh copies of the pool's series), so the client never holds them all. The "
            "client process also runs the cluster's scheduler (LocalCluster does).\n",
            "| figure | MiB |", "|---|---|",
            f"| resident set after start and warm-up | {base / mib:.0f} |",
            f"| peak resident set during the run | {peak / mib:.0f} |",
            f"| growth | {(peak - base) / mib:.0f} |",
            f"| the returned table (pandas, deep) | {size / mib:.0f} |",
            f"| the series themselves, were they all held (10^5 x 250 x 8 bytes) | "
            f"{args.memory_series * 250 * 8 / mib:.0f} |",
            "",
            f"Wall time {wall:.1f} s ({args.memory_series / wall:.0f} series / s; load average "
            f"{mem_load:.1f} before).\n",
            "What bounds the client's memory: (1) the chunks in flight, at most 4 per worker "
            f"thread ({4 * cores} here), each about 50 000 observations (400 kB as float64, "
            f"so {4 * cores * 0.4:.0f} MB) held by the client and, serialised, by the "
            "scheduler until their results are back; (2) the rows gathered so far, one block "
            f"of numbers per chunk, about {size / args.memory_series:.0f} bytes per series in "
            "the final table, which is the only part that grows with the number of series. "
            "The series already fitted are dropped; a generator is read only as chunks are "
            "sent. A 2-D array or DataFrame given as y is the caller's and stays in memory "
            "whole (fit_many sends views of its columns).\n"]
    text = "\n".join(out) + "\n"
    pathlib.Path(args.out).write_text(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
