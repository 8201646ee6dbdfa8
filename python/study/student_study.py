#!/usr/bin/env python3
"""Student-t noise: how often the 95 % intervals of nu hold the true nu, and
the size of the LR test of normal noise; writes its section of
docs/estimation.md (the rest of the file is kept).

    python3 python/study/student_study.py [--reps 200] [--workers 4] [--out docs/estimation.md]

1. Series with t noise (nu = 5, T = 2000), fitted with
   GarchStateSpace(y, dist="t").fit(): the share of replications whose 95 %
   interval holds nu = 5, for three intervals: the Wald interval of nu from
   the robust (sandwich) covariance, the same from the classic one, and the
   robust Wald interval of 1/nu (delta method, se(1/nu) = se(nu)/nu^2)
   mapped back to nu (an upper end beyond 1/nu = 0 is nu = inf), and the
   profile interval (conf_int(method="profile")).
2. Series with normal noise (the same parameters, T = 2000), fitted with the
   t model: the share rejected by res.normality_test() (the LR test of
   nu = inf against 1/2 chi2_0 + 1/2 chi2_1) at 5 % and 10 %.
Every series has its own seed from one root seed; not part of the tests."""
import argparse
import math
import multiprocessing
import pathlib
import time
import warnings

import numpy as np
from sections import put_section

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = 20261231
SECTION = "## Student-t noise: intervals of nu and the test of normality"
TRUE = dict(phi=0.8, sigma_eta=0.3, sigma_eps=1.0, beta=0.6, alpha=0.2, mu=0.5)
NU = 5.0
T = 2000
Z = 1.959963984540054


def simulate(T, nu, seed):
    """A series from the model through its innovations form (as
    zantrel.simulate draws them): y_t = mu + a_t + sqrt(F_t) d_t with a_t, F_t
    the filter's prediction and innovation variance and d_t of unit variance,
    t with nu degrees of freedom (None: normal), then the filter's update on
    v_t = sqrt(F_t) d_t. The model's likelihood is the series' exact one."""
    rng = np.random.default_rng(seed)
    p = TRUE
    phi, Q, S = p["phi"], p["sigma_eta"] ** 2, p["sigma_eps"] ** 2
    a, P, h, y = 0.0, Q / (1 - phi * phi), 1.0, np.empty(T)
    for t in range(T):
        d = rng.standard_normal() if nu is None else rng.standard_t(nu) * math.sqrt((nu - 2) / nu)
        F = S * h + P
        v = math.sqrt(F) * d
        y[t] = p["mu"] + a + v
        K = phi * P / F
        a, P = phi * a + K * v, phi * phi * P + Q - K * K * F
        h = (1 - p["beta"] - p["alpha"]) + p["beta"] * h + p["alpha"] * v * v / S
    return y


def t_case(seed):
    from zantrel import GarchStateSpace

    y = simulate(T, NU, seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y, dist="t").fit()
        classic = GarchStateSpace(y, dist="t").fit(start_params=dict(res.params),
                                                    cov_type="classic")
    nu, se = float(res.params["nu"]), float(res.bse["nu"])
    robust = (nu - Z * se, nu + Z * se)
    se_c = float(classic.bse["nu"])
    wald_classic = (nu - Z * se_c, nu + Z * se_c)
    lam, se_lam = 1 / nu, se / nu ** 2
    lo_lam, hi_lam = lam - Z * se_lam, lam + Z * se_lam
    inverse = (1 / hi_lam, math.inf if lo_lam <= 0 else 1 / lo_lam)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        profile = tuple(float(v) for v in res.conf_int(method="profile").loc["nu"])
    holds = [bool(lo <= NU <= hi) if math.isfinite(lo) or math.isfinite(hi) else False
             for lo, hi in (robust, wald_classic, inverse, profile)]
    return res.converged, nu, holds


def normal_case(seed):
    from zantrel import GarchStateSpace

    y = simulate(T, None, seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y, dist="t").fit()
        test = res.normality_test()
    return res.converged, float(res.params["nu"]), test.statistic, test.pvalue




def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=200)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--out", default=str(ROOT / "docs" / "estimation.md"))
    args = ap.parse_args()
    seeds = np.random.SeedSequence(SEED).generate_state(2 * args.reps)
    t0 = time.perf_counter()
    with multiprocessing.get_context("spawn").Pool(args.workers) as pool:
        t_rows = pool.map(t_case, [int(s) for s in seeds[:args.reps]])
        n_rows = pool.map(normal_case, [int(s) for s in seeds[args.reps:]])
    wall = time.perf_counter() - t0
    n = args.reps
    mc = math.sqrt(0.95 * 0.05 / n)
    conv_t = sum(r[0] for r in t_rows)
    cover = [sum(r[2][i] for r in t_rows) / n for i in range(4)]
    nus = np.array([r[1] for r in t_rows])
    conv_n = sum(r[0] for r in n_rows)
    p = np.array([r[3] for r in n_rows])
    size5, size10 = float(np.mean(p < 0.05)), float(np.mean(p < 0.10))
    at_end = float(np.mean([r[2] == 0.0 for r in n_rows]))
    mc5 = math.sqrt(0.05 * 0.95 / n)
    text = [SECTION, "",
            f"Made by `python3 python/study/student_study.py --reps {n} --workers "
            f"{args.workers}` (root seed {SEED}; {wall / 60:.1f} min wall on {args.workers} "
            f"processes). Series of T = {T} from phi 0.8, sigma_eta 0.3, sigma_eps 1.0, "
            f"beta 0.6, alpha 0.2, mu 0.5 (stationary start), fitted with "
            f"`GarchStateSpace(y, dist=\"t\").fit()` (the start search, nu searched too).", "",
            f"Coverage of nu = {NU:g} by 95 % intervals ({n} replications with t noise, "
            f"{conv_t} converged; Monte Carlo standard error {100 * mc:.1f} points; median "
            f"estimate {np.median(nus):.2f}, quartiles {np.quantile(nus, 0.25):.2f} and "
            f"{np.quantile(nus, 0.75):.2f}):", "",
            "| interval | coverage | from 95 % |", "|---|---|---|"]
    names = ["Wald of nu, robust covariance (`conf_int()`)",
             "Wald of nu, classic covariance", "Wald of 1/nu, robust, mapped to nu",
             "profile (`conf_int(method=\"profile\")`)"]
    for name, c in zip(names, cover):
        text.append(f"| {name} | {100 * c:.1f} % | {(c - 0.95) / mc:+.1f} MC s.e. |")
    text += ["",
             f"The LR test of normal noise (`res.normality_test()`, `res.lr_test(\"nu = inf\")`:"
             f" 2 (llf_t - llf_normal) against 1/2 chi2_0 + 1/2 chi2_1, nu = inf on the closed "
             f"end 1/nu = 0 of its range) on {n} series with normal noise ({conv_n} t fits "
             f"converged; {100 * at_end:.0f} % of them had LR = 0, the maximum on the end): "
             f"rejected at 5 % in {100 * size5:.1f} % ({(size5 - 0.05) / mc5:+.1f} MC s.e., "
             f"{100 * mc5:.1f} points), at 10 % in {100 * size10:.1f} %.", ""]
    put_section(args.out, SECTION, "\n".join(text) + "\n")
    print("\n".join(text))


if __name__ == "__main__":
    main()
