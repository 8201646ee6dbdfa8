#!/usr/bin/env python3
"""Writes the section "The PIT tests: size and power" of docs/estimation.md
(replacing it where it stands, the other sections kept): how often
res.test_pit()'s Kolmogorov-Smirnov and Berkowitz tests reject at 5 % and
1 % on series drawn from the model they are tested under.

    python3 python/study/pit_study.py [--replications 500] [--seed N] [--workers 4]

Each replication draws T periods of the model (zantrel.simulate, normal or
t innovations) and computes the PIT (a) at the parameters the series was
drawn from, where the values are iid uniform and the tests' rejections are
their size, (b) at the estimates of the model with the law it was drawn
with (a fit with the start search), over the sample and over the T periods
that follow it (res.extend: periods the estimates did not see), and (c)
for the t series, at the estimates of the normal model: the tests' power to
find the tails the normal model lacks.
"""
import argparse
import math
import multiprocessing
import pathlib
import sys
import time
import warnings

import numpy as np

import zantrel
from sections import put_section

ROOT = pathlib.Path(__file__).resolve().parents[2]
MARK = "## The PIT tests: size and power"
TRUE = dict(phi=0.9, sigma_eta=0.4, sigma_eps=1.0, beta=0.6, alpha=0.25)
T = 300
NU = 5.0
LEVELS = (0.05, 0.01)
ROWS = [("normal", "true parameters"), ("normal", "normal fit"),
        ("normal", "normal fit, next periods"),
        ("t", "true parameters"), ("t", "t fit"), ("t", "t fit, next periods"),
        ("t", "normal fit"), ("t", "normal fit, next periods")]


def _pvalues(res):
    out = res.test_pit()
    return out["ks"]["pvalue"], out["berkowitz"]["pvalue"]


def one(task):
    """The KS and Berkowitz p-values of one replication, by row (NaN where a
    fit did not converge)."""
    seed, law = task
    nu = NU if law == "t" else None
    both = zantrel.simulate(2 * T, **TRUE, seed=seed, dist=law, nu=nu)
    y, later = both[:T], both[T:]
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        given = dict(TRUE, mu=0.0) if nu is None else dict(TRUE, mu=0.0, nu=nu)
        out[(law, "true parameters")] = _pvalues(
            zantrel.GarchStateSpace(y, dist=law).filter(given, cov_type="none"))
        fits = [(law, f"{law} fit", law)] + ([(law, "normal fit", "normal")] if nu else [])
        for a, b, dist in fits:
            res = zantrel.GarchStateSpace(y, dist=dist).fit(cov_type="none")
            lost = (math.nan, math.nan)
            out[(a, b)] = _pvalues(res) if res.converged else lost
            out[(a, b + ", next periods")] = (_pvalues(res.extend(later)) if res.converged
                                              else lost)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--replications", type=int, default=500)
    ap.add_argument("--seed", type=int, default=20270101)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()
    R = args.replications
    began = time.time()
    tasks = [(args.seed + 1000003 * k + r, law) for k, law in enumerate(("normal", "t"))
             for r in range(R)]
    with multiprocessing.Pool(args.workers) as pool:
        results = pool.map(one, tasks, chunksize=8)
    minutes = (time.time() - began) / 60.0
    p = {row: np.array([r[row] for r in results if row in r]) for row in ROWS}

    w = [MARK + "\n"]
    w.append(f"`python/study/pit_study.py --replications {R} --seed {args.seed}` "
             f"({minutes:.1f} minutes on {args.workers} processes): {R} series per law of "
             f"{T} periods drawn by `zantrel.simulate` at phi {TRUE['phi']}, sigma_eta "
             f"{TRUE['sigma_eta']}, sigma_eps {TRUE['sigma_eps']}, beta {TRUE['beta']}, "
             f"alpha {TRUE['alpha']} (stationary start, mu 0), with normal innovations or "
             f"t innovations of nu = {NU:g} scaled to the innovation variance. Each row is "
             "the share of series whose `res.test_pit()` rejects uniformity at the level: "
             "Kolmogorov-Smirnov of the PIT values against U(0, 1), and Berkowitz's LR "
             "(chi2(3)) of iid N(0, 1) against a Gaussian AR(1) in their inverse-normal "
             "values. 'true parameters': the PIT at the parameters drawn from (iid "
             "uniform: the rejections are the tests' size); 'normal fit' / 't fit': at the "
             "estimates of that model (mean constant, the fit's start search; fits that did "
             f"not converge left out), over the sample, and with 'next periods' over the {T} "
             "periods drawn after it, from the sample's end state (`res.extend(later)`).\n")
    head = [f"{name} at {100 * level:g} %" for name in ("KS", "Berkowitz") for level in LEVELS]
    w.append("| series | PIT at | used | " + " | ".join(head) + " |")
    w.append("|---|---|---|" + "---|" * len(head))
    for row in ROWS:
        values = p[row]
        values = values[np.all(np.isfinite(values), axis=1)]
        cells = [f"{np.mean(values[:, j] < level):.3f}" for j in range(2) for level in LEVELS]
        w.append(f"| {row[0]} | {row[1]} | {len(values)} | " + " | ".join(cells) + " |")
    errors = ", ".join(f"{math.sqrt(level * (1 - level) / R):.4f} at {100 * level:g} %"
                       for level in LEVELS)
    w.append(f"\nMonte Carlo standard error of a rejection rate at its level: {errors} "
             "(at the true parameters a rate within twice that of its level is the test "
             "holding its size). The p-values take the parameters as known. At the "
             "estimates, fitted to the very innovations tested, the PIT values lie nearer "
             "uniform than at the truth and the rates fall below the level; over the "
             "periods after the sample the estimates' own error (at this length sigma_eps's "
             "standard error is about 0.3) moves the PIT away from uniform and the rates "
             "rise above it. Neither is a fault of the tests: both are the estimates "
             "standing in for the truth.\n")
    section = "\n".join(w) + "\n"

    put_section(args.out, MARK, section)
    sys.stdout.write(section)


if __name__ == "__main__":
    main()
