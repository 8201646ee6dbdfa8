#!/usr/bin/env python3
"""The size and power of the test of no GARCH (res.test_no_garch), written
into its section of docs/estimation.md (the rest of the file is kept).

    python3 python/study/no_garch_study.py run --case size --T 1000 --reps 500 \
        --shard 0/3 --store /tmp/no_garch [--boot 199] [--threads 1]
    python3 python/study/no_garch_study.py write --store /tmp/no_garch

Size: series drawn with alpha = beta = 0 (an AR(1) state plus noise) at
T = 200 and T = 1000, each fitted and tested with its own parametric
bootstrap; the share of p-values at or below 5 % (and 10 %) against the
nominal level, with the plain likelihood ratio of alpha = beta = 0 against
chi2_2 beside it (the reference a Wald test of the two would use). Power:
series with beta = 0.8 and alpha = 0.05, 0.1, 0.19. Every replication has
its own seeds from one root seed, so a run split in shards (replication i
goes to shard i mod n) gives the figures of one run. Each shard stores its
replications as it goes (one .npz per case, T and shard), so a stopped run
keeps what it finished; `write` gathers the store.

Besides the p-value each replication keeps what a size off 5 % would be
traced to: the observed sup-LR and its grid point, whether the fits of the
observed series converged, the bootstrap's statistics, how many of its
draws' fits did not converge.
"""
import argparse
import math
import pathlib
import time
import warnings

import numpy as np
from scipy import stats

import zantrel
import shards
from sections import put_section

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = 20261231
STATE = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0)
MU = 0.5
SIZES = (200, 1000)
# alpha + beta stays below 1: 0.19 is as near 0.2 as the space allows at beta = 0.8.
POWER_ALPHAS = (0.05, 0.1, 0.19)
POWER_BETA = 0.8
HEADING = "## The test of no GARCH: size and power"


def seeds_for(root, n):
    return [tuple(int(s.generate_state(1)[0]) for s in child.spawn(2))
            for child in root.spawn(n)]


def case_seeds(case, T, alpha, reps):
    """The (data, bootstrap) seed pairs of one case: the branch of the root
    seed for size at this T, or for power at this T and alpha."""
    size_root, power_root = np.random.SeedSequence(SEED).spawn(2)
    if case == "size":
        branch = size_root.spawn(len(SIZES))[SIZES.index(T)]
    else:
        k = SIZES.index(T) * len(POWER_ALPHAS) + POWER_ALPHAS.index(alpha)
        branch = power_root.spawn(len(SIZES) * len(POWER_ALPHAS))[k]
    return seeds_for(branch, reps)


def one(T, beta, alpha, data_seed, boot_seed, boot, threads):
    """The test of one series drawn with these weights: a dict of what is kept."""
    y = zantrel.simulate(T, STATE["phi"], STATE["sigma_eta"], STATE["sigma_eps"], beta,
                         alpha, seed=np.random.default_rng(data_seed)) + MU
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y).fit()
        test = res.test_no_garch(repetitions=boot, seed=boot_seed, threads=threads)
    boot_stats = np.full(boot, np.nan)
    boot_stats[:test.n_used] = test.bootstrap_statistics
    return dict(pvalue=test.pvalue, plain=max(0.0, 2.0 * (res.llf - test.null.llf)),
                statistic=test.statistic, at_beta=test.beta,
                fit_converged=bool(res.converged), null_converged=bool(test.null.converged),
                fit_beta=float(res.params["beta"]), fit_alpha=float(res.params["alpha"]),
                n_used=test.n_used, n_not_converged=test.n_not_converged, boot=boot_stats)


