"""The smoother, forecasts, predictions and simulation of a fit: against
statsmodels' UnobservedComponents where the model is linear Gaussian
(alpha = beta = 0), against the model's own exact moments where it is not."""
import math
import warnings

import numpy as np
import pytest

import zantrel
from zantrel import _core

sm = pytest.importorskip("statsmodels.api")

NILE = sm.datasets.nile.load_pandas().data["volume"].to_numpy(dtype=float)
# The classic local-level variances of the Nile.
NILE_EPS2, NILE_ETA2 = 15099.0, 1469.1


def fixed_fit(y, params, **model):
    """A results object at given parameters (every one held); no mean unless asked."""
    model.setdefault("mean", "zero")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y, **model).fit(fixed=params)


def close(a, b, tol=1e-8):
    """Agreement to tol relative to the size of the values."""
    a, b = np.asarray(a, float), np.asarray(b, float)
    assert a.shape == b.shape, (a.shape, b.shape)
    scale = max(1.0, float(np.max(np.abs(b))))
    assert float(np.max(np.abs(a - b))) <= tol * scale, float(np.max(np.abs(a - b)))


def ar_series(T=120, seed=3):
    rng = np.random.default_rng(seed)
    a = np.zeros(T)
    for t in range(1, T):
        a[t] = 0.8 * a[t - 1] + 0.5 * rng.standard_normal()
    return a + rng.standard_normal(T)


def _nile_known():
    res = fixed_fit(NILE, {"phi": 1.0, "sigma_eta": math.sqrt(NILE_ETA2),
                           "sigma_eps": math.sqrt(NILE_EPS2), "beta": 0.0, "alpha": 0.0},
                    init="known", a0=1000.0, p0=1e4)
    uc = sm.tsa.UnobservedComponents(NILE, "llevel")
    uc.ssm.initialize_known(np.array([1000.0]), np.array([[1e4]]))
    return res, uc.smooth([NILE_EPS2, NILE_ETA2])


def _ar_stationary():
    y = ar_series()
    p = {"phi": 0.8, "sigma_eta": 0.5, "sigma_eps": 1.1, "beta": 0.0, "alpha": 0.0}
    res = fixed_fit(y, p)
    uc = sm.tsa.UnobservedComponents(y, "irregular", autoregressive=1)
    # statsmodels' order: sigma2.irregular, sigma2.ar, ar.L1.
    return res, uc.smooth([1.1 ** 2, 0.5 ** 2, 0.8])


@pytest.mark.parametrize("case", [_nile_known, _ar_stationary],
                         ids=["nile local level, known start", "AR(1) plus noise, stationary"])
def test_linear_gaussian_case_matches_statsmodels(case):
    res, ref = case()
    close(res.smoothed_state, ref.smoothed_state[0])
    close(res.smoothed_state_cov, ref.smoothed_state_cov[0, 0])
    close(res.filtered_state, ref.filtered_state[0])
    close(res.filtered_state_cov, ref.filtered_state_cov[0, 0])
    close(res.smoothed_measurement_disturbance, ref.smoothed_measurement_disturbance[0])
    close(res.smoothed_measurement_disturbance_cov,
          ref.smoothed_measurement_disturbance_cov[0, 0])
    close(res.forecasts, ref.forecasts[0])
    close(res.forecasts_error_variance, ref.forecasts_error_cov[0, 0])
    for method in (None, "analytic", "simulation"):
        fc = res.get_forecast(8, method=method, seed=1)
        sf = ref.get_forecast(8)
        assert fc.method == "analytic"  # exact at alpha = 0: no simulation needed
        close(fc.predicted_mean, sf.predicted_mean)
        close(fc.se_mean, sf.se_mean)
        close(fc.conf_int(), sf.conf_int())
        close(fc.conf_int(alpha=0.2), sf.conf_int(alpha=0.2))
    close(res.forecast(3), ref.forecast(3))
    T = res.nobs
    pr, sp = res.get_prediction(start=T - 5, end=T + 3), ref.get_prediction(start=T - 5, end=T + 3)
    close(pr.predicted_mean, sp.predicted_mean)
    close(pr.se_mean, sp.se_mean)
    close(pr.conf_int(), sp.conf_int())


