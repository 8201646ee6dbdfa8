#!/usr/bin/env python3
"""The size and power of the test of no GARCH (res.test_no_garch), written
into its section of docs/estimation.md (the rest of the file is kept).

    python3 python/study/no_garch_study.py [--size-reps 500 500] [--power-reps 100 50]
                                           [--boot 199] [--power-boot 99] [--threads 8]

Size: series drawn with alpha = beta = 0 (an AR(1) state plus noise) at
T = 200 and T = 1000, each fitted and tested with its own parametric
bootstrap; the share of p-values at or below 5 % (and 10 %) against the
nominal level, with the plain likelihood ratio of alpha = beta = 0 against
chi2_2 beside it (the reference a Wald test of the two would use). Power:
series with beta = 0.8 and alpha = 0.05, 0.1, 0.19. Every replication has
its own seeds from one root seed.
"""
import argparse
import math
import pathlib
import sys
import time
import warnings

import numpy as np
from scipy import stats

import zantrel

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = 20261231
STATE = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0)
MU = 0.5
SIZES = (200, 1000)
# alpha + beta stays below 1: 0.19 is as near 0.2 as the space allows at beta = 0.8.
POWER_ALPHAS = (0.05, 0.1, 0.19)
POWER_BETA = 0.8
HEADING = "## The test of no GARCH: size and power"


def replicate(T, beta, alpha, seeds, boot, threads, label):
    """(bootstrap p-values, plain LR statistics) of the series drawn with
    these weights, one per seed pair."""
    pvalues, plain = [], []
    start = time.time()
    for i, (data_seed, boot_seed) in enumerate(seeds, 1):
        y = zantrel.simulate(T, STATE["phi"], STATE["sigma_eta"], STATE["sigma_eps"], beta,
                             alpha, seed=np.random.default_rng(data_seed)) + MU
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            res = zantrel.GarchStateSpace(y).fit()
            test = res.test_no_garch(repetitions=boot, seed=boot_seed, threads=threads)
        pvalues.append(test.pvalue)
        plain.append(max(0.0, 2.0 * (res.llf - test.null.llf)))
        if i % 25 == 0 or i == len(seeds):
            print(f"{label}: {i}/{len(seeds)} in {time.time() - start:.0f} s", file=sys.stderr)
    return np.array(pvalues), np.array(plain)


def seeds_for(root, n):
    return [tuple(int(s.generate_state(1)[0]) for s in child.spawn(2))
            for child in root.spawn(n)]


def section(size_rows, power_rows, args, seconds):
    chi2_5 = stats.chi2.ppf(0.95, 2)
    lines = [HEADING, "",
             "`res.test_no_garch()` tests alpha = 0 (the factor stays at 1), where beta is not "
             "identified (Andrews 2001): the statistic is the sup over beta in {0, 0.1, ..., "
             "0.9, 0.95} of 2 (llf_beta - llf_0), llf_beta the maximum with beta held and "
             "alpha >= 0 and the rest free, llf_0 the fit with alpha = beta = 0; its p-value "
             "comes from series drawn from that null fit and tested in the same way. Neither "
             "a Wald test nor a plain likelihood ratio against chi2_2 is valid here, and "
             "`wald_test(\"alpha = 0, beta = 0\")` is refused.", "",
             f"Series: a state with phi = {STATE['phi']}, sigma_eta = {STATE['sigma_eta']}, "
             f"noise sigma_eps = {STATE['sigma_eps']}, mu = {MU}, stationary start; the "
             f"full model fitted (mean='constant'), then tested with {args.boot} bootstrap "
             f"draws (size) or {args.power_boot} (power). Root seed {SEED}, "
             f"python/study/no_garch_study.py, {seconds / 60:.0f} minutes on "
             f"{args.threads} threads.", "",
             "Size (alpha = beta = 0): the share of replications rejected; Monte Carlo "
             "standard error sqrt(0.05 x 0.95 / n) beside the 5 % column.", "",
             "| T | replications | sup-LR bootstrap, 5 % | (MC s.e.) | sup-LR bootstrap, 10 % "
             "| plain LR vs chi2_2, 5 % |", "|---|---|---|---|---|---|"]
    for T, p, plain in size_rows:
        n = p.size
        lines.append(f"| {T} | {n} | {np.mean(p <= 0.05):.3f} | "
                     f"{math.sqrt(0.05 * 0.95 / n):.3f} | {np.mean(p <= 0.10):.3f} | "
                     f"{np.mean(plain > chi2_5):.3f} |")
    lines += ["", "The 5 % rate lies " + ", ".join(
        f"{(np.mean(p <= 0.05) - 0.05) / math.sqrt(0.05 * 0.95 / p.size):+.1f} Monte Carlo "
        f"standard errors from 5 % at T = {T}" for T, p, _ in size_rows) + "."]
    lines += ["", f"Power (beta = {POWER_BETA}; alpha + beta stays below 1, so 0.19 stands for 0.2): "
              "the share rejected at 5 %.", "",
              "| T | alpha | replications | sup-LR bootstrap, 5 % | plain LR vs chi2_2, 5 % |",
              "|---|---|---|---|---|"]
    for T, alpha, p, plain in power_rows:
        lines.append(f"| {T} | {alpha:g} | {p.size} | {np.mean(p <= 0.05):.3f} | "
                     f"{np.mean(plain > chi2_5):.3f} |")
    lines += ["", "The plain likelihood ratio against chi2_2 rejects too seldom under the "
              "null: its null distribution has mass at 0 (alpha on its bound) and beta adds "
              "nothing there, so chi2_2 overstates its upper tail. Its power column is for "
              "comparison only.", ""]
    return "\n".join(lines)


def write(text, path):
    """Puts the section in place of its old text (up to the next heading of
    its level), or at the end."""
    doc = path.read_text()
    if HEADING in doc:
        head, rest = doc.split(HEADING, 1)
        nxt = rest.find("\n## ")
        tail = rest[nxt + 1:] if nxt >= 0 else ""
        doc = head + text + ("\n" + tail if tail else "")
    else:
        doc = doc.rstrip("\n") + "\n\n" + text
    path.write_text(doc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-reps", type=int, nargs=2, default=(500, 500),
                    help="replications under the null at T = 200 and T = 1000")
    ap.add_argument("--power-reps", type=int, nargs=2, default=(100, 50),
                    help="replications of each alpha at T = 200 and T = 1000")
    ap.add_argument("--boot", type=int, default=199)
    ap.add_argument("--power-boot", type=int, default=99)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()
    root = np.random.SeedSequence(SEED)
    size_root, power_root = root.spawn(2)
    start = time.time()
    size_rows = []
    for T, reps, branch in zip(SIZES, args.size_reps, size_root.spawn(len(SIZES))):
        p, plain = replicate(T, 0.0, 0.0, seeds_for(branch, reps), args.boot, args.threads,
                             f"size T={T}")
        size_rows.append((T, p, plain))
    power_rows = []
    branches = iter(power_root.spawn(len(SIZES) * len(POWER_ALPHAS)))
    for T, reps in zip(SIZES, args.power_reps):
        for alpha in POWER_ALPHAS:
            p, plain = replicate(T, POWER_BETA, alpha, seeds_for(next(branches), reps),
                                 args.power_boot, args.threads, f"power T={T} alpha={alpha}")
            power_rows.append((T, alpha, p, plain))
    text = section(size_rows, power_rows, args, time.time() - start)
    write(text, pathlib.Path(args.out))
    print(text)


if __name__ == "__main__":
    main()
