#!/usr/bin/env python3
"""How close the double-precision filter comes to the exact recursion.

Runs the native build's core (zantrel_core, a shared object of the filter
core as the project compiles it) through ctypes on a seeded corpus of
parameter sets, evaluates the same recursion (make_reference.kalman_garch)
on the same double inputs in 256-bit arithmetic with mpmath, and writes the
largest relative error per output row and regime to docs/accuracy.md.

    cmake --build --preset native --target accuracy     # writes docs/accuracy.md
    /usr/bin/python3 tests/reference/accuracy.py LIBRARY [OUT | -]
"""
import ctypes
import math
import os
import random
import sys

import mpmath

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from make_reference import kalman_garch  # noqa: E402  (the recursion, for any number type)

ROWS = ("v", "K", "1/F", "h", "a", "P")
SEED = 20240607


class FilterParams(ctypes.Structure):
    _fields_ = [(n, ctypes.c_double) for n in
                ("phi", "sigma_eta", "sigma_eps", "beta", "alpha", "a0", "p0")]


def load_core(lib):
    core = ctypes.CDLL(os.path.abspath(lib))
    core.KalmanFil_GarchSt.restype = None
    core.KalmanFil_GarchSt.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_double),
                                       ctypes.POINTER(ctypes.c_double), FilterParams,
                                       ctypes.POINTER(ctypes.POINTER(ctypes.c_double))]
    return core


def run_core(core, y, x, p):
    T = len(y)
    Y = (ctypes.c_double * T)(*y)
    X = (ctypes.c_double * T)(*x)
    out = [(ctypes.c_double * T)() for _ in ROWS]
    ptrs = (ctypes.POINTER(ctypes.c_double) * len(ROWS))(
        *[ctypes.cast(r, ctypes.POINTER(ctypes.c_double)) for r in out])
    core.KalmanFil_GarchSt(T, Y, X, FilterParams(**p), ptrs)
    return [list(r) for r in out]


def exact(y, x, **p):
    """The recursion on the same double inputs, in 256-bit arithmetic; None
    where it divides by zero (F = 0 or S = 0), which is infinite in exact
    arithmetic too: nothing to compare."""
    mpf = mpmath.mpf
    try:
        return kalman_garch([mpf(v) for v in y], [mpf(v) for v in x],
                            **{k: mpf(v) for k, v in p.items()})
    except ZeroDivisionError:
        return None


def simulate(g, T, phi, sigma_eta, sigma_eps, beta, alpha):
    """Observations from the model itself, multipliers between 0.25 and 3."""
    x = [0.25 + 2.75 * g.random() for _ in range(T)]
    y, state, h = [], g.gauss(0, 1), 1.0
    omega = 1 - beta - alpha
    for t in range(T):
        e = g.gauss(0, 1) * sigma_eps * math.sqrt(max(h, 0.0) * x[t])
        y.append(state + e)
        h = omega + beta * h + alpha * e * e / (sigma_eps * sigma_eps)
        state = phi * state + g.gauss(0, 1) * sigma_eta
    return y, x


def plausible(g):
    beta = 0.9 * g.random()
    return dict(phi=g.uniform(-0.95, 0.95), sigma_eta=g.uniform(0.05, 1.5),
                sigma_eps=g.uniform(0.2, 2.0), beta=beta,
                alpha=g.uniform(0, min(0.3, 0.99 - beta)), a0=g.gauss(0, 1),
                p0=g.uniform(0.1, 5.0))


