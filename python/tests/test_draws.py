"""Draws of the state given the data (res.simulation_smoother): their
moments against the smoother's, their distribution per period against the
normal the smoother gives (scipy's Kolmogorov-Smirnov test), and their
joint moments against the posterior computed by brute force in numpy."""
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zantrel
from zantrel import _core

DRAWS = 10_000
# Monte Carlo bands, in standard errors computed from the known variance.
BAND = 5.0

GARCH = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.25)


def _series(T, seed, gaps=()):
    y = zantrel.simulate(T, **GARCH, seed=seed)
    y[list(gaps)] = np.nan
    return y


def _case(name):
    """(model, params, exog values or None) of a named series."""
    if name == "stationary":
        return zantrel.GarchStateSpace(_series(40, 1)), dict(GARCH, mu=0.5), None
    if name == "gaps":
        y = _series(40, 2, gaps=[3, 4, 5, 17, 38, 39])
        return zantrel.GarchStateSpace(y), dict(GARCH, mu=-0.2), None
    if name == "known start":
        y = _series(30, 3, gaps=[0, 12])
        m = zantrel.GarchStateSpace(y, mean="zero", init="known", a0=1.5, p0=2.0)
        return m, GARCH, None
    if name == "diffuse, gaps before":
        y = _series(40, 4, gaps=[0, 1, 2, 20, 21])
        return zantrel.GarchStateSpace(y, init="diffuse"), dict(GARCH, mu=0.3), None
    if name == "random walk, diffuse":
        y = np.cumsum(_series(40, 5)) * 0.3
        y[[0, 25]] = np.nan
        m = zantrel.GarchStateSpace(y, mean="zero", init="diffuse")
        return m, dict(GARCH, phi=1.0), None
    if name == "regressors, multipliers, dates":
        T = 40
        rng = np.random.default_rng(6)
        z = np.column_stack([np.arange(T) / 10.0, rng.standard_normal(T)])
        gamma = np.array([0.4, -1.0])
        y = _series(T, 6, gaps=[9, 10]) + z @ gamma
        x = np.where(np.arange(T) % 4 == 0, 2.0, 0.5)
        index = pd.period_range("2001Q1", periods=T, freq="Q")
        exog = pd.DataFrame(z, columns=["trend", "shock"], index=index)
        m = zantrel.GarchStateSpace(pd.Series(y, index=index, name="y"), pd.Series(x, index=index),
                                    exog, init="diffuse")
        return m, dict(GARCH, mu=1.0, trend=gamma[0], shock=gamma[1]), z
    raise KeyError(name)


