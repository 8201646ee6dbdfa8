"""The bootstrap's figures from the refitted estimates, against numpy's
quantiles and standard deviation of the same draws."""
import warnings

import numpy as np
import pytest

import numpy_model as nm
import zantrel

P = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.5, alpha=0.2, mu=0.5)


@pytest.fixture(scope="module")
def boot():
    y = nm.simulate(200, P, seed=41)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y).fit(fixed={"beta": 0.5})
        return res.bootstrap(40, seed=5, scheduler="sync")


def _converged_estimates(boot):
    table = boot.table
    ok = table["converged"].to_numpy() & (table["error"] == "").to_numpy()
    return {n: table[("params", n)].to_numpy(float)[ok] for n in boot.free}


@pytest.mark.parametrize("alpha", [0.05, 0.1, 0.32, 0.5, 0.9])
def test_percentile_intervals_are_the_quantiles_of_the_refits(boot, alpha):
    ci = boot.conf_int(alpha)
    est = _converged_estimates(boot)
    assert list(ci.index) == list(boot.free)
    for name, values in est.items():
        assert values.size >= 30
        lo, hi = np.quantile(values, [alpha / 2, 1 - alpha / 2])
        assert ci.loc[name, "lower"] == pytest.approx(lo, rel=1e-12, abs=1e-15)
        assert ci.loc[name, "upper"] == pytest.approx(hi, rel=1e-12, abs=1e-15)


def test_bootstrap_standard_errors_are_the_spread_of_the_refits(boot):
    est = _converged_estimates(boot)
    for name, values in est.items():
        assert float(boot.bse[name]) == pytest.approx(np.std(values, ddof=1), rel=1e-12)
    assert np.isnan(float(boot.bse["beta"]))