def regimes():
    """(name, [(y, x, params)]) per regime; seeded, so always the same corpus."""
    g = random.Random(SEED)
    out = []

    cases = []
    for _ in range(40):
        p = plausible(g)
        cases.append((*simulate(g, 400, **{k: p[k] for k in ("phi", "sigma_eta", "sigma_eps",
                                                              "beta", "alpha")}), p))
    out.append(("plausible parameters, T = 400", cases))

    cases = []
    for _ in range(4):
        p = plausible(g)
        cases.append((*simulate(g, 5000, **{k: p[k] for k in ("phi", "sigma_eta", "sigma_eps",
                                                               "beta", "alpha")}), p))
    out.append(("plausible parameters, T = 5000", cases))

    cases = []
    for gap in (1e-3, 1e-6, 1e-9, 1e-12, 0.0):
        for _ in range(4):
            p = plausible(g)
            p["beta"] = g.uniform(0.6, 0.95)
            p["alpha"] = (1.0 - gap) - p["beta"]
            y, x = simulate(g, 400, p["phi"], p["sigma_eta"], p["sigma_eps"], 0.0, 0.0)
            cases.append((y, x, p))
    out.append(("beta + alpha = 1 - 1e-3 ... 1 - 1e-12, and = 1", cases))

    cases = []
    for s in (1e-4, 1e-8, 1e-12):
        for _ in range(4):
            p = plausible(g)
            y, x = simulate(g, 400, p["phi"], p["sigma_eta"], 1.0, 0.0, 0.0)
            p["sigma_eps"] = s
            cases.append((y, x, p))
    out.append(("tiny sigma_eps (1e-4, 1e-8, 1e-12), alpha > 0", cases))

    cases = []
    for s in (1e-4, 1e-6, 1e-8):
        for _ in range(4):
            p = plausible(g)
            p.update(sigma_eps=s, alpha=0.0, beta=0.0, sigma_eta=s * g.uniform(0.1, 10))
            y, x = simulate(g, 400, p["phi"], p["sigma_eta"], s, 0.0, 0.0)
            cases.append((y, x, p))
    out.append(("tiny sigma_eps and sigma_eta, alpha = beta = 0", cases))

    cases = []
    for _ in range(12):
        p = plausible(g)
        p["p0"] = 0.0
        y, x = simulate(g, 400, p["phi"], p["sigma_eta"], p["sigma_eps"], p["beta"], p["alpha"])
        cases.append((y, x, p))
    out.append(("P_0 = 0", cases))
    return out


def rel(ours, ex):
    if ex == 0:
        return 0.0 if ours == 0 else math.inf
    if not math.isfinite(ours):
        return math.inf
    return float(abs((mpmath.mpf(ours) - ex) / ex))


def measure(core, cases):
    """Per row: largest elementwise relative error, and the largest error
    relative to the largest magnitude of that row in the same pass."""
    elem = [0.0] * len(ROWS)
    norm = [0.0] * len(ROWS)
    skipped = 0
    p_not_positive = 0  # passes where our P reached <= 0 while the exact P stayed > 0
    for y, x, p in cases:
        ours = run_core(core, y, x, p)
        if ours != kalman_garch(y, x, **p) and not any(
                math.isnan(a) for r in ours for a in r):
            raise SystemExit("the built core and the Python double evaluation disagree")
        ex = exact(y, x, **p)
        if ex is None:
            skipped += 1
            continue
        if any(o <= 0 < e for o, e in zip(ours[5], ex[5])):
            p_not_positive += 1
        for r in range(len(ROWS)):
            scale = max(abs(e) for e in ex[r])
            for o, e in zip(ours[r], ex[r]):
                elem[r] = max(elem[r], rel(o, e))
                if scale != 0:
                    d = math.inf if not math.isfinite(o) else float(abs(mpmath.mpf(o) - e) / scale)
                    norm[r] = max(norm[r], d)
    return elem, norm, skipped, p_not_positive


def fmt(v):
    if v == 0:
        return "0"
    if math.isinf(v):
        return "inf"
    return f"{v:.1e}"