def reference(args):
    """The statistic's null law at the truth, without bootstraps: the sup-LR
    of n series drawn at the true null by zantrel.simulate (as the size
    replications are) and of n drawn by the results' simulate at the same
    values (as the bootstrap draws are), stored in reference_T{T}.npz."""
    from zantrel import restricted

    rng = np.random.default_rng(np.random.SeedSequence(SEED).spawn(3)[2].spawn(len(SIZES))[
        SIZES.index(args.T)])
    truth = dict(STATE, beta=0.0, alpha=0.0, mu=MU)
    start = time.time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        data = np.column_stack([zantrel.simulate(args.T, STATE["phi"], STATE["sigma_eta"],
                                                 STATE["sigma_eps"], 0.0, 0.0, seed=rng) + MU
                                for _ in range(args.n)])
        at = zantrel.GarchStateSpace(data[:, 0]).filter(truth)
        drawn = np.array(at.simulate(args.T, repetitions=args.n, anchor="start", seed=rng),
                         dtype=float).reshape(args.T, -1)
        # the model and held values the size replications' fits have, from any of the series
        res = zantrel.GarchStateSpace(data[:, 0]).fit()
        plan = restricted._SupPlan(res.model, {}, restricted.NO_GARCH_GRID)
        out = {}
        for name, ys in (("data", data), ("drawn", drawn)):
            tested = restricted._sup_lr(plan, restricted._draw_problems(res, ys), args.threads)
            out[name] = np.array([d[2] if d else np.nan for d in tested])
    path = pathlib.Path(args.store) / f"reference_T{args.T}.npz"
    path.parent.mkdir(parents=True, exist_ok=True)
    np.savez(path, T=args.T, seconds=time.time() - start, **out)


def store_path(store, case, T, alpha, shard, first=0):
    """Where a shard stores its replications; a run that extends a case
    (replications from `first` on) gets files of its own beside the earlier
    run's, and gather joins both."""
    tag = f"{case}_T{T}" + (f"_a{alpha:g}" if case == "power" else "")
    tag += f"_from{first}" if first else ""
    return pathlib.Path(store) / f"{tag}_shard{shard[0]}of{shard[1]}.npz"


def run(args):
    k, n = (int(v) for v in args.shard.split("/"))
    beta, alpha = (0.0, 0.0) if args.case == "size" else (POWER_BETA, args.alpha)
    seeds = case_seeds(args.case, args.T, alpha, args.reps)
    mine = [i for i in range(args.first, args.reps) if i % n == k]
    path = store_path(args.store, args.case, args.T, alpha, (k, n), args.first)
    path.parent.mkdir(parents=True, exist_ok=True)
    rows = {}
    start = time.time()
    for done, i in enumerate(mine, 1):
        row = one(args.T, beta, alpha, *seeds[i], args.boot, args.threads)
        row["index"] = i
        for key, v in row.items():
            rows.setdefault(key, []).append(v)
        shards.keep(path, rows, start, done, len(mine), 10, case=args.case, T=args.T,
                    alpha=alpha, beta=beta, boot_reps=args.boot, threads=args.threads)


def gather(store):
    """{(case, T, alpha): dict of arrays over the replications, in index
    order, with the process-seconds spent}."""
    return shards.gather(store, lambda p: (str(p["case"]), int(p["T"]), float(p["alpha"])),
                         ("boot_reps",))


def kept_power(path):
    """The power paragraph and table of the section now in the file, kept
    where the store holds no power runs (they are not rerun with the size),
    marked as from the run that wrote them."""
    doc = path.read_text() if path.exists() else ""
    if HEADING not in doc:
        return []
    old = doc.split(HEADING, 1)[1].split("\n## ", 1)[0].splitlines()
    start = next((i for i, line in enumerate(old) if line.startswith("Power (")), None)
    if start is None:
        return []
    end = start + 1
    while end < len(old) and (not old[end] or old[end].startswith("|")) and \
            not (old[end] == "" and end + 1 < len(old) and old[end + 1] and
                 not old[end + 1].startswith("|") and end > start + 2):
        end += 1
    block = old[start:end]
    while block and not block[-1]:
        block.pop()
    if "(kept from" not in block[0]:
        block[0] = block[0].rstrip() + " (kept from the run before this one, which drew " \
            "99 bootstrap series per test; not rerun here.)"
    return block