def _diffuse_rows(y, phi, q, s):
    """The rows and kinds of a pass with the exact diffuse start laid out as
    the model's core lays them: the first period diffuse (v = y_0, K = phi,
    1/F = 0, a = 0, P = inf), then the filter from the state it fixes."""
    first = np.array([[y[0]], [phi], [0.0], [1.0], [0.0], [np.inf]])
    rest = _core.filter(y[1:], None, phi, math.sqrt(q), math.sqrt(s), 0.0, 0.0,
                        phi * y[0], phi * phi * s + q)
    kinds = np.full(y.size, _core.PERIOD_OBSERVED, np.int8)
    kinds[0] = _core.PERIOD_DIFFUSE
    return np.hstack([first, rest]), kinds


def test_smoother_diffuse_period_matches_statsmodels_exact_diffuse():
    rows, kinds = _diffuse_rows(NILE, 1.0, NILE_ETA2, NILE_EPS2)
    state, var, noise, noise_var = _core.smooth(rows, None, 1.0, math.sqrt(NILE_ETA2),
                                                math.sqrt(NILE_EPS2), kinds=kinds)
    ref = sm.tsa.UnobservedComponents(NILE, "llevel", use_exact_diffuse=True).smooth(
        [NILE_EPS2, NILE_ETA2])
    close(state, ref.smoothed_state[0])
    close(var, ref.smoothed_state_cov[0, 0])
    close(noise, ref.smoothed_measurement_disturbance[0])
    close(noise_var, ref.smoothed_measurement_disturbance_cov[0, 0])


def test_diffuse_start_and_missing_periods_match_statsmodels():
    y = NILE.copy()
    y[[0, 1, 30, 31, 32, 77, 99]] = np.nan
    res = fixed_fit(y, {"phi": 1.0, "sigma_eta": math.sqrt(NILE_ETA2),
                        "sigma_eps": math.sqrt(NILE_EPS2), "beta": 0.0, "alpha": 0.0},
                    init="diffuse")
    ref = sm.tsa.UnobservedComponents(y, "llevel", use_exact_diffuse=True).smooth(
        [NILE_EPS2, NILE_ETA2])
    close(res.smoothed_state, ref.smoothed_state[0])
    close(res.smoothed_state_cov, ref.smoothed_state_cov[0, 0])
    # From the diffuse period (2) on: the filtered state, and the one-step
    # predictions with their variances, missing periods among them.
    close(res.filtered_state[2:], ref.filtered_state[0, 2:])
    close(res.filtered_state_cov[2:], ref.filtered_state_cov[0, 0, 2:])
    close(res.forecasts_error_variance[3:], ref.forecasts_error_cov[0, 0, 3:])
    pr, sp = res.get_prediction(start=3), ref.get_prediction(start=3)
    close(pr.predicted_mean, sp.predicted_mean)
    close(pr.se_mean, sp.se_mean)
    fc, sf = res.get_forecast(8), ref.get_forecast(8)
    close(fc.predicted_mean, sf.predicted_mean)
    close(fc.conf_int(), sf.conf_int())
    with pytest.raises(ValueError, match="diffuse"):
        res.simulate(10, anchor="start")


# -- the GARCH factor: exact one and two steps ahead ---------------------------

GARCH = {"phi": 0.9, "sigma_eta": 0.4, "sigma_eps": 1.0, "beta": 0.6, "alpha": 0.3}


@pytest.fixture(scope="module")
def garch_fit():
    y = zantrel.simulate(300, **GARCH, seed=11)
    return fixed_fit(y, GARCH), y


