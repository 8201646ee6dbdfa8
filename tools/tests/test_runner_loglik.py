"""zantrel-run --loglik against two computations of its own, on the shipped
GARCH-scaled series:

1. the project's Python evaluation of the recursion (tests/reference) and the
   log-likelihood summed exactly (math.fsum);
2. with alpha = beta = 0 the variance factor stays 1 and the model is an
   ordinary linear Gaussian state-space model, whose log-likelihood
   statsmodels' Kalman filter computes independently.

Run by ctest: ZANTREL_RUNNER is the runner's command (the target's emulator
first, if any), tests/reference is on PYTHONPATH.
"""
import math
import os
import pathlib
import shlex
import subprocess

import numpy as np
import pytest
from make_reference import kalman_garch
from statsmodels.tsa.statespace.kalman_filter import KalmanFilter

DATA = pathlib.Path(__file__).resolve().parents[2] / "examples" / "garch_series.csv"
Y, X = (v.tolist() for v in np.loadtxt(DATA, delimiter=",", skiprows=1, unpack=True))


def python_loglik(**model):
    """From the rows of the project's Python evaluation of the recursion."""
    v, _, inv_f, _, _, _ = kalman_garch(Y, X, **model)
    return -0.5 * math.fsum(math.log(2.0 * math.pi) - math.log(g) + (e * e) * g
                            for e, g in zip(v, inv_f))


def statsmodels_loglik(phi, sigma_eta, sigma_eps, a0, p0, **_):
    T = len(Y)
    kf = KalmanFilter(k_endog=1, k_states=1, k_posdef=1)
    kf.bind(np.asarray(Y, dtype=float))
    kf["design"] = np.ones((1, 1))
    kf["obs_cov"] = (sigma_eps ** 2 * np.asarray(X, dtype=float)).reshape(1, 1, T)
    kf["transition"] = np.array([[phi]])
    kf["selection"] = np.ones((1, 1))
    kf["state_cov"] = np.array([[sigma_eta ** 2]])
    kf.initialize_known(np.array([a0]), np.array([[p0]]))
    return float(kf.loglike())


def runner_loglik(model):
    args = shlex.split(os.environ["ZANTREL_RUNNER"]) + [str(DATA), "--loglik"]
    for name, value in model.items():
        args += ["--" + name.replace("_", "-"), repr(value)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    key, value = out.strip().split(",")
    assert key == "loglik", out
    return float(value)


@pytest.mark.parametrize("model, peer, rel", [
    (dict(phi=0.95, sigma_eta=0.3, sigma_eps=1.0, beta=0.6, alpha=0.3, a0=0.0, p0=1.0),
     python_loglik, 1e-12),
    (dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.2, beta=0.0, alpha=0.0, a0=0.5, p0=2.0),
     statsmodels_loglik, 1e-9),
], ids=["garch_against_python", "plain_against_statsmodels"])
def test_runner_loglik(model, peer, rel):
    assert runner_loglik(model) == pytest.approx(peer(**model), rel=rel)
