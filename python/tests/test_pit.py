"""The probability integral transform of the one-step predictive and its
tests of uniformity, against scipy's cdf, scipy's Kolmogorov-Smirnov and
the Gaussian AR(1) likelihood of statsmodels' least squares."""
import math
import warnings

import numpy as np
import pytest
import statsmodels.api as sm
from scipy import stats

import zantrel
from zantrel import noise
from zantrel.components import berkowitz, pit_scores

MODEL = dict(phi=0.9, sigma_eta=0.4, sigma_eps=1.0, beta=0.6, alpha=0.3)


def given(y, params, **model):
    """Results at given parameters (none estimated)."""
    model.setdefault("mean", "zero")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y, **model).filter(params, cov_type="none")


def with_gaps(y, gaps):
    y = np.array(y, dtype=float)
    y[list(gaps)] = np.nan
    return y


CASES = [
    ("stationary", (), {}, None),
    ("stationary", (0, 7, 8, 150), {}, None),
    ("diffuse", (), {}, None),
    ("diffuse", (0, 1, 30), {}, None),
    ("known", (5,), dict(a0=1.0, p0=2.0), None),
    ("stationary", (3, 4), {}, 4.5),
    ("diffuse", (0, 60), {}, 12.0),
]


@pytest.mark.parametrize("init, gaps, start, nu", CASES,
                         ids=["stationary", "stationary, gaps", "diffuse", "diffuse, leading gaps",
                              "known, a gap", "t, stationary, gaps", "t, diffuse, gaps"])
def test_the_pit_is_scipys_cdf_of_the_one_step_predictive(init, gaps, start, nu):
    """u_t = G(v_t) from the filter's own v_t and F_t, G scipy's normal cdf
    of variance F_t, or its t with nu degrees of freedom and scale
    sqrt((nu - 2) F_t / nu); NaN in the missing periods and in the diffuse
    start's first observed one."""
    y = with_gaps(zantrel.simulate(200, **MODEL, seed=4, dist="t" if nu else "normal", nu=nu),
                  gaps)
    if nu:
        res = given(y, dict(MODEL, nu=nu), init=init, dist="t", **start)
    else:
        res = given(y, MODEL, init=init, **start)
    v, F = np.asarray(res.forecasts_error), np.asarray(res.forecasts_error_variance)
    u = np.asarray(res.pit())
    no_term = np.isnan(y) | ~np.isfinite(F)
    assert np.all(np.isnan(u[no_term]))
    if init == "diffuse":
        assert np.isnan(u[np.flatnonzero(~np.isnan(y))[0]])
    v, F = v[~no_term], F[~no_term]
    want = (stats.norm.cdf(v, scale=np.sqrt(F)) if nu is None else
            stats.t.cdf(v, nu, scale=np.sqrt((nu - 2) * F / nu)))
    np.testing.assert_allclose(u[~no_term], want, rtol=1e-12, atol=0)
    assert np.count_nonzero(np.isfinite(u)) == res.nobs - res.nobs_diffuse


def test_the_pit_keeps_a_pandas_index():
    import pandas as pd

    index = pd.period_range("2001-01", periods=60, freq="M")
    y = pd.Series(zantrel.simulate(60, **MODEL, seed=1), index=index, name="rate")
    u = given(y, MODEL).pit()
    assert isinstance(u, pd.Series) and u.index.equals(index) and u.name == "pit"


def test_the_uniformity_tests_are_scipys_ks_and_the_ar1_likelihood_ratio():
    """KS: scipy.stats.kstest of the finite PIT values against U(0, 1).
    Berkowitz: 2 (llf of an OLS AR(1) of the inverse-normal scores, by
    statsmodels, - llf of iid N(0, 1) over the same periods), chi2(3); the
    pairs are adjacent periods both observed (gaps break them)."""
    y = with_gaps(zantrel.simulate(300, **MODEL, seed=9), (40, 41, 200))
    # Parameters off the drawing ones, so that the scores are not iid N(0, 1).
    res = given(y, dict(MODEL, sigma_eps=0.7, phi=0.6))
    out = res.test_pit()
    u = np.asarray(res.pit())
    ks = stats.kstest(u[np.isfinite(u)], "uniform")
    assert out["nobs"] == 297
    assert out["ks"]["statistic"] == pytest.approx(ks.statistic, rel=1e-14)
    assert out["ks"]["pvalue"] == pytest.approx(ks.pvalue, rel=1e-12)
    s = stats.norm.ppf(u)
    pairs = np.isfinite(s[1:]) & np.isfinite(s[:-1])
    now, before = s[1:][pairs], s[:-1][pairs]
    ols = sm.OLS(now, sm.add_constant(before)).fit()
    lr = 2.0 * (ols.llf - np.sum(stats.norm.logpdf(now)))
    assert out["berkowitz"]["pairs"] == now.size == 299 - 5  # 3 pairs lost at 40-41, 2 at 200
    assert out["berkowitz"]["statistic"] == pytest.approx(lr, rel=1e-9)
    assert out["berkowitz"]["pvalue"] == pytest.approx(stats.chi2.sf(lr, 3), rel=1e-8)
    assert out["berkowitz"]["pvalue"] < 0.01  # the wrong parameters are found out
    assert res.diagnostics()["pit"] == out


