#!/usr/bin/python3
"""zantrel-run --loglik against two computations of its own:

1. the project's Python evaluation of the recursion (tests/reference) and the log-likelihood
   summed exactly (math.fsum), on the shipped GARCH-scaled series;
2. with alpha = beta = 0 the variance factor stays 1 and the model is an
   ordinary linear Gaussian state-space model, whose log-likelihood
   statsmodels' Kalman filter computes independently.

    loglik_check.py DATA.csv [EMULATOR ...] RUNNER
"""
import csv
import math
import pathlib
import subprocess
import sys

import numpy as np
from statsmodels.tsa.statespace.kalman_filter import KalmanFilter

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "reference"))
from make_reference import kalman_garch  # noqa: E402


def read_series(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    body = rows[1:]
    return [float(r[0]) for r in body], [float(r[1]) for r in body]


def python_loglik(y, x, **model):
    """From the rows of the project's Python evaluation of the recursion."""
    v, _, inv_f, _, _, _ = kalman_garch(y, x, **model)
    return -0.5 * math.fsum(math.log(2.0 * math.pi) - math.log(g) + (e * e) * g
                            for e, g in zip(v, inv_f))


def statsmodels_loglik(y, x, phi, sigma_eta, sigma_eps, a0, p0):
    T = len(y)
    kf = KalmanFilter(k_endog=1, k_states=1, k_posdef=1)
    kf.bind(np.asarray(y, dtype=float))
    kf["design"] = np.ones((1, 1))
    kf["obs_cov"] = (sigma_eps ** 2 * np.asarray(x, dtype=float)).reshape(1, 1, T)
    kf["transition"] = np.array([[phi]])
    kf["selection"] = np.ones((1, 1))
    kf["state_cov"] = np.array([[sigma_eta ** 2]])
    kf.initialize_known(np.array([a0]), np.array([[p0]]))
    return float(kf.loglike())


def runner_loglik(command, data, model):
    args = list(command) + [data, "--loglik"]
    for name, value in model.items():
        args += ["--" + name.replace("_", "-"), repr(value)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    key, value = out.strip().split(",")
    assert key == "loglik", out
    return float(value)


def main():
    data, command = sys.argv[1], sys.argv[2:]
    y, x = read_series(data)
    failures = 0

    garch = dict(phi=0.95, sigma_eta=0.3, sigma_eps=1.0, beta=0.6, alpha=0.3, a0=0.0, p0=1.0)
    got = runner_loglik(command, data, garch)
    want = python_loglik(y, x, **garch)
    ok = math.isclose(got, want, rel_tol=1e-12)
    failures += not ok
    print(f"{'ok' if ok else 'FAIL'}: GARCH-scaled, runner {got!r}, Python recursion {want!r}")

    plain = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.2, beta=0.0, alpha=0.0, a0=0.5, p0=2.0)
    got = runner_loglik(command, data, plain)
    want = statsmodels_loglik(y, x, plain["phi"], plain["sigma_eta"], plain["sigma_eps"],
                              plain["a0"], plain["p0"])
    ok = math.isclose(got, want, rel_tol=1e-9)
    failures += not ok
    print(f"{'ok' if ok else 'FAIL'}: alpha = beta = 0, runner {got!r}, statsmodels {want!r}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
