"""Wald intervals from their definition, estimate -+ the normal quantile
times the standard error (scipy's quantile), cut only where the parameter
space ends: at the room the fixed GARCH weights leave, at |phi| = 1 under
the stationary start and nowhere for phi under the diffuse start."""
import math
import warnings

import numpy as np
import pytest
from scipy import stats

import numpy_model as nm
import zantrel

INF = math.inf


def _near_unit_root(seed=61, T=200):
    rng = np.random.default_rng(seed)
    a = np.zeros(T)
    for t in range(1, T):
        a[t] = 0.995 * a[t - 1] + 0.5 * rng.normal()
    return a + rng.normal(size=T)


GARCH = dict(phi=0.7, sigma_eta=0.4, sigma_eps=1.0, beta=0.8, alpha=0.15, mu=1.0)

# name, data, model arguments, fixed, parameter, its space (low, high), the cut that binds
CASES = [
    ("alpha under beta = 0.8", lambda: nm.simulate(250, GARCH, seed=2), {}, {"beta": 0.8},
     "alpha", (0.0, 1.0 - 0.8), "high"),
    ("phi, diffuse start", nm.explosive_level, dict(init="diffuse", mean="zero"),
     {"beta": 0.0, "alpha": 0.0}, "phi", (-INF, INF), "none above 1"),
    ("phi, stationary start", _near_unit_root, {}, {"beta": 0.0, "alpha": 0.0}, "phi",
     (-1.0, 1.0), "high"),
]


@pytest.mark.parametrize("name, data, model_kw, fixed, param, space, binds", CASES,
                         ids=[c[0] for c in CASES])
@pytest.mark.parametrize("level", [0.05, 0.01])
def test_wald_intervals_end_where_the_space_does(name, data, model_kw, fixed, param, space,
                                                binds, level):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(data(), **model_kw).fit(fixed=fixed)
    assert not res.warnings, res.warnings
    p, se = float(res.params[param]), float(res.bse[param])
    q = stats.norm.ppf(1 - level / 2)
    lo, hi = space
    if binds == "high":
        assert p + q * se > hi  # the case reaches past the space
    else:
        assert p + q * se > 1.0
    ci = res.conf_int(level)
    assert float(ci.loc[param, 0]) == pytest.approx(max(p - q * se, lo), rel=1e-12)
    assert float(ci.loc[param, 1]) == pytest.approx(min(p + q * se, hi), rel=1e-12)
