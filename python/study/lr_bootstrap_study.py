#!/usr/bin/env python3
"""The size of lr_test's parametric-bootstrap p-value (res.lr_test(...,
bootstrap=B)), beside the asymptotic chi2 / chi-bar-squared p-value of the
same statistic, written into its section of docs/estimation.md.

    python3 python/study/lr_bootstrap_study.py run --null bound --T 200 --reps 500 \
        --shard 0/2 --store /tmp/lr_boot [--boot 199] [--threads 1]
    python3 python/study/lr_bootstrap_study.py write --store /tmp/lr_boot

Two nulls, each true in the series drawn: one inside the space (phi at its
true value, GARCH effects present) and one on a bound (beta = 0 with alpha
inside). Each series is fitted, tested with its own bootstrap of B draws
from the restricted fit, and the share of p-values at or below 5 % (and
10 %) is the test's size. Replication i of a case goes to shard i mod n
and every replication has its own seeds from one root seed, so a split run
gives the figures of one run; each shard stores its replications as it
goes, and `write` gathers what the store holds.
"""
import argparse
import math
import pathlib
import time
import warnings

import numpy as np

import zantrel
import shards
from sections import put_section

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = 20270101
MU = 0.5
# name: (restriction, the series' parameters phi, sigma_eta, sigma_eps, beta, alpha)
NULLS = {
    "interior": ("phi = 0.8", dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.2)),
    "bound": ("beta = 0", dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.0, alpha=0.3)),
}
SIZES = (200, 1000)
HEADING = "## The bootstrap likelihood ratio: size"


def case_seeds(null, T, reps):
    k = list(NULLS).index(null) * len(SIZES) + SIZES.index(T)
    branch = np.random.SeedSequence(SEED).spawn(len(NULLS) * len(SIZES))[k]
    return [tuple(int(s.generate_state(1)[0]) for s in child.spawn(2))
            for child in branch.spawn(reps)]


def one(null, T, data_seed, boot_seed, boot, threads):
    restriction, truth = NULLS[null]
    y = zantrel.simulate(T, **truth, seed=np.random.default_rng(data_seed)) + MU
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y).fit()
        test = res.lr_test(restriction, bootstrap=boot, seed=boot_seed, threads=threads)
    return dict(pvalue=test.bootstrap_pvalue, asymptotic=test.pvalue, statistic=test.statistic,
                n_used=test.n_used, fit_converged=bool(res.converged),
                restricted_converged=bool(test.restricted.converged))


def store_path(store, null, T, shard):
    return pathlib.Path(store) / f"{null}_T{T}_shard{shard[0]}of{shard[1]}.npz"


def run(args):
    k, n = (int(v) for v in args.shard.split("/"))
    seeds = case_seeds(args.null, args.T, args.reps)
    path = store_path(args.store, args.null, args.T, (k, n))
    path.parent.mkdir(parents=True, exist_ok=True)
    rows, start = {}, time.time()
    mine = [i for i in range(args.reps) if i % n == k]
    for done, i in enumerate(mine, 1):
        row = dict(one(args.null, args.T, *seeds[i], args.boot, args.threads), index=i)
        for key, v in row.items():
            rows.setdefault(key, []).append(v)
        shards.keep(path, rows, start, done, len(mine), 25, null=args.null, T=args.T,
                    boot_reps=args.boot)


def gather(store):
    return shards.gather(store, lambda p: (str(p["null"]), int(p["T"])), ("boot_reps",))


def section(data):
    hours = sum(d["seconds"] for d in data.values()) / 3600
    boots = sorted({d["boot_reps"] for d in data.values()})
    lines = [HEADING, "",
             "`res.lr_test(restrictions, bootstrap=B)` adds to the likelihood ratio's "
             "asymptotic p-value (chi2, or the chi-bar-squared mixture for a null on a bound) "
             "a parametric-bootstrap one: B series drawn from the restricted fit, each refitted "
             "with and without the restrictions as the data were, p = (1 + #{LR_b >= LR}) / "
             "(1 + B used). Its size: series drawn under each null, the share of p-values at or "
             "below the level.", "",
             "Nulls: " + "; ".join(
                 f"`{r}` ({null}) in series with " +
                 ", ".join(f"{k} = {v:g}" for k, v in t.items()) + f", mu = {MU}"
                 for null, (r, t) in NULLS.items()) +
             f"; stationary start, mean='constant', B = {' or '.join(map(str, boots))}. "
             f"Root seed {SEED}, python/study/lr_bootstrap_study.py, {hours:.1f} "
             "process-hours (one core thread each). Monte Carlo standard error "
             "sqrt(0.05 x 0.95 / n) beside the 5 % column.", "",
             "| null | T | replications | bootstrap, 5 % | (MC s.e.) | bootstrap, 10 % "
             "| asymptotic, 5 % | asymptotic, 10 % |", "|---|---|---|---|---|---|---|---|"]
    for (null, T), d in sorted(data.items(), key=lambda kv: (list(NULLS).index(kv[0][0]),
                                                               kv[0][1])):
        p, a, n = d["pvalue"], d["asymptotic"], d["pvalue"].size
        lines.append(f"| `{NULLS[null][0]}` | {T} | {n} | {np.mean(p <= 0.05):.3f} | "
                     f"{math.sqrt(0.05 * 0.95 / n):.3f} | {np.mean(p <= 0.10):.3f} | "
                     f"{np.mean(a <= 0.05):.3f} | {np.mean(a <= 0.10):.3f} |")
    se = [(null, T, d, math.sqrt(0.05 * 0.95 / d["pvalue"].size)) for (null, T), d in data.items()]
    lines += ["", "At 5 %, in Monte Carlo standard errors from 5 %: " + "; ".join(
        f"`{NULLS[null][0]}` at T = {T}: bootstrap "
        f"{(np.mean(d['pvalue'] <= 0.05) - 0.05) / e:+.1f}, "
        f"asymptotic {(np.mean(d['asymptotic'] <= 0.05) - 0.05) / e:+.1f}"
        for null, T, d, e in sorted(se, key=lambda r: (list(NULLS).index(r[0]), r[1]))) + ".",
        "", "Draws that entered each bootstrap: at least " +
        ", ".join(f"{int(d['n_used'].min())} of {d['boot_reps']} (`{NULLS[null][0]}`, T = {T})"
                  for (null, T), d in sorted(data.items())) +
        "; the share of replications whose statistic is 0 (the restricted maximum is the "
        "fit's): " + ", ".join(f"{np.mean(d['statistic'] <= 0):.3f} (`{NULLS[null][0]}`, T = {T})"
                               for (null, T), d in sorted(data.items())) + ".", ""]
    return "\n".join(lines)




def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run", help="one shard of one case, stored as it goes")
    r.add_argument("--null", choices=tuple(NULLS), required=True)
    r.add_argument("--T", type=int, choices=SIZES, required=True)
    r.add_argument("--reps", type=int, required=True)
    r.add_argument("--shard", default="0/1", help="k/n: the replications i with i mod n = k")
    r.add_argument("--boot", type=int, default=199)
    r.add_argument("--threads", type=int, default=1)
    r.add_argument("--store", required=True)
    w = sub.add_parser("write", help="the section from the store")
    w.add_argument("--store", required=True)
    w.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()
    if args.command == "run":
        run(args)
        return
    text = section(gather(args.store))
    put_section(args.out, HEADING, text)
    print(text)


if __name__ == "__main__":
    main()
