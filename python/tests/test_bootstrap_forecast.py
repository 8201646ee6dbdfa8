"""Forecasts by filtered historical simulation (method="bootstrap"):
against statsmodels' exact intervals where the model is linear Gaussian,
and one step ahead against numpy's quantiles of the standardized
innovations the draws come from."""
import math
import warnings

import numpy as np
import pytest

import numpy_model as nm
import zantrel

sm = pytest.importorskip("statsmodels.api")


def _fixed(y, params):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y, mean="zero").fit(fixed=params)


@pytest.mark.parametrize("phi, seta, seps", [(0.8, 0.5, 1.0), (0.3, 1.0, 0.5), (0.95, 0.2, 1.5)])
def test_gaussian_bootstrap_intervals_are_the_exact_ones(phi, seta, seps):
    """With normal innovations the resampled ones are nearly normal: the
    bootstrap's intervals are statsmodels' exact ones within the error of
    the pool's quantiles (4000 innovations, 40000 paths)."""
    p = dict(phi=phi, sigma_eta=seta, sigma_eps=seps, beta=0.0, alpha=0.0)
    y = nm.simulate(4000, {**p, "mu": 0.0}, seed=17)
    res = _fixed(y, p)
    ref = sm.tsa.UnobservedComponents(y, "irregular", autoregressive=1).smooth(
        [seps ** 2, seta ** 2, phi])
    ours = res.get_forecast(6, method="bootstrap", simulations=40000, seed=3)
    theirs = ref.get_forecast(6)
    assert ours.method == "bootstrap"
    np.testing.assert_allclose(ours.predicted_mean, theirs.predicted_mean, rtol=1e-8,
                               atol=1e-8)
    se = np.asarray(theirs.se_mean)
    np.testing.assert_allclose(ours.conf_int(), theirs.conf_int(),
                               atol=0.06 * float(se.max()))
    np.testing.assert_allclose(ours.se_mean, se, rtol=0.03)


@pytest.mark.parametrize("alpha_level", [0.05, 0.2])
@pytest.mark.parametrize("params", [
    dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.2),
    dict(phi=0.5, sigma_eta=0.3, sigma_eps=1.0, beta=0.0, alpha=0.0),
])
def test_one_step_interval_is_the_innovations_quantiles(params, alpha_level):
    """One step ahead y = mean + sqrt(F) z with z drawn from the pool: the
    interval is the pool's quantiles scaled, within resampling error."""
    rng = np.random.default_rng(4)
    y = nm.simulate(600, {**params, "mu": 0.0}, seed=9) + rng.standard_t(5, 600)
    res = _fixed(y, params)
    pool = np.asarray(res.std_resid)
    pool = pool[np.isfinite(pool)]
    fc = res.get_forecast(3, method="bootstrap", simulations=100000, seed=1)
    sd = math.sqrt(float(fc.predicted_innovation_variance[0]))
    lo, hi = np.quantile(pool, [alpha_level / 2, 1 - alpha_level / 2])
    m = float(fc.predicted_mean[0])
    got = fc.conf_int(alpha_level)[0]
    np.testing.assert_allclose(got, [m + sd * lo, m + sd * hi], atol=0.03 * sd)


@pytest.mark.parametrize("kw, message", [
    (dict(simulations=50), "at least 100 paths"),
    (dict(simulations=0), "simulations must be a positive integer"),
    (dict(method="resample"), "'analytic', 'simulation' or 'bootstrap'"),
])
def test_bootstrap_refusals(kw, message):
    y = nm.simulate(100, dict(phi=0.5, sigma_eta=0.5, sigma_eps=1.0, beta=0.3, alpha=0.2,
                              mu=0.0), seed=2)
    res = _fixed(y, dict(phi=0.5, sigma_eta=0.5, sigma_eps=1.0, beta=0.3, alpha=0.2))
    with pytest.raises(ValueError, match=message):
        res.get_forecast(4, **{"method": "bootstrap", **kw})