def test_state_after_the_sample_is_the_filters_next_period(garch_fit):
    res, y = garch_fit
    p = res.params
    a0, p0 = res.model.start_values(p)
    # One more period (any value): its rows h, a, P are the state after the sample.
    rows = _core.filter(np.append(y, 0.0), None, *[p[n] for n in zantrel.PARAM_NAMES], a0, p0)
    assert res.end_state == pytest.approx((rows[4][-1], rows[5][-1], rows[3][-1]), rel=1e-14)
    close(res.conditional_volatility, np.sqrt(rows[3][:-1]) * p["sigma_eps"], 1e-14)


def test_garch_forecast_moments_one_and_two_steps(garch_fit):
    res, _ = garch_fit
    a, P, h = res.end_state
    phi, q, s, beta, alpha = (GARCH[n] ** k for n, k in
                              (("phi", 1), ("sigma_eta", 2), ("sigma_eps", 2), ("beta", 1),
                               ("alpha", 1)))
    x = np.array([1.0, 1.5, 0.5])
    F1 = s * h * x[0] + P
    # Two steps: Var y_2 = phi^2 P + Q + S x_2 E h_2, E h_2 = omega + beta h + alpha F_1 / S.
    Eh2 = (1 - beta - alpha) + beta * h + alpha * F1 / s
    var2 = phi * phi * P + q + s * x[1] * Eh2
    n = 40000
    fc = res.get_forecast(3, x=x, simulations=n, seed=5)
    assert fc.method == "simulation"
    np.testing.assert_allclose(fc.predicted_mean, [a, phi * a, phi * phi * a], rtol=1e-14)
    assert fc.var_pred_mean[0] == pytest.approx(F1, rel=1e-14)
    assert fc.predicted_variance_factor[0] == pytest.approx(h, rel=1e-14)
    # The simulated variance and factor two steps ahead within 4 Monte Carlo errors
    # (the draws are Gaussian at step 1, so the square's relative error is sqrt(2/n)
    # at most a few times that with the factor's spread).
    assert abs(fc.var_pred_mean[1] / var2 - 1) < 4 * math.sqrt(3.0 / n)
    assert abs(fc.predicted_variance_factor[1] / Eh2 - 1) < 4 * math.sqrt(3.0 / n)
    # The interval of step 1 is the Gaussian one; the later ones the draws' quantiles.
    ci = fc.conf_int()
    z = 1.959963984540054
    assert ci[0] == pytest.approx([a - z * math.sqrt(F1), a + z * math.sqrt(F1)], rel=1e-12)
    np.testing.assert_allclose(ci[2], np.quantile(fc.simulated[:, 2], [0.025, 0.975]))
    # Seeded: the same seed the same figures, another seed other ones.
    again = res.get_forecast(3, x=x, simulations=n, seed=5)
    np.testing.assert_array_equal(again.conf_int(), ci)
    assert not np.array_equal(res.get_forecast(3, x=x, simulations=n, seed=6).conf_int(), ci)


def test_simulated_variance_is_taken_about_the_exact_mean(garch_fit):
    """Beyond one step Var[y_j] is the paths' mean square about the exact mean,
    not their spread about their own mean: with few paths (100, the least that
    gives intervals) the two part by the square of the paths' mean error,
    which the fixture makes large."""
    res, _ = garch_fit
    fc = res.get_forecast(4, simulations=100, seed=3)
    assert fc.method == "simulation"
    paths, mean = fc.simulated, fc.predicted_mean
    own = paths.var(axis=0)
    shift = (paths.mean(axis=0) - mean) ** 2
    assert np.all(shift[1:] > 1e-6 * own[1:])  # far above the tolerance below
    np.testing.assert_allclose(fc.var_pred_mean[1:], (own + shift)[1:], rtol=1e-12)
    np.testing.assert_allclose(fc.predicted_mean, res.forecast(4), rtol=0)