@pytest.mark.parametrize("make, rejected", [
    (lambda rng, n: rng.standard_normal(n), False),
    (lambda rng, n: 1.4 * rng.standard_normal(n), True),  # too wide
    (lambda rng, n: 0.5 + rng.standard_normal(n), True),  # biased
    (lambda rng, n: _ar1(rng, n, 0.3), True),  # dependent
], ids=["iid N(0,1)", "variance 1.96", "mean 0.5", "AR(1) 0.3"])
def test_berkowitz_tells_iid_standard_normal_scores_from_others(make, rejected):
    scores = make(np.random.default_rng(12), 1000)
    lr, p, n = berkowitz(scores)
    assert n == 999
    assert (p < 1e-3) if rejected else (p > 0.05), (lr, p)


def _ar1(rng, n, rho):
    e = rng.standard_normal(n) * math.sqrt(1 - rho * rho)
    s = np.empty(n)
    s[0] = rng.standard_normal()
    for t in range(1, n):
        s[t] = rho * s[t - 1] + e[t]
    return s


@pytest.mark.parametrize("nu", [None, 3.0, 10.0])
def test_the_inverse_normal_scores_hold_their_digits_in_both_tails(nu):
    """Phi^-1(G(z)) is odd in z and finite far out in the tails, where the
    cdf rounds to 1: taken from the upper tail's probability there."""
    z = np.array([-50.0, -12.0, -3.0, -0.4, 0.0, 0.4, 3.0, 12.0, 50.0, np.nan])
    s = pit_scores(z, nu)
    assert np.isnan(s[-1])
    np.testing.assert_allclose(s[:-1], -s[-2::-1], rtol=1e-12, atol=0)
    assert np.all(np.isfinite(s[:-1])) and np.all(np.diff(s[:-1]) > 0)
    body = np.abs(z) <= 3.0
    np.testing.assert_allclose(s[body], stats.norm.ppf(noise.cdf(z[body], nu)), rtol=1e-11,
                               atol=1e-14)
    if nu is not None:
        far = stats.norm.isf(stats.t.sf(12.0 / math.sqrt((nu - 2) / nu), nu))
        assert s[-3] == pytest.approx(far, rel=1e-12)


def test_too_few_innovations_have_no_pit_tests():
    y = np.array([0.3, -1.0, 0.4, 2.0])
    res = given(y, MODEL)
    with pytest.raises(ValueError, match="at least 5"):
        res.test_pit()
    assert res.diagnostics()["pit"] is None
    assert "PIT" not in res.summary()


def test_the_summary_shows_the_pit_tests():
    res = given(zantrel.simulate(120, **MODEL, seed=6), MODEL)
    out = res.test_pit()
    text = res.summary().as_text()
    line = next(t for t in text.splitlines() if t.startswith("PIT uniform, KS (D):"))
    assert f"{out['ks']['statistic']:.2f}" in line
    assert f"{out['berkowitz']['statistic']:.2f}" in line
    line = next(t for t in text.splitlines() if t.startswith("Prob(D):"))
    assert line.split()[1] == f"{out['ks']['pvalue']:.2f}"


def test_the_diagnostics_plot_draws_the_pit_histogram():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    res = given(with_gaps(zantrel.simulate(250, **MODEL, seed=3), (10, 11)), MODEL)
    fig = res.plot_diagnostics()
    try:
        ax = fig.axes[-1]
        assert "PIT" in ax.get_title()
        heights = [p.get_height() for p in ax.patches if p.get_width() < 1.0]
        u = np.asarray(res.pit())
        counts, _ = np.histogram(u[np.isfinite(u)], bins=len(heights), range=(0.0, 1.0))
        np.testing.assert_array_equal(heights, counts)
        assert sum(heights) == 248
    finally:
        plt.close(fig)
