"""Student-t innovations: the unit-variance law against scipy.stats.t, and the
series zantrel.simulate draws with them against numpy's own t draws and
scipy's cdf."""
import math

import numpy as np
import pytest
from scipy import stats

import zantrel
from zantrel import _core, noise

MODEL = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.3)


def scaled_t(nu):
    """scipy's t with nu degrees of freedom scaled to variance 1."""
    return stats.t(nu, scale=math.sqrt((nu - 2.0) / nu))


@pytest.mark.parametrize("nu", [2.5, 4.0, 7.3, 60.0])
def test_the_unit_variance_law_is_scipys_scaled_t(nu):
    law = scaled_t(nu)
    assert law.var() == pytest.approx(1.0, rel=1e-12)
    z = np.array([-30.0, -3.0, -1.0, -0.2, 0.0, 0.5, 2.0, 8.0])
    np.testing.assert_allclose(noise.cdf(z, nu), law.cdf(z), rtol=1e-13, atol=0)
    np.testing.assert_allclose(noise.sf(z, nu), law.sf(z), rtol=1e-13, atol=0)
    np.testing.assert_allclose(noise.pdf(z, nu), law.pdf(z), rtol=1e-13, atol=0)
    q = np.array([1e-9, 0.025, 0.3, 0.5, 0.975, 1 - 1e-9])
    np.testing.assert_allclose(noise.ppf(q, nu), law.ppf(q), rtol=1e-12, atol=1e-15)


def test_the_normal_law_is_scipys_normal_to_the_bit():
    z = np.linspace(-9.0, 9.0, 37)
    for ours, theirs in ((noise.cdf, stats.norm.cdf), (noise.sf, stats.norm.sf),
                         (noise.pdf, stats.norm.pdf), (noise.ppf, stats.norm.ppf)):
        arg = stats.norm.cdf(z) if ours is noise.ppf else z
        np.testing.assert_array_equal(ours(arg), theirs(arg))


@pytest.mark.parametrize("nu", [3.0, 5.0, 12.0])
def test_the_draws_have_the_scaled_t_law(nu):
    """Kolmogorov-Smirnov of 200 000 seeded draws against scipy's scaled t;
    the same draws are far from the normal (the test tells the laws apart)."""
    z = noise.draws(np.random.default_rng(20261231), 200_000, nu)
    assert stats.kstest(z, scaled_t(nu).cdf).pvalue > 1e-3
    assert stats.kstest(z, "norm").pvalue < 1e-6
    # Filling an array in place draws the same values.
    out = np.empty(200_000)
    noise.draws(np.random.default_rng(20261231), None, nu, out=out)
    np.testing.assert_array_equal(out, z)


@pytest.mark.parametrize("nu, kwargs", [
    (5.0, dict(x=np.linspace(0.5, 2.0, 400), a0=1.0, p0=2.0)),
    (3.5, dict()),  # the stationary start
    (30.0, dict(sigma_eta=0.0, p0=0.0)),  # v_t is the observation noise itself
], ids=["known start, multipliers", "stationary start, heavy tails", "noise alone"])
def test_the_filter_recovers_the_t_draws(nu, kwargs):
    """The standardized innovations of a series simulated with dist='t' are
    numpy's standard t draws of the seed times sqrt((nu - 2) / nu): each
    period's v_t is a scaled t of variance F_t, and the factor was fed the
    drawn innovations (the filter's h is the simulation's)."""
    T, seed = 400, 17
    model = dict(MODEL, **{k: v for k, v in kwargs.items() if k in MODEL})
    start = {k: v for k, v in kwargs.items() if k not in MODEL}
    y = zantrel.simulate(T, **model, **start, seed=seed, dist="t", nu=nu)
    p0 = start.get("p0", model["sigma_eta"] ** 2 / (1 - model["phi"] ** 2))
    rows = zantrel.filter(y, start.get("x"), **model, a0=start.get("a0", 0.0), p0=p0)
    t = np.random.default_rng(seed).standard_t(nu, T) * math.sqrt((nu - 2) / nu)
    np.testing.assert_allclose(rows[0] * np.sqrt(rows[2]), t, rtol=1e-11, atol=1e-11)


@pytest.mark.parametrize("nu", [4.0, 9.0])
def test_simulated_standardized_innovations_pass_ks_against_scipy(nu):
    """A long GARCH series drawn with t noise: its filter's standardized
    innovations against scipy's scaled t (KS), and not against the normal."""
    y = zantrel.simulate(100_000, **MODEL, seed=3, dist="t", nu=nu)
    rows = zantrel.filter(y, None, **MODEL, a0=0.0, p0=0.25 / (1 - 0.81))
    z = rows[0] * np.sqrt(rows[2])
    assert stats.kstest(z, scaled_t(nu).cdf).pvalue > 1e-3
    assert stats.kstest(z, "norm").pvalue < 1e-6


def test_a_long_t_series_drawn_in_pieces_is_the_one_call_path():
    """Past 2^16 periods the draws are made piece by piece beside the core's
    thread: the same path to the bit as the core's one call on the draws."""
    T, nu = 3 * 2**15 + 17, 6.0
    y = zantrel.simulate(T, **MODEL, seed=8, dist="t", nu=nu)
    z = np.random.default_rng(8).standard_t(nu, (1, T)) * math.sqrt((nu - 2) / nu)
    core = _core.simulate_paths(z, None, *MODEL.values(), 0.0, 0.25 / (1 - 0.81), 1.0)
    np.testing.assert_array_equal(y.view(np.uint64), core[0].view(np.uint64))


def test_the_normal_draws_are_unchanged_by_the_law_argument():
    """dist="normal", and the t's limit nu = +inf, draw the normal path."""
    a = zantrel.simulate(300, **MODEL, seed=2)
    for kw in (dict(dist="normal"), dict(dist="t", nu=math.inf)):
        b = zantrel.simulate(300, **MODEL, seed=2, **kw)
        np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("kwargs, message", [
    (dict(dist="t"), "needs nu"),
    (dict(dist="t", nu=2.0), "nu must be a number > 2"),
    (dict(dist="t", nu=1.5), "nu must be a number > 2"),
    (dict(dist="t", nu=-math.inf), "nu must be a number > 2"),
    (dict(dist="t", nu=math.nan), "nu must be a number > 2"),
    (dict(dist="t", nu=True), "nu must be a number"),
    (dict(dist="t", nu="5"), "nu must be a number"),
    (dict(nu=5.0), "with dist='t' only"),
    (dict(dist="student"), "dist must be 'normal' or 't'"),
])
def test_simulate_refuses_a_bad_law(kwargs, message):
    with pytest.raises(ValueError, match=message):
        zantrel.simulate(10, **MODEL, **kwargs)