@pytest.mark.parametrize("kwargs, message", [
    (dict(steps=4, method="analytic"), "alpha = 0"),
    (dict(steps=3, x=[1.0, 1.0]), "each of the 3 steps"),
    (dict(steps=2, x=[1.0, -1.0]), ">= 0"),
    (dict(steps=0), "positive integer"),
    (dict(steps=2, method="resample"), "method"),
    (dict(steps=2, method="bootstrap", simulations=10), "at least 100 paths"),
    (dict(steps=3, simulations=0), "simulations"),
])
def test_forecast_errors(garch_fit, kwargs, message):
    res, _ = garch_fit
    with pytest.raises(ValueError, match=message):
        res.get_forecast(**kwargs).conf_int()


def test_prediction_in_sample_and_past_it(garch_fit):
    res, y = garch_fit
    T = res.nobs
    pr = res.get_prediction()
    rows = res.rows
    np.testing.assert_array_equal(pr.predicted_mean, rows[4])
    np.testing.assert_allclose(pr.var_pred_mean, 1.0 / rows[2], rtol=1e-15)
    both = res.get_prediction(start=T - 3, end=T + 4, seed=2)
    fc = res.get_forecast(5, seed=2)
    np.testing.assert_array_equal(both.predicted_mean[3:], fc.predicted_mean)
    np.testing.assert_array_equal(both.conf_int()[3:], fc.conf_int())
    np.testing.assert_array_equal(both.predicted_mean[:3], rows[4][-3:])
    # A negative start counts from the end: -3 is period T - 3.
    back = res.get_prediction(start=-3, end=T + 4, seed=2)
    np.testing.assert_array_equal(back.predicted_mean, both.predicted_mean)
    np.testing.assert_array_equal(back.conf_int(), both.conf_int())
    assert back.summary_frame().index[0] == T - 3
    assert res.get_prediction(start=-T).predicted_mean.size == T
    # A start past the sample gives forecasts only, as statsmodels does.
    later = res.get_prediction(start=T + 2, end=T + 4, seed=2)
    np.testing.assert_array_equal(later.predicted_mean, fc.predicted_mean[2:])
    for start, end in ((5, 2), (-T - 1, None), (True, None)):
        with pytest.raises(ValueError):
            res.get_prediction(start=start, end=end)


def test_simulate_from_the_fit(garch_fit):
    res, _ = garch_fit
    # From the start: the package's own simulator with the same draws.
    a0, p0 = res.model.start_values(res.params)
    ref = zantrel.simulate(50, **GARCH, a0=a0, p0=p0, seed=9)
    np.testing.assert_array_equal(res.simulate(50, seed=9), ref)
    many = res.simulate(50, repetitions=4, seed=9)
    assert many.shape == (50, 4)
    np.testing.assert_array_equal(many[:, 0], ref)
    # From the end: the first draw is mu + a + sqrt(F) z with the state after the sample.
    a, P, h = res.end_state
    z = np.random.default_rng(4).standard_normal((1, 6))
    end = res.simulate(6, anchor="end", seed=4)
    assert end[0] == pytest.approx(a + math.sqrt(GARCH["sigma_eps"] ** 2 * h + P) * z[0, 0],
                                   rel=1e-14)
    with pytest.raises(ValueError, match="anchor"):
        res.simulate(5, anchor="middle")
    with pytest.raises(ValueError, match="x must hold"):
        res.simulate(5, x=np.ones(4))


def test_forecast_interval_coverage_on_simulated_series():
    """95 % intervals from the fit's true parameters hold the realised value
    about 95 % of the time at horizons 1 and 4 (300 series; the figure over
    many more is in bench/results/smoother_forecast.md)."""
    n, T, steps = 300, 80, 4
    hits = np.zeros(steps)
    rng = np.random.default_rng(21)
    for i in range(n):
        y = zantrel.simulate(T + steps, **GARCH, seed=rng)
        res = fixed_fit(y[:T], GARCH)
        ci = res.get_forecast(steps, simulations=2000, seed=rng).conf_int()
        hits += (ci[:, 0] <= y[T:]) & (y[T:] <= ci[:, 1])
    share = hits / n
    mc = math.sqrt(0.95 * 0.05 / n)
    assert np.all(np.abs(share[[0, 3]] - 0.95) < 4 * mc), share