def section(data, notes=(), kept=()):
    chi2_5 = stats.chi2.ppf(0.95, 2)
    size = sorted((T, d) for (c, T, _), d in data.items() if c == "size")
    power = sorted((T, a, d) for (c, T, a), d in data.items() if c == "power")
    hours = sum(d["seconds"] for d in data.values()) / 3600
    boots = sorted({d["boot_reps"] for d in data.values()})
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
             f"full model fitted (mean='constant'), then tested with "
             f"{' or '.join(str(b) for b in boots)} bootstrap draws. Root seed {SEED}, "
             f"python/study/no_garch_study.py, {hours:.1f} process-hours (one core "
             "thread each).", "",
             "Size (alpha = beta = 0): the share of replications rejected; Monte Carlo "
             "standard error sqrt(0.05 x 0.95 / n) beside the 5 % column.", "",
             "| T | replications | sup-LR bootstrap, 5 % | (MC s.e.) | sup-LR bootstrap, 10 % "
             "| plain LR vs chi2_2, 5 % |", "|---|---|---|---|---|---|"]
    for T, d in size:
        p, n = d["pvalue"], d["pvalue"].size
        lines.append(f"| {T} | {n} | {np.mean(p <= 0.05):.3f} | "
                     f"{math.sqrt(0.05 * 0.95 / n):.3f} | {np.mean(p <= 0.10):.3f} | "
                     f"{np.mean(d['plain'] > chi2_5):.3f} |")
    if size:
        off = [(T, (np.mean(d["pvalue"] <= 0.05) - 0.05)
                / math.sqrt(0.05 * 0.95 / d["pvalue"].size)) for T, d in size]
        lines += ["", "The 5 % rate lies " + ", ".join(
            f"{z:+.1f} Monte Carlo standard errors from 5 % at T = {T}" for T, z in off) + "."]
    if power:
        lines += ["", f"Power (beta = {POWER_BETA}; alpha + beta stays below 1, so 0.19 stands "
                  "for 0.2): the share rejected at 5 %.", "",
                  "| T | alpha | replications | sup-LR bootstrap, 5 % | plain LR vs chi2_2, 5 % |",
                  "|---|---|---|---|---|"]
        for T, alpha, d in power:
            lines.append(f"| {T} | {alpha:g} | {d['pvalue'].size} | "
                         f"{np.mean(d['pvalue'] <= 0.05):.3f} | "
                         f"{np.mean(d['plain'] > chi2_5):.3f} |")
    elif kept:
        lines += ["", *kept]
    lines += ["", "The plain likelihood ratio against chi2_2 rejects too seldom under the "
              "null: its null distribution has mass at 0 (alpha on its bound) and beta adds "
              "nothing there, so chi2_2 overstates its upper tail."
              + (" Its power column is for comparison only." if power or kept else ""), ""]
    for note in notes:
        lines += [note, ""]
    return "\n".join(lines)


def references(store):
    """{T: {"data": sup-LR at the truth, "drawn": the same by the bootstrap's
    generator}} from the store's reference files."""
    out = {}
    for path in sorted(pathlib.Path(store).glob("reference_T*.npz")):
        with np.load(path) as f:
            out[int(f["T"])] = {"data": f["data"], "drawn": f["drawn"]}
    return out


def reference_lines(data, refs):
    """What the reference draws say of the size replications: the null law
    at the truth against the bootstraps' (pooled), and the size the
    bootstraps' 5 % points give on the truth's statistics."""
    lines = []
    for T, ref in sorted(refs.items()):
        d = data.get(("size", T, 0.0))
        if d is None:
            continue
        pooled = d["boot"][np.isfinite(d["boot"])]
        q = [0.5, 0.9, 0.95]
        # each replication's bootstrap 5 % point, applied to the truth's statistics
        points = np.array([np.sort(b[np.isfinite(b)])[::-1][9] for b in d["boot"]
                           if np.sum(np.isfinite(b)) >= 10])
        size = np.mean([np.mean(ref["data"] > c) for c in points])
        ks = stats.ks_2samp(ref["data"], pooled).pvalue
        ks_data = stats.ks_2samp(ref["data"], d["statistic"]).pvalue
        lines.append(
            f"At T = {T}, the statistic's null law at the truth from {ref['data'].size} "
            f"further series (no bootstrap; `no_garch_study.py reference`) has quantiles 50, "
            f"90, 95 % of {', '.join(f'{v:.2f}' for v in np.quantile(ref['data'], q))}; drawn "
            f"by the bootstrap's own generator at the same values, "
            f"{', '.join(f'{v:.2f}' for v in np.quantile(ref['drawn'], q))}; the bootstraps' "
            f"draws, pooled over the replications, "
            f"{', '.join(f'{v:.2f}' for v in np.quantile(pooled, q))} (Kolmogorov-Smirnov p "
            f"{ks:.2f} against the truth's); the replications' own statistics, "
            f"{', '.join(f'{v:.2f}' for v in np.quantile(d['statistic'], q))} (p {ks_data:.2f}). "
            f"Each replication's bootstrap 5 % point applied to the truth's statistics "
            f"rejects {size:.3f} of them.")
        if ks > 0.05 and ks_data < 0.05:
            lines[-1] += (" The bootstrap's critical values thus fit the statistic's null law; "
                          "a rate above 5 % here comes from the replications' own statistics, "
                          "a sample heavier in its upper tail than the truth's.")
    return lines