def report(results, eps):
    lines = []
    w = lines.append
    w("# Accuracy of the double-precision filter")
    w("")
    w("Generated by `tests/reference/accuracy.py` (seed %d); do not edit by hand." % SEED)
    w("")
    w("The filter core (`src/filter.cpp` in the native build's `zantrel_core`, compiled")
    w("with `-ffp-contract=off`; every SSE2 build rounds the same way) is compared with")
    w("the same recursion (`tests/reference/make_reference.py`),")
    w("in the same order, evaluated on the same double inputs in 256-bit arithmetic")
    w("(mpmath). The figures are therefore the rounding error of the double")
    w("evaluation alone. Unit roundoff u = %.2e." % eps)
    w("")
    w("## Largest relative error per element")
    w("")
    w("max over all periods and passes of |ours - exact| / |exact|.")
    w("")
    w("| Regime | passes | " + " | ".join(ROWS) + " | passes with P <= 0 |")
    w("|---|---|" + "---|" * len(ROWS) + "---|")
    for name, n, (elem, _, _, neg) in results:
        w(f"| {name} | {n} | " + " | ".join(fmt(v) for v in elem) + f" | {neg} |")
    w("")
    w("## Largest error relative to the row's size")
    w("")
    w("max over periods of |ours - exact| / max_t |exact| within one pass, then")
    w("max over passes: the error that matters where a row crosses zero.")
    w("")
    w("| Regime | " + " | ".join(ROWS) + " |")
    w("|---|" + "---|" * len(ROWS))
    for name, _, (_, norm, _, _) in results:
        w(f"| {name} | " + " | ".join(fmt(v) for v in norm) + " |")
    w("")
    return lines


PROSE = """## Where accuracy is lost, and why

- **v and a near zero.** v_t = y_t - a_t subtracts two numbers of similar
  size, and a_t itself crosses zero. The absolute error stays within about ten u
  of the row's size (second table), but relative to a v_t or a_t that
  happens to lie close to zero it is larger (first table). This is
  cancellation in the data, not instability.
- **Precise observations: tiny sigma_eps with tiny sigma_eta.** The one
  regime that loses real accuracy. While P_t falls from P_0 to its far
  smaller steady level (about sigma_eta^2 + phi^2 S x), S h x_t is small
  against P_t, so F_t is almost P_t, and the variance update
  P <- (Phi2 P + Q) - (K K) F subtracts two nearly equal terms (K^2 F is
  almost phi^2 P). The difference keeps only the bits that do not cancel:
  its relative error is about u * phi^2 P_t / P_{t+1}, which reaches 1 once
  that ratio nears 1/u. P then has few or no correct digits and may come out
  zero or negative (last column); K, 1/F and a inherit the error. The
  covariance form of the update is what loses here; a square-root or Joseph
  form would not, but the recursion is fixed in this form and order.
- **Tiny sigma_eps with alpha > 0.** alpha v^2 / S makes h huge (h grows
  like 1/S), but each update of h multiplies and adds positive numbers, so h
  keeps its relative accuracy; F = S h x + P stays of ordinary size. Below
  about sigma_eps = 1.5e-154, S = sigma_eps^2 is subnormal and has already
  lost precision; below about 1.6e-162 it rounds to zero and the pass turns
  into infinities and NaNs (outside the corpus: there the exact recursion is
  finite and the double one is not).
- **beta + alpha near or at 1.** omega = (1 - beta) - alpha is exact
  whenever beta lies in [0.5, 1] and alpha is within a factor two of
  1 - beta (both subtractions are exact by Sterbenz's lemma), so persistence
  near 1 costs nothing by itself; h's own errors shrink by the factor beta
  per period and do not pile up.
- **P_0 = 0.** The first period has K_0 = 0 and F_0 = S x_0; nothing
  cancels, and from period 1 on the pass is ordinary.
- **Long series.** An error carried in a_t is multiplied by phi - K_t each
  period, below 1 in size for these stationary models, so rounding errors do
  not pile up with T: measured against the row's size, T = 5000 is no worse
  than T = 400.
"""


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: accuracy.py LIBRARY [OUT | -]")
    eps = 2.0 ** -53
    mpmath.mp.prec = 256
    core = load_core(sys.argv[1])
    results = []
    for name, cases in regimes():
        results.append((name, len(cases), measure(core, cases)))
    text = "\n".join(report(results, eps)) + "\n" + PROSE
    skipped = sum(r[2][2] for r in results)
    if skipped:
        text += f"\n{skipped} passes had F = 0 exactly and were left out.\n"
    out = sys.argv[2] if len(sys.argv) == 3 else os.path.join(ROOT, "docs", "accuracy.md")
    if out == "-":
        sys.stdout.write(text)
        return
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