def _fitted(name):
    """Results of a fit or of new data (not model.smooth), with their parameters."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if name == "the Nile, fitted":
            import statsmodels.api as sm
            nile = sm.datasets.nile.load_pandas().data
            flow = pd.Series(nile["volume"].to_numpy(float), name="volume",
                             index=pd.period_range("1871", periods=len(nile), freq="Y"))
            res = zantrel.GarchStateSpace(flow, init="diffuse", mean="zero").fit(
                fixed={"phi": 1.0})
        elif name == "extended from a sample's end":
            first = zantrel.GarchStateSpace(_series(40, 7)).smooth(dict(GARCH, mu=0.2))
            later = _series(30, 8, gaps=[0, 14])
            res = first.extend(later)
        else:
            raise KeyError(name)
    return res, dict(res.params), None


CASES = ["stationary", "gaps", "known start", "diffuse, gaps before", "random walk, diffuse",
         "regressors, multipliers, dates", "the Nile, fitted", "extended from a sample's end"]


def _at(name):
    if name in ("the Nile, fitted", "extended from a sample's end"):
        return _fitted(name)
    model, params, z = _case(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.smooth(params), params, z


def _values(frame):
    return np.asarray(frame, dtype=float)


@pytest.fixture(scope="module", params=CASES)
def drawn(request):
    res, params, z = _at(request.param)
    return res, params, z, res.simulation_smoother(DRAWS, seed=11)


def test_draws_have_the_smoothers_mean_and_variance(drawn):
    """Every period's draws: their mean within BAND standard errors of
    smoothed_state (sd sqrt(P/n)), their variance within BAND of
    smoothed_state_cov (sd P sqrt(2/(n-1)) for normal draws)."""
    res, _, _, d = drawn
    state = _values(d.state)
    mean, var = _values(res.smoothed_state), _values(res.smoothed_state_cov)
    assert state.shape == (res.model.y.size, DRAWS)
    assert np.all(np.isfinite(state)) and np.all(var > 0)
    err_mean = np.abs(state.mean(axis=1) - mean) / np.sqrt(var / DRAWS)
    err_var = np.abs(state.var(axis=1, ddof=1) - var) / (var * np.sqrt(2.0 / (DRAWS - 1)))
    assert err_mean.max() < BAND, f"period {err_mean.argmax()}: {err_mean.max():.2f} sd"
    assert err_var.max() < BAND, f"period {err_var.argmax()}: {err_var.max():.2f} sd"


def test_draws_are_the_smoothers_normal_per_period(drawn):
    """Kolmogorov-Smirnov of each period's draws against N(smoothed mean,
    smoothed variance) does not reject at 1 % over all periods (Bonferroni)."""
    res, _, _, d = drawn
    state = _values(d.state)
    mean, sd = _values(res.smoothed_state), np.sqrt(_values(res.smoothed_state_cov))
    p = np.array([stats.kstest(state[t], "norm", args=(mean[t], sd[t])).pvalue
                  for t in range(state.shape[0])])
    assert p.min() > 0.01 / p.size, f"period {p.argmin()}: p = {p.min():.2g}"


def test_observation_less_level_is_the_smoothed_noise(drawn):
    """y - level is the drawn noise e_t = y - mu - z'gamma - a_t where y is
    observed: its mean is smoothed_measurement_disturbance (the level holds
    mu and the regressors' share), its variance the state's."""
    res, params, z, d = drawn
    y = np.asarray(res.model.y)
    seen = ~np.isnan(y)
    noise = (y[:, None] - _values(d.level))[seen]
    expected = _values(res.smoothed_measurement_disturbance)[seen]
    var = _values(res.smoothed_state_cov)[seen]
    err = np.abs(noise.mean(axis=1) - expected) / np.sqrt(var / DRAWS)
    assert err.max() < BAND, f"{err.max():.2f} sd"
    # The level less the state is the known part of the mean, mu + z'gamma.
    T = y.size
    gamma = [params[n] for n in res.model.exog_names]
    known = np.full(T, params.get("mu", 0.0)) + (0.0 if z is None else z @ gamma)
    np.testing.assert_allclose(_values(d.level) - _values(d.state),
                               np.repeat(known[:, None], DRAWS, axis=1), rtol=0, atol=1e-12)


def _posterior(y, c, H, phi, Q, prior):
    """The state's posterior mean and covariance by brute force: the joint
    Gaussian density of the states and the observed y, conditioned on y by
    completing the square in the states (dense T x T precision matrix).
    prior: (a0, p0) for the first state, or None for a flat (diffuse) one."""
    T = y.size
    D = np.zeros((T - 1, T))
    D[np.arange(T - 1), np.arange(1, T)] = 1.0
    D[np.arange(T - 1), np.arange(T - 1)] = -phi
    seen = ~np.isnan(y)
    w = np.where(seen, 1.0 / H, 0.0)
    precision = D.T @ D / Q + np.diag(w)
    b = w * np.where(seen, y - c, 0.0)
    if prior is not None:
        a0, p0 = prior
        precision[0, 0] += 1.0 / p0
        b[0] += a0 / p0
    cov = np.linalg.inv(precision)
    return cov @ b, cov


@pytest.mark.parametrize("init, gaps, mean, exog", [
    ("stationary", [], "constant", False),
    ("known", [0, 5, 6], "zero", False),
    ("diffuse", [0, 1, 7], "constant", True),
    ("diffuse", [11], "zero", False),
], ids=["stationary", "known start, gaps", "diffuse, gaps before, regressors",
        "diffuse, last missing"])
def test_draws_reproduce_the_brute_force_posterior(init, gaps, mean, exog):
    """On T = 12 the draws' mean and covariance, between periods too, are
    the posterior's from dense Gaussian conditioning in numpy with the H_t
    of the core's rows (H_t = sigma_eps^2 h_t x_t): the mean to BAND
    standard errors, each covariance entry to BAND standard errors of a
    sample covariance of normal draws, (S_ii S_jj + S_ij^2) / n."""
    T = 12
    y = _series(T, 21, gaps)
    x = np.linspace(0.5, 1.5, T)
    params = dict(GARCH)
    z, c = None, np.zeros(T)
    if mean == "constant":
        params["mu"] = 0.7
        c = c + 0.7
    if exog:
        z = np.random.default_rng(22).standard_normal((T, 1))
        params["exog0"] = 0.9
        c = c + 0.9 * z[:, 0]
        y = y + 0.9 * z[:, 0]
    kw = dict(a0=-0.4, p0=1.3) if init == "known" else {}
    model = zantrel.GarchStateSpace(y, x, z, mean=mean, init=init, **kw)
    res = model.smooth(params)
    phi, Q = GARCH["phi"], GARCH["sigma_eta"] ** 2
    H = GARCH["sigma_eps"] ** 2 * np.asarray(res.rows)[3] * x
    prior = {"stationary": (0.0, Q / (1 - phi ** 2)), "known": (-0.4, 1.3)}.get(init)
    post_mean, post_cov = _posterior(y, c, H, phi, Q, prior)

    n = 4 * DRAWS
    d = res.simulation_smoother(n, seed=23)
    state = d.state
    np.testing.assert_allclose(res.smoothed_state, post_mean, rtol=0, atol=1e-9)
    np.testing.assert_allclose(res.smoothed_state_cov, np.diag(post_cov), rtol=1e-9)
    sd = np.sqrt(np.diag(post_cov))
    err_mean = np.abs(state.mean(axis=1) - post_mean) / (sd / np.sqrt(n))
    assert err_mean.max() < BAND, f"period {err_mean.argmax()}: {err_mean.max():.2f} sd"
    cov = np.cov(state)
    se = np.sqrt((np.outer(sd ** 2, sd ** 2) + post_cov ** 2) / n)
    err_cov = np.abs(cov - post_cov) / se
    i, j = np.unravel_index(err_cov.argmax(), err_cov.shape)
    assert err_cov.max() < BAND, f"cov[{i}, {j}]: {cov[i, j]:.4f} vs {post_cov[i, j]:.4f}"
    # The periods are far from independent: the test of the cross terms bites.
    assert np.abs(np.corrcoef(state)[np.triu_indices(T, 1)]).max() > 0.5


def test_draws_are_the_seeds_and_reproducible(monkeypatch):
    """The same seed gives the same draws to the bit (an int or a Generator);
    another seed other draws; the draws do not depend on how many are made
    at once, in the core or in the groups the normals are made in."""
    res, _, _ = _at("gaps")
    a = res.simulation_smoother(50, seed=5).state
    b = res.simulation_smoother(50, seed=np.random.default_rng(5)).state
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, res.simulation_smoother(50, seed=6).state)
    T = res.model.y.size
    zs = np.random.default_rng(5).standard_normal((50, 2 * T + 1))
    one_by_one = np.array([_core.simulation_smooth(res.rows, None, GARCH["phi"],
                                                   GARCH["sigma_eta"], GARCH["sigma_eps"],
                                                   kinds=res.kinds, z=zs[i:i + 1])[0][0]
                           for i in range(50)])
    np.testing.assert_array_equal(a, one_by_one.T)
    from zantrel import draws
    monkeypatch.setattr(draws, "_NORMALS_AT_ONCE", 7 * (2 * T + 1) + 5)
    in_groups = res.simulation_smoother(50, seed=5)
    np.testing.assert_array_equal(in_groups.state, a)
    np.testing.assert_array_equal(in_groups.level, res.params["mu"] + a)


def test_draws_follow_the_datas_index():
    """A DataFrame over the data's index for pandas data, a numpy array for
    plain arrays; T x nsimulations either way."""
    res, _, _ = _at("regressors, multipliers, dates")
    d = res.simulation_smoother(3, seed=1)
    for frame in (d.state, d.level):
        assert isinstance(frame, pd.DataFrame)
        assert frame.index.equals(res.model.index) and frame.shape == (40, 3)
    res, _, _ = _at("stationary")
    d = res.simulation_smoother(3, seed=1)
    assert isinstance(d.state, np.ndarray) and d.state.shape == (40, 3)
    assert isinstance(d.level, np.ndarray) and d.level.shape == (40, 3)


def test_core_mean_is_the_smoothers_to_the_bit():
    res, _, _ = _at("diffuse, gaps before")
    T = res.model.y.size
    z = np.random.default_rng(0).standard_normal((2, 2 * T + 1))
    _, mean = _core.simulation_smooth(res.rows, None, GARCH["phi"], GARCH["sigma_eta"],
                                      GARCH["sigma_eps"], kinds=res.kinds, z=z)
    np.testing.assert_array_equal(mean.view(np.uint64),
                                  np.asarray(res.smoothed_state).view(np.uint64))


@pytest.mark.parametrize("n", [0, -3, 2.5, True, "10", None])
def test_bad_number_of_draws_is_refused(n):
    res, _, _ = _at("stationary")
    with pytest.raises(ValueError, match="nsimulations must be a positive integer"):
        res.simulation_smoother(n)


@pytest.mark.parametrize("z_shape, kwargs, message", [
    ((3, 80), {}, r"z must be a draws x 81 array"),
    ((81,), {}, r"z must be a draws x 81 array"),
    ((3, 81), dict(kinds=np.zeros(39, np.int8)), "kinds must hold one period kind per period"),
    ((3, 81), dict(x=np.ones(41)), "x must hold one multiplier per period"),
], ids=["too few normals", "one-dimensional", "kinds too short", "x too long"])
def test_core_refuses_mismatched_inputs(z_shape, kwargs, message):
    res, _, _ = _at("stationary")
    kw = dict(kinds=res.kinds)
    kw.update({k: v for k, v in kwargs.items() if k == "kinds"})
    with pytest.raises(ValueError, match=message):
        _core.simulation_smooth(res.rows, kwargs.get("x"), 0.8, 0.5, 1.0, z=np.zeros(z_shape),
                                **kw)