def by_run(data, block=500):
    """A sentence per length whose replications came in more than one run
    (blocks of `block` replications by index, a run extending the one
    before): each block's rate at 5 % and the share of its bootstrap draws
    with a fit short of the convergence test (which the core's version
    that ran it sets, where the p-values agree)."""
    out = []
    for (c, T, _), d in sorted(data.items()):
        if c != "size" or d["index"].max() < block:
            continue
        parts = []
        for first in range(0, int(d["index"].max()) + 1, block):
            mine = (d["index"] >= first) & (d["index"] < first + block)
            if mine.any():
                rate = np.mean(d["pvalue"][mine] <= 0.05)
                z = (rate - 0.05) / math.sqrt(0.05 * 0.95 / mine.sum())
                short = d["n_not_converged"][mine].sum() / d["n_used"][mine].sum()
                parts.append(f"replications {first} to {first + int(mine.sum()) - 1} reject "
                             f"{rate:.3f} ({z:+.1f} standard errors from 5 %; {short:.2%} of "
                             "their draws with a fit short of the convergence test)")
        out.append(f"At T = {T}, by the runs that made them: " + "; ".join(parts) + ".")
    return out


def diagnosis(data):
    """A sentence per length on the size replications' fits: how many
    draws entered, how often a fit ended short of the convergence test, how
    often the statistic is 0, and how often the full fit's maximum fell
    below a grid fit's."""
    out = []
    for (c, T, _), d in sorted(data.items()):
        if c != "size":
            continue
        below = np.mean(d["plain"] - d["statistic"] < -1e-3)
        out.append(
            f"The fits at T = {T}: every bootstrap used at least {int(d['n_used'].min())} of "
            f"{d['boot_reps']} draws; "
            f"{d['n_not_converged'].sum() / d['n_used'].sum():.2%} of the draws had a fit that "
            "ended short of the convergence test (its best maximum kept), and "
            f"{np.mean(~d['null_converged']):.1%} of the series' null fits; the statistic is 0 "
            f"in {np.mean(d['statistic'] <= 0):.1%} of the series and "
            f"{np.nanmean(d['boot'] <= 0):.1%} of the draws. (The full fit `fit()` of a series "
            f"lay more than 0.001 below a grid fit's maximum in {below:.1%} of them; the test "
            "does not use it.)")
    return out




def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    f = sub.add_parser("reference", help="the sup-LR's null law at the truth, no bootstrap")
    f.add_argument("--T", type=int, choices=SIZES, required=True)
    f.add_argument("--n", type=int, default=1000)
    f.add_argument("--threads", type=int, default=1)
    f.add_argument("--store", required=True)
    r = sub.add_parser("run", help="one shard of one case, stored as it goes")
    r.add_argument("--case", choices=("size", "power"), required=True)
    r.add_argument("--T", type=int, choices=SIZES, required=True)
    r.add_argument("--alpha", type=float, choices=POWER_ALPHAS, default=POWER_ALPHAS[0])
    r.add_argument("--reps", type=int, required=True)
    r.add_argument("--first", type=int, default=0,
                   help="the first replication to run: a run that extends a stored case to "
                        "--reps keeps the replications before it, whose seeds are the same")
    r.add_argument("--shard", default="0/1", help="k/n: the replications i with i mod n = k")
    r.add_argument("--boot", type=int, default=199)
    r.add_argument("--threads", type=int, default=1)
    r.add_argument("--store", required=True)
    w = sub.add_parser("write", help="the section from the store")
    w.add_argument("--store", required=True)
    w.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()
    if args.command in ("run", "reference"):
        (run if args.command == "run" else reference)(args)
        return
    data = gather(args.store)
    text = section(data, by_run(data) + diagnosis(data)
                   + reference_lines(data, references(args.store)),
                   kept_power(pathlib.Path(args.out)))
    put_section(args.out, HEADING, text)
    print(text)


if __name__ == "__main__":
    main()
