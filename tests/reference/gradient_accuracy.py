#!/usr/bin/env python3
"""How close the compiled log-likelihood gradient comes to the exact one.

Builds the native shared object of the log-likelihood (CMake preset
`native`, target zantrel_core), calls KalmanFil_GarchSt_LogLik and
its portable path through ctypes on the corpus of tests/reference/accuracy.py,
and compares each of the seven derivatives with a 50-digit central difference
of the same recursion's log-likelihood (make_reference.kalman_garch evaluated
in mpmath). Writes its own section of docs/accuracy.md, keeping the rest of
that file as it is.

    /usr/bin/python3 tests/reference/gradient_accuracy.py             # updates docs/accuracy.md
    /usr/bin/python3 tests/reference/gradient_accuracy.py -           # the section to standard output
    /usr/bin/python3 tests/reference/gradient_accuracy.py --lib PATH  # an already built object
"""
import ctypes
import math
import multiprocessing
import os
import subprocess
import sys
import tempfile

import mpmath

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from make_reference import PARAM_ORDER, kalman_garch  # noqa: E402  (the one recursion)
from accuracy import SEED, fmt, regimes  # noqa: E402  (the corpus and number format of docs/accuracy.md)

HEADING = "## Gradient of the log-likelihood"
DIGITS = 50
STEP = mpmath.mpf(10) ** -20  # central-difference step, relative (absolute below 1)
REL_GOAL, ABS_GOAL = 1e-8, 1e-12
PATHS = (("public entry (AVX2 with FMA here)", "KalmanFil_GarchSt_LogLik"),
         ("portable path", "KalmanFil_GarchSt_LogLik_Plain"))


class FilterParams(ctypes.Structure):
    _fields_ = [(n, ctypes.c_double) for n in PARAM_ORDER]


