"""Forecasts, simulation, the bootstrap and fits of many series under t
innovations, against scipy's t quantiles and the innovations form written
out in numpy with numpy's own t draws."""
import math
import warnings

import numpy as np
import pytest
from scipy import stats

import zantrel
from zantrel._core import forecast_ahead
from zantrel.bootstrap import _draws

GARCH = dict(phi=0.9, sigma_eta=0.4, sigma_eps=1.0, beta=0.6, alpha=0.3)


def given(y, params, dist="t", **model):
    """Results at given parameters (none estimated), no mean."""
    model.setdefault("mean", "zero")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y, dist=dist, **model).filter(params, cov_type="none")


def unit_t(rng, shape, nu):
    return rng.standard_t(nu, shape) * math.sqrt((nu - 2.0) / nu)


def innovations_form(z, x, p, state, mu=0.0):
    """Paths of y (paths x steps) from the state (a, P, h) predicted for the
    first step, each step y = mu + a + sqrt(F) z, the filter's update after."""
    phi, q, s = p["phi"], p["sigma_eta"] ** 2, p["sigma_eps"] ** 2
    beta, alpha = p["beta"], p["alpha"]
    paths, steps = z.shape
    a = np.full(paths, state[0])
    P = np.full(paths, state[1])
    h = np.full(paths, state[2])
    y = np.empty((paths, steps))
    for j in range(steps):
        F = s * h * x[j] + P
        v = np.sqrt(F) * z[:, j]
        y[:, j] = mu + a + v
        K = phi * P / F
        a = phi * a + K * v
        P = phi * phi * P + q - K * K * F
        h = (1 - beta - alpha) + beta * h + alpha * v * v / s
    return y


@pytest.fixture(scope="module")
def t_fit():
    nu = 5.0
    y = zantrel.simulate(300, **GARCH, seed=11, dist="t", nu=nu)
    return given(y, dict(GARCH, nu=nu)), nu


@pytest.mark.parametrize("alpha", [0.01, 0.05, 0.2])
def test_the_one_step_interval_is_scipys_t_interval(t_fit, alpha):
    res, nu = t_fit
    a, P, h = res.end_state
    F = GARCH["sigma_eps"] ** 2 * h + P
    fc = res.get_forecast(1)
    assert fc.method == "analytic"
    assert fc.var_pred_mean[0] == pytest.approx(F, rel=1e-14)
    expected = stats.t.interval(1 - alpha, nu, loc=a, scale=math.sqrt((nu - 2) * F / nu))
    np.testing.assert_allclose(fc.conf_int(alpha)[0], expected, rtol=1e-12)
    # Inside the sample, each period's one-step interval is the same law's.
    pr = res.get_prediction(start=10, end=20)
    mean, var = np.asarray(pr.predicted_mean), np.asarray(pr.var_pred_mean)
    lo, hi = stats.t.interval(1 - alpha, nu, loc=mean, scale=np.sqrt((nu - 2) * var / nu))
    np.testing.assert_allclose(pr.conf_int(alpha), np.column_stack([lo, hi]), rtol=1e-12)


@pytest.mark.parametrize("params, nu", [
    (GARCH, 5.0),
    (dict(GARCH, alpha=0.0, beta=0.0), 4.0),  # h ahead is known, the t sum is not a t
    (GARCH, None),  # normal: the draws and paths as before, to the bit
], ids=["garch, t", "constant variance, t", "garch, normal"])
def test_the_simulated_paths_are_the_innovations_form_with_the_fits_draws(params, nu):
    """Past one step the paths are the innovations form run from the state
    after the sample with the seed's draws (unit-variance t's under the t,
    standard normals otherwise); the intervals are their quantiles, the
    first step's the exact ones, and the mean exact throughout."""
    y = zantrel.simulate(200, **params, seed=5)
    res = (given(y, dict(params, nu=nu)) if nu else given(y, params, dist="normal"))
    steps, n, x = 4, 500, np.array([1.0, 2.0, 0.5, 1.0])
    fc = res.get_forecast(steps, x=x, simulations=n, seed=7, method="simulation")
    rng = np.random.default_rng(7)
    z = unit_t(rng, (n, steps), nu) if nu else rng.standard_normal((n, steps))
    ours = innovations_form(z, x, params, res.end_state)
    np.testing.assert_allclose(fc.simulated, ours, rtol=1e-12, atol=1e-12)
    if nu is None:
        f = dict(params, mu=0.0)
        core = forecast_ahead(x, steps, *(f[k] for k in GARCH), *res.end_state, 0.0, z=z)[5]
        np.testing.assert_array_equal(fc.simulated.view(np.uint64), core.view(np.uint64))
    later = np.quantile(ours[:, 1:], [0.025, 0.975], axis=0).T
    ci = np.asarray(fc.conf_int())
    np.testing.assert_allclose(ci[1:], later, rtol=1e-11)
    np.testing.assert_allclose(fc.predicted_mean, res.forecast(steps, x=x), rtol=0)
    q = stats.norm.ppf(0.975) if nu is None else stats.t.ppf(0.975, nu) * math.sqrt((nu - 2) / nu)
    sd0 = math.sqrt(fc.var_pred_mean[0])
    np.testing.assert_allclose(ci[0], [fc.predicted_mean[0] - q * sd0,
                                       fc.predicted_mean[0] + q * sd0], rtol=1e-12)


