"""Simulation through the innovations form."""
import numpy as np
import pytest

import zantrel
from zantrel import _core


def test_filter_recovers_the_draws():
    """The filter's standardized innovations of a simulated series are the
    normal draws themselves: the series was built from the filter's own
    predictions, so its likelihood is the filter's."""
    T, seed = 500, 7
    x = np.linspace(0.5, 2.0, T)
    model = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
    y = zantrel.simulate(T, **model, x=x, a0=1.0, p0=2.0, seed=seed)
    rows = zantrel.filter(y, x, **model, a0=1.0, p0=2.0)
    z = np.random.default_rng(seed).standard_normal(T)
    np.testing.assert_allclose(rows[0] * np.sqrt(rows[2]), z, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(y, zantrel.simulate(T, **model, x=x, a0=1.0, p0=2.0, seed=seed))


def test_default_start_is_stationary():
    y = zantrel.simulate(50, 0.6, 0.8, 1.0, 0.5, 0.2, seed=1)
    rows = zantrel.filter(y, None, 0.6, 0.8, 1.0, 0.5, 0.2, 0.0, 0.64 / (1 - 0.36))
    z = np.random.default_rng(1).standard_normal(50)
    np.testing.assert_allclose(rows[0] * np.sqrt(rows[2]), z, rtol=1e-12, atol=1e-12)


MODEL = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)


@pytest.mark.parametrize("T, kwargs", [
    (500, dict(x=np.linspace(0.5, 2.0, 500), a0=1.0, p0=2.0)),
    (200, dict()),  # the stationary start
    (64, dict(x=np.r_[np.ones(10), np.zeros(4), np.full(50, 3.0)], a0=-2.0, p0=0.0)),
    (1, dict(p0=1e6)),
    (0, dict()),
    # Long enough to be drawn in pieces, the core on a thread of its own.
    (3 * 2**15 + 17, dict(x=np.tile([0.5, 1.0, 2.0], 2**15 + 6)[:3 * 2**15 + 17])),
], ids=["known start, multipliers", "stationary start", "zero multipliers, p0 = 0",
        "one period", "no period", "in pieces"])
def test_simulate_is_the_cores_paths_bit_for_bit(T, kwargs):
    """zantrel.simulate is the core's forward simulation from (a0, p0, h = 1)
    with the seed's draws, to the bit (res.simulate: test_forecast)."""
    y = zantrel.simulate(T, **MODEL, **kwargs, seed=5)
    z = np.random.default_rng(5).standard_normal((1, T))
    p0 = kwargs.get("p0", 0.25 / (1 - 0.81))
    core = _core.simulate_paths(z, kwargs.get("x"), *MODEL.values(), kwargs.get("a0", 0.0), p0,
                                1.0)
    assert y.shape == (T,)
    np.testing.assert_array_equal(y.view(np.uint64), core[0].view(np.uint64))
    np.testing.assert_array_equal(zantrel.simulate(T, **MODEL, **kwargs,
                                                   seed=np.random.default_rng(5)), y)


@pytest.mark.parametrize("kwargs, message", [
    (dict(sigma_eta=0.0, p0=0.0, x=np.zeros(10)), "not positive at period 0"),
    (dict(sigma_eta=0.0, p0=0.0, x=np.r_[1.0, 1.0, 1.0, 0.0, np.ones(6)]),
     "not positive at period 3"),
    (dict(T=200_000, sigma_eta=0.0, p0=0.0, x=np.r_[np.ones(150_001), 0.0, np.ones(49_998)]),
     r"not positive at period 150001 \(F = 0.0\)"),
    (dict(T=-1), "T must be a non-negative integer"),
    (dict(T=2.5), "T must be a non-negative integer"),
    (dict(phi=1.0), "p0 is needed"),
    (dict(sigma_eps=0.0), "sigma_eps must be > 0"),
    (dict(sigma_eps=-1.0), "sigma_eps must be > 0"),
    (dict(sigma_eta=-0.5), "sigma_eta must be >= 0"),
    (dict(beta=-0.1), "beta must be >= 0"),
    (dict(alpha=-0.1), "alpha must be >= 0"),
    (dict(x=np.ones(3)), "x must hold T = 10 values"),
    (dict(alpha=float("nan")), "alpha must be finite"),
])
def test_simulate_rejects_bad_arguments(kwargs, message):
    args = dict(T=10, phi=0.5, sigma_eta=1.0, sigma_eps=1.0, beta=0.5, alpha=0.1) | kwargs
    with pytest.raises(ValueError, match=message):
        zantrel.simulate(**args)