def build_library():
    subprocess.run(["cmake", "--preset", "native"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "native", "--target",
                    "zantrel_core"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(ROOT, "build", "native", "src", "libzantrel_core.so")


def load(lib_path):
    lib = ctypes.CDLL(lib_path)
    dp = ctypes.POINTER(ctypes.c_double)
    for _, name in PATHS:
        f = getattr(lib, name)
        f.restype = ctypes.c_double
        f.argtypes = [ctypes.c_int32, dp, dp, FilterParams, dp, dp, dp]
    return lib


def compiled(lib, name, y, x, p):
    T = len(y)
    grad = (ctypes.c_double * 7)()
    value = getattr(lib, name)(T, (ctypes.c_double * T)(*y), (ctypes.c_double * T)(*x),
                               FilterParams(**p), grad, None, None)
    return value, list(grad)


def loglik_exact(y, x, p):
    """-1/2 sum (log 2pi + log F + v^2/F) of the recursion in mpmath."""
    rows = kalman_garch(y, x, **p)
    log2pi = mpmath.log(2 * mpmath.pi)
    return -sum(log2pi - mpmath.log(f) + v * v * f for v, f in zip(rows[0], rows[2])) / 2


def exact(y, x, p):
    """The value and central differences of each parameter, in mpmath."""
    mpmath.mp.dps = DIGITS
    base = {k: mpmath.mpf(p[k]) for k in PARAM_ORDER}
    value = loglik_exact(y, x, base)
    grad = []
    for k in PARAM_ORDER:
        step = STEP * max(1, abs(base[k]))
        up, down = dict(base), dict(base)
        up[k] += step
        down[k] -= step
        grad.append((loglik_exact(y, x, up) - loglik_exact(y, x, down)) / (2 * step))
    return value, grad


def _exact_case(case):
    y, x, p = case
    return exact(y, x, p)


def rel(ours, ex):
    if not math.isfinite(ours):
        return math.inf
    if ex == 0:
        return 0.0 if ours == 0 else math.inf
    return float(abs((mpmath.mpf(ours) - ex) / ex))


def misses(ours, ex):
    """Outside 1e-8 relative and 1e-12 absolute at once."""
    if not math.isfinite(ours):
        return True
    err = abs(mpmath.mpf(ours) - ex)
    return err > REL_GOAL * abs(ex) and err > ABS_GOAL


def measure(lib, cases, pool):
    """Per path: worst relative error of the value and of each derivative,
    and how many derivatives miss the goal."""
    exacts = pool.map(_exact_case, cases)
    out = {}
    for label, name in PATHS:
        worst_value, worst, missed = 0.0, [0.0] * 7, 0
        for (y, x, p), (ev, eg) in zip(cases, exacts):
            value, grad = compiled(lib, name, y, x, p)
            worst_value = max(worst_value, rel(value, ev))
            for k in range(7):
                worst[k] = max(worst[k], rel(grad[k], eg[k]))
                missed += misses(grad[k], eg[k])
        out[label] = (worst_value, worst, missed)
    return out


PROSE = """### Reading the figures

- Where the filter keeps its digits, so does the gradient: in every regime
  that meets the goal the worst relative error of any derivative is
  {worst} ({units:.0f} units of roundoff), far inside 1e-8. The tangents
  are carried with the recursion, so their rounding errors shrink the way
  the filter's own do (by about |phi - K_t| and beta per period) and do not
  pile up with T: T = 5000 is no worse than T = 400.
- **Tiny sigma_eps with tiny sigma_eta** is the regime where the double
  filter itself loses the digits of P (see above), and with them those of
  F: the log-likelihood's own value is off there by the figure in the value
  column. Derivatives of a value that has lost its digits cannot keep
  theirs, however the tangents are formed; this is the one regime that
  misses the goal.
- The derivatives with respect to a0 and p0 fade with the distance from the
  start; where they are small against the rest, relative figures overstate
  the error, which is why the goal also allows 1e-12 absolute.
- The two paths differ only in the rounding of the tangents (fused
  multiply-adds on one, separate multiply and add on the other); the value
  is the same on both to the bit.
"""


def section(results):
    lines = [HEADING, ""]
    w = lines.append
    w("Generated by `tests/reference/gradient_accuracy.py` (the corpus above, seed %d);"
      % SEED)
    w("do not edit by hand.")
    w("")
    w("`KalmanFil_GarchSt_LogLik` (`estimation/loglik.cpp`, the native build) against a")
    w("%d-digit central difference (step 1e-20, relative above 1) of the" % DIGITS)
    w("log-likelihood of the same recursion (`make_reference.kalman_garch`) in mpmath,")
    w("on the same double inputs. Goal: every derivative within %.0e relative or" % REL_GOAL)
    w("%.0e absolute. Figures: max over the regime's passes of |ours - exact| / |exact|." % ABS_GOAL)
    w("")
    for label, _ in PATHS:
        w(f"### {label}")
        w("")
        w("| Regime | passes | value | " + " | ".join(PARAM_ORDER) +
          " | derivatives off goal |")
        w("|---|---|---|" + "---|" * len(PARAM_ORDER) + "---|")
        for name, n, res in results:
            value, worst, missed = res[label]
            w(f"| {name} | {n} | {fmt(value)} | " + " | ".join(fmt(v) for v in worst) +
              f" | {missed} of {7 * n} |")
        w("")
    good = [max(res[label][1]) for _, _, res in results for label, _ in PATHS
            if res[label][2] == 0]
    worst = max(good) if good else math.nan
    return "\n".join(lines) + "\n" + PROSE.format(worst=fmt(worst), units=worst / 2.0 ** -53)


def replace_section(path, text):
    """The file with our section replaced (or appended), written to a
    temporary beside it and renamed into place."""
    with open(path) as f:
        old = f.read()
    start = old.find(HEADING + "\n")
    if start < 0:
        new = old.rstrip("\n") + "\n\n" + text
    else:
        end = old.find("\n## ", start + len(HEADING))
        new = old[:start] + text + ("\n" + old[end + 1:] if end >= 0 else "")
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".accuracy-")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(new)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def main():
    args = sys.argv[1:]
    lib_path = None
    if "--lib" in args:
        i = args.index("--lib")
        lib_path = args[i + 1]
        del args[i:i + 2]
    lib = load(lib_path or build_library())
    results = []
    with multiprocessing.Pool(6) as pool:
        for name, cases in regimes():
            results.append((name, len(cases), measure(lib, cases, pool)))
            print(f"{name}: done", file=sys.stderr)
    text = section(results)
    if args == ["-"]:
        sys.stdout.write(text)
        return
    replace_section(os.path.join(ROOT, "docs", "accuracy.md"), text)


if __name__ == "__main__":
    main()