def test_with_a_constant_variance_the_t_variance_is_the_exact_one():
    """With alpha = 0 the variance ahead does not depend on the draws' law:
    the t forecast's is the normal model's exact one, while its intervals
    past one step are the t paths' (wider tails than the normal's at 99 %)."""
    params = dict(GARCH, alpha=0.0, beta=0.0)
    y = zantrel.simulate(200, **params, seed=5)
    t_res, normal = given(y, dict(params, nu=3.0)), given(y, params, dist="normal")
    fc_t = t_res.get_forecast(6, simulations=20000, seed=1)
    fc_n = normal.get_forecast(6)
    assert fc_t.method == "simulation" and fc_n.method == "analytic"
    np.testing.assert_array_equal(fc_t.var_pred_mean, fc_n.var_pred_mean)
    np.testing.assert_array_equal(fc_t.predicted_mean, fc_n.predicted_mean)
    assert np.all(np.diff(fc_t.conf_int(0.01), axis=1) > 0)
    with pytest.raises(ValueError, match="normal innovations"):
        t_res.get_forecast(6, method="analytic")
    assert t_res.get_forecast(1, method="analytic").method == "analytic"


def test_t_intervals_cover_at_their_level_against_brute_force_draws(t_fit):
    """The 90 % intervals at horizons 1 and 3 hold their share of 40 000
    futures drawn apart (another seed) by the numpy innovations form."""
    res, nu = t_fit
    fc = res.get_forecast(3, simulations=20000, seed=2)
    ci = np.asarray(fc.conf_int(0.1))
    future = innovations_form(unit_t(np.random.default_rng(99), (40000, 3), nu), np.ones(3),
                              GARCH, res.end_state)
    share = np.mean((ci[:, 0] <= future) & (future <= ci[:, 1]), axis=0)
    assert np.all(np.abs(share - 0.9) < 4 * math.sqrt(0.09 / 40000) + 0.006), share
    # At 99 % the normal quantiles on the same variance fall short (by about
    # 1 % of the futures at nu = 5), the t's do not.
    one = res.get_forecast(1)
    miss = np.abs(future[:, 0] - one.predicted_mean[0]) / math.sqrt(one.var_pred_mean[0])
    assert np.mean(miss <= stats.norm.ppf(0.995)) < 0.985
    lo, hi = np.asarray(one.conf_int(0.01))[0]
    assert abs(np.mean((lo <= future[:, 0]) & (future[:, 0] <= hi)) - 0.99) < 0.002


def test_the_fits_simulation_draws_t_noise(t_fit):
    res, nu = t_fit
    a0, p0 = res.model.start_values(res.params)
    ref = zantrel.simulate(80, **GARCH, a0=a0, p0=p0, seed=9, dist="t", nu=nu)
    np.testing.assert_array_equal(res.simulate(80, seed=9), ref)
    end = res.simulate(5, anchor="end", repetitions=3, seed=4)
    z = unit_t(np.random.default_rng(4), (3, 5), nu)
    np.testing.assert_allclose(end, innovations_form(z, np.ones(5), GARCH, res.end_state).T,
                               rtol=1e-12)


def test_the_bootstrap_draws_and_refits_under_t(t_fit):
    res, nu = t_fit
    ys = _draws(res, 3, seed=4)
    a0, p0 = res.model.start_values(res.params)
    first = zantrel.simulate(300, **GARCH, a0=a0, p0=p0, seed=np.random.default_rng(4),
                             dist="t", nu=nu)
    np.testing.assert_array_equal(ys[:, 0], first)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fitted = zantrel.GarchStateSpace(res.model.y, mean="zero", dist="t").fit()
        boot = fitted.bootstrap(3, seed=4, scheduler="sync", shrink=False)
    assert ("params", "nu") in boot.table.columns
    draws = _draws(fitted, 3, seed=4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        again = zantrel.GarchStateSpace(draws[:, 1], mean="zero", dist="t").fit()
    np.testing.assert_array_equal(boot.table["params"].iloc[1].to_numpy(),
                                  again.params.to_numpy())


def test_fit_many_passes_the_law_to_each_model():
    ys = np.column_stack([zantrel.simulate(250, **GARCH, seed=s, dist="t", nu=6.0)
                          for s in (1, 2)])
    table = zantrel.fit_many(ys, scheduler="sync", dist="t")
    assert ("params", "nu") in table.columns
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        one = zantrel.GarchStateSpace(ys[:, 1], dist="t").fit()
    np.testing.assert_array_equal(table["params"].iloc[1].to_numpy(), one.params.to_numpy())


@pytest.mark.parametrize("how", ["append", "apply", "extend", "save"])
def test_results_carried_to_other_data_keep_the_t_law(t_fit, how, tmp_path):
    """append, apply and extend build a model as the fit's: with dist='t'
    their PIT is the scaled t's cdf, and saved results load as the t model."""
    res, nu = t_fit
    more = zantrel.simulate(40, **GARCH, seed=12, dist="t", nu=nu)
    if how == "save":
        res.save(tmp_path / "t.zres")
        other = zantrel.load(tmp_path / "t.zres")
        np.testing.assert_array_equal(other.get_forecast(1).conf_int(),
                                      res.get_forecast(1).conf_int())
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            other = getattr(res, how)(more)
    assert other.model.dist == "t" and float(other.params["nu"]) == nu
    z = np.asarray(other.standardized_innovations)
    np.testing.assert_allclose(other.pit(), stats.t.cdf(z / math.sqrt((nu - 2) / nu), nu),
                               rtol=1e-13)