def test_plots_are_pyplot_figures_and_written_safely(garch_fit, tmp_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    res, _ = garch_fit
    out = tmp_path / "components.png"
    fig = res.plot_components(fname=out)
    assert plt.fignum_exists(fig.number)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert [ax.get_title() for ax in fig.axes][:2] == [
        "Data and smoothed state", r"Conditional volatility $\sqrt{\sigma_\varepsilon^2 h_t x_t}$"]
    assert "GARCH-scaled" in fig._suptitle.get_text()
    fig2 = res.plot_forecast(6, history=30, seed=1, fname=tmp_path / "fc.png")
    ax = fig2.axes[0]
    assert ax.get_xlabel() and ax.get_ylabel() and "6-step forecast" in ax.get_title()
    # An input is never overwritten.
    data = tmp_path / "data.csv"
    data.write_text("1\n2\n")
    with pytest.raises(ValueError, match="input"):
        res.plot_components(fname=data, inputs=[data])
    assert data.read_text() == "1\n2\n"
    plt.close("all")


def test_pandas_index_kept_and_continued_and_the_mean_added():
    import pandas as pd

    y = zantrel.simulate(60, **GARCH, seed=8)
    for index, after in ((pd.period_range("2000Q1", periods=60, freq="Q"),
                          pd.period_range("2015Q1", periods=4, freq="Q")),
                         (pd.date_range("2020-01-31", periods=60, freq="M"),
                          pd.date_range("2025-01-31", periods=4, freq="M")),
                         (pd.RangeIndex(100, 160), pd.RangeIndex(160, 164))):
        ys = pd.Series(y + 5.0, index=index, name="level")
        res = fixed_fit(ys, {**GARCH, "mu": 5.0}, mean="constant")
        base = fixed_fit(y, GARCH)
        for name in ("smoothed_state", "smoothed_state_cov", "filtered_state",
                     "forecasts_error_variance", "smoothed_measurement_disturbance"):
            out = getattr(res, name)
            assert isinstance(out, pd.Series) and out.index.equals(index), name
            # The mean shifts y, not the state.
            np.testing.assert_allclose(out.to_numpy(), getattr(base, name), rtol=1e-9,
                                       atol=1e-12, err_msg=name)
        np.testing.assert_allclose(res.forecasts.to_numpy(), base.forecasts + 5.0, rtol=1e-12)
        fc = res.get_forecast(4, seed=3)
        assert fc.predicted_mean.index.equals(after)
        assert list(fc.conf_int().columns) == ["lower level", "upper level"]
        frame = fc.summary_frame()
        assert list(frame.columns[:4]) == ["mean", "mean_se", "mean_ci_lower", "mean_ci_upper"]
        np.testing.assert_allclose(frame["mean"], base.get_forecast(4).predicted_mean + 5.0,
                                   rtol=1e-12)
        np.testing.assert_allclose(frame[["mean_ci_lower", "mean_ci_upper"]],
                                   base.get_forecast(4, seed=3).conf_int() + 5.0, rtol=1e-9)
        assert res.forecast(2).index.equals(after[:2])
        assert res.simulate(4, anchor="end", seed=1).index.equals(after)
        # A label or a period number (numbers are positions, whatever the index).
        start = 55 if isinstance(index, pd.RangeIndex) else index[55]
        assert res.get_prediction(start=start, end=63).predicted_mean.index.equals(
            index[55:].append(after))
    # numpy in, numpy out; the frame's rows numbered as the periods.
    assert type(base.smoothed_state) is np.ndarray and type(base.forecast(2)) is np.ndarray
    assert list(base.get_forecast(3).summary_frame().index) == [60, 61, 62]
    assert list(base.get_prediction(start=58, end=61).summary_frame().index) == [58, 59, 60, 61]


@pytest.mark.parametrize("steps, simulations, refused", [
    (3, 1, True), (3, 99, True), (3, 100, False), (1, 1, False)])
def test_too_few_paths_for_simulated_intervals_are_refused(garch_fit, steps, simulations,
                                                           refused):
    res, _ = garch_fit
    calls = (lambda: res.get_forecast(steps, simulations=simulations, seed=1),
             lambda: res.get_prediction(start=res.nobs - 1, end=res.nobs - 1 + steps,
                                        simulations=simulations, seed=1))
    for call in calls:
        if refused:
            with pytest.raises(ValueError, match="at least 100 paths"):
                call()
        else:
            lo, hi = np.asarray(call().conf_int()).T
            assert np.all(lo < hi)


def test_the_components_plot_is_scaled_by_the_observed_span_and_flags_sigma_eps_at_0():
    import matplotlib.pyplot as plt

    y = zantrel.simulate(120, 1.0, 0.2, 0.5, 0.0, 0.0, p0=1.0, seed=4) + 5.0
    y[:15] = np.nan  # the diffuse start's back-cast runs far out before the first observation
    model = zantrel.GarchStateSpace(y, mean="zero", init="diffuse")
    res = model.filter({"phi": 0.9, "sigma_eta": 0.2, "sigma_eps": 0.5, "beta": 0.0,
                        "alpha": 0.0}, cov_type="none")
    level = np.asarray(res.smoothed_state)
    assert np.max(level[:15]) > np.nanmax(y) + 10.0  # the back-cast leaves the data's span
    fig = res.plot_components()
    top, bottom = fig.axes
    lo, hi = top.get_ylim()
    band = np.sqrt(np.asarray(res.smoothed_state_cov)[15:]) * 1.96
    assert lo <= min(np.nanmin(y), np.min(level[15:] - band))
    assert max(np.nanmax(y), np.max(level[15:] + band)) <= hi < np.max(level[:15])
    assert not bottom.texts
    plt.close(fig)
    tiny = model.filter({"phi": 0.9, "sigma_eta": 0.2, "sigma_eps": 1e-7, "beta": 0.0,
                         "alpha": 0.0}, cov_type="none")
    fig = tiny.plot_components()
    bottom = fig.axes[1]
    assert "sigma_eps = 1e-07 is at its bound 0" in bottom.texts[0].get_text()
    assert bottom.get_ylim()[1] == pytest.approx(np.nanstd(y))
    plt.close(fig)


def test_the_diagnostics_lags_are_whole_numbers(garch_fit):
    import matplotlib.pyplot as plt

    res, _ = garch_fit
    fig = res.plot_diagnostics(lags=10)
    for ax in fig.axes[3:5]:  # the two autocorrelation panels
        ticks = [t for t in ax.get_xticks() if 0.5 <= t <= 10.5]
        assert ticks and all(float(t).is_integer() for t in ticks), ticks
    plt.close(fig)


def test_a_forecast_after_a_fit_with_x_needs_the_future_x():
    """x = 0.25 from the middle on: without the future x the forecast takes
    x = 1 and says so; with it the error is the smaller one of x = 0.25."""
    import warnings as w

    x = np.r_[np.ones(200), np.full(200, 0.25)]
    y = zantrel.simulate(400, phi=0.5, sigma_eta=0.3, sigma_eps=2.0, beta=0.6, alpha=0.0,
                         x=x, seed=9)
    with w.catch_warnings():
        w.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y, x, mean="zero").fit(fixed={"alpha": 0.0})
    with pytest.warns(zantrel.MultiplierWarning, match="last is 0.25"):
        default = res.get_forecast(2)
    with w.catch_warnings():
        w.simplefilter("error")
        given = res.get_forecast(2, x=np.full(2, 0.25))
        ones = res.get_forecast(2, x=np.ones(2))
    np.testing.assert_array_equal(default.se_mean, ones.se_mean)
    assert (given.se_mean < 0.8 * ones.se_mean).all()
    with pytest.warns(zantrel.MultiplierWarning):
        res.get_prediction(start=390, end=401)
