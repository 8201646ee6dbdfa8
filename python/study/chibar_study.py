#!/usr/bin/env python3
"""The size of lr_test's chi-bar-squared p-value where the null puts two
parameters on their bounds and both stay identified, the weights from the
bounded estimates' correlations (res.lr_test(...).weights), beside the
binomial weights of uncorrelated estimates; written into its section of
docs/estimation.md.

    python3 python/study/chibar_study.py run --null beta --T 500 --reps 5000 --shard 0/1 \
        --store /tmp/chibar
    python3 python/study/chibar_study.py write --store /tmp/chibar

The nulls that keep every other parameter identified (restricted.py's
rules): sigma_eta = 0 needs phi held under the stationary start (else phi
drops out) or the diffuse start, and alpha = 0 needs beta held (else beta
drops out); sigma_eps = 0 takes beta and alpha with it. So:
  beta:    sigma_eta = 0, beta = 0, phi held, stationary start;
  alpha:   sigma_eta = 0, alpha = 0, phi and beta held, stationary start;
  diffuse: sigma_eta = 0, beta = 0 under the diffuse start, phi free, a
           level that stays (phi = 1) observed with ARCH noise, mean='zero'.
Replication i of a null goes to shard i mod n, each with its own seed from
one root seed; each shard stores what it finished as it goes.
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
from zantrel.restricted import chibar_pvalue

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = 20270102
SIZES = (500, 2000)
LEVEL = 2.0
# name: (restriction, model keywords, fit's held values, the series' noise
# and state: phi, sigma_eta, sigma_eps, beta, alpha, mu)
NULLS = {
    "beta": ("sigma_eta = 0, beta = 0", {}, {"phi": 0.8},
             dict(phi=0.8, sigma_eta=0.0, sigma_eps=1.0, beta=0.0, alpha=0.3), 0.5),
    "alpha": ("sigma_eta = 0, alpha = 0", {}, {"phi": 0.6, "beta": 0.5},
              dict(phi=0.6, sigma_eta=0.0, sigma_eps=1.0, beta=0.5, alpha=0.0), 0.5),
    "diffuse": ("sigma_eta = 0, beta = 0", {"init": "diffuse", "mean": "zero"}, {},
                dict(phi=0.0, sigma_eta=0.0, sigma_eps=1.0, beta=0.0, alpha=0.3), LEVEL),
}
HEADING = "## Two parameters on their bounds: the chi-bar-squared weights"


def one(null, T, seed):
    restriction, model_kw, held, truth, shift = NULLS[null]
    y = zantrel.simulate(T, **truth, seed=np.random.default_rng(seed)) + shift
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y, **model_kw).fit(fixed=held)
        lr = res.lr_test(restriction)
    rho = lr.bounded_correlation
    return dict(statistic=lr.statistic, pvalue=lr.pvalue,
                binomial=chibar_pvalue(lr.statistic, 0, 2),
                rho=math.nan if rho is None else float(rho[0, 1]),
                w0=lr.weights[0], w2=lr.weights[2], fit_converged=bool(res.converged),
                restricted_converged=bool(lr.restricted.converged))


def run(args):
    k, n = (int(v) for v in args.shard.split("/"))
    k_case = list(NULLS).index(args.null) * len(SIZES) + SIZES.index(args.T)
    branch = np.random.SeedSequence(SEED).spawn(len(NULLS) * len(SIZES))[k_case]
    seeds = [int(c.generate_state(1)[0]) for c in branch.spawn(args.reps)]
    path = pathlib.Path(args.store) / f"{args.null}_T{args.T}_shard{k}of{n}.npz"
    path.parent.mkdir(parents=True, exist_ok=True)
    rows, start = {}, time.time()
    mine = [i for i in range(args.reps) if i % n == k]
    for done, i in enumerate(mine, 1):
        row = dict(one(args.null, args.T, seeds[i]), index=i)
        for key, v in row.items():
            rows.setdefault(key, []).append(v)
        if done % 500 == 0 or done == len(mine):
            shards.keep(path, rows, start, done, len(mine), 500, null=args.null, T=args.T)


def gather(store):
    return shards.gather(store, lambda p: (str(p["null"]), int(p["T"])), ())


def section(data):
    minutes = sum(d["seconds"] for d in data.values()) / 60
    lines = [HEADING, "",
             "`res.lr_test()` with q parameters on their bounds refers the likelihood ratio to "
             "sum_i w_i chi2_{d+i}, w_i the chance that the projection of N(0, V) on the "
             "orthant (in the metric V^-1) has i positive entries (Shapiro 1985; Kodde and Palm "
             "1986), V the bounded estimates' block of the inverse information. The weights "
             "depend on V's correlations only; for q = 2, w_2 = 1/4 + asin(rho) / (2 pi), "
             "w_1 = 1/2. V is taken from the information in the form sum_t [F_t^-2 dF_t dF_t' "
             "/ 2 + F_t^-1 dv_t dv_t'] at the restricted fit: there the null holds exactly, "
             "while the unrestricted fit lands on the bound itself in about half the samples; "
             "and in that form a standard deviation's row is the variance's scaled by "
             "2 sigma, so the correlations are those of sigma^2, whose bound 0 the theory "
             "takes (the Hessian in sigma is not: as sigma goes to 0 its diagonal keeps the "
             "first derivative 2 dl/dsigma^2).", "",
             "Nulls with two bounds whose other parameters stay identified (alpha = 0 drops "
             "beta unless beta is held, sigma_eps = 0 drops both, sigma_eta = 0 under the "
             "stationary start drops phi unless phi is held):", ""]
    for null, (restriction, model_kw, held, truth, shift) in NULLS.items():
        kw = ", ".join(f"{k}={v!r}" for k, v in model_kw.items()) or "stationary start"
        hold = ", ".join(f"{k} = {v:g}" for k, v in held.items()) or "nothing"
        lines.append(f"- `{restriction}` ({null}): {kw}, holding {hold}; series "
                     "with " + ", ".join(f"{k} = {v:g}" for k, v in truth.items()
                                         if k not in held and (null, k) != ("diffuse", "phi")) +
                     (f", plus a level {shift:g} that stays (phi = 1)" if null == "diffuse"
                      else f", mu = {shift:g}"))
    lines += ["", f"Root seed {SEED}, python/study/chibar_study.py, {minutes:.0f} process-"
              "minutes. Rejection rates at 5 % and 10 % with the weights from V and with the "
              "binomial 1/4, 1/2, 1/4; the Monte Carlo standard error at 5 % is "
              "sqrt(0.05 x 0.95 / n).", "",
              "| null | T | replications | rho: median, 5 % - 95 % | w_2: median | from V, 5 % "
              "| (MC s.e.) | from V, 10 % | binomial, 5 % | binomial, 10 % | LR = 0 |",
              "|---|---|---|---|---|---|---|---|---|---|---|"]
    for (null, T), d in sorted(data.items(), key=lambda kv: (list(NULLS).index(kv[0][0]),
                                                               kv[0][1])):
        n = d["pvalue"].size
        lo, med, hi = np.nanpercentile(d["rho"], [5, 50, 95])
        lines.append(f"| `{NULLS[null][0]}` ({null}) | {T} | {n} | "
                     f"{med:+.3f}, {lo:+.3f} - {hi:+.3f} | {np.median(d['w2']):.4f} | "
                     f"{np.mean(d['pvalue'] <= 0.05):.3f} | "
                     f"{math.sqrt(0.05 * 0.95 / n):.3f} | {np.mean(d['pvalue'] <= 0.10):.3f} | "
                     f"{np.mean(d['binomial'] <= 0.05):.3f} | "
                     f"{np.mean(d['binomial'] <= 0.10):.3f} | "
                     f"{np.mean(d['statistic'] <= 0):.3f} |")
    lines += ["", *notes(data), ""]
    return "\n".join(lines)


def notes(data):
    """What the table shows, with its figures."""
    def band(null):
        return ", ".join(f"{np.subtract(*np.nanpercentile(data[k]['rho'], [95, 5])) / 2:.3f} "
                         f"at T = {k[1]}" for k in sorted(data) if k[0] == null)

    def zero(null):
        return ", ".join(f"{np.mean(data[k]['statistic'] <= 0):.2f} at T = {k[1]}"
                         for k in sorted(data) if k[0] == null)

    def gap(key):
        d = data[key]
        return float(np.max(np.abs(d["pvalue"] - d["binomial"])))

    rates = [np.mean(d["pvalue"] <= 0.05) for k, d in data.items() if k[0] != "diffuse"]
    out = []
    if any(k[0] == "beta" for k in data):
        out.append(
            "The weights: in these nulls the two bounded estimates are uncorrelated in the "
            "limit. With sigma_eta = 0 and beta = 0 the correlation the information gives "
            "scatters around 0 by +-" + band("beta") + " (half the 5 % - 95 % range), "
            "shrinking as 1/sqrt(T): sampling noise. With sigma_eta = 0 and alpha = 0 (beta "
            "held) it is 0 to rounding. So w_2 stays within " +
            f"{max(np.max(np.abs(d['w2'] - 0.25)) for d in data.values()):.3f} of 1/4 and "
            "the two p-values differ by at most " +
            f"{max(gap(k) for k in data):.4f}; the weights' code is checked on correlated "
            "V in tests/test_chibar.py against projected normal draws.")
    if any(k[0] in ("beta", "alpha") for k in data):
        out += ["", "The size: the chi-bar-squared p-value is conservative at these lengths. The "
                "statistic is 0 (both estimates on their bounds) in " + zero("beta") +
                " (beta null) and " + zero("alpha") + " (alpha null) of the replications, "
                "against the limit's w_0 = 1/4: the estimates pile up on their bounds more "
                "often than the limit says, and the rejection rate at 5 % stays between " +
                f"{min(rates):.3f} and {max(rates):.3f}."]
    if any(k[0] == "diffuse" for k in data):
        out += ["", "The diffuse null is not a regular one: with the level held by phi = 1 and "
                "sigma_eta = 0 the model is the local level with a zero state variance, where "
                "the estimate piles up at 0 with a probability that does not go to 1/2 "
                "(Shephard and Harvey 1990); the statistic is 0 in " + zero("diffuse") +
                " and the chi-bar-squared p-value rejects far below its level. There the "
                "bootstrap p-value (`lr_test(..., bootstrap=B)`) is the one to use."]
    return out




def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run", help="one shard of one null, stored as it goes")
    r.add_argument("--null", choices=tuple(NULLS), required=True)
    r.add_argument("--T", type=int, choices=SIZES, required=True)
    r.add_argument("--reps", type=int, required=True)
    r.add_argument("--shard", default="0/1", help="k/n: the replications i with i mod n = k")
    r.add_argument("--store", required=True)
    w = sub.add_parser("write", help="the section from the store")
    w.add_argument("--store", required=True)
    w.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()
    if args.command == "run":
        run(args)
        return
    data = gather(args.store)
    text = section(data)
    put_section(args.out, HEADING, text)
    print(text)


if __name__ == "__main__":
    main()
