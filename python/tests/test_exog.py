"""Regression effects in the mean, y_t = mu + z_t'gamma + a_t + e_t: against
statsmodels' UnobservedComponents with the regressors where the model is
linear Gaussian (alpha = beta = 0), the gradient with the GARCH factor on
against 40-digit central differences, and the package's handling of exog:
names, alignment, refusals, future regressors."""
import math
import warnings

import mpmath
import numpy as np
import pandas as pd
import pytest

import zantrel
from zantrel import GarchStateSpace

sm = pytest.importorskip("statsmodels.api")

MACRO = sm.datasets.macrodata.load_pandas().data
INFL = MACRO["infl"].to_numpy(dtype=float)


def quarter_dummies(T, first=0):
    """Dummies of quarters 2, 3, 4 (quarter 1 is the constant's)."""
    q = (np.arange(T) + first) % 4
    return np.column_stack([(q == j).astype(float) for j in (1, 2, 3)])


def seasonal_series(T=160, seed=7):
    """An AR(1) state in noise around a strong quarterly pattern."""
    rng = np.random.default_rng(seed)
    a = np.zeros(T)
    for t in range(1, T):
        a[t] = 0.8 * a[t - 1] + 0.6 * rng.standard_normal()
    return 2.0 + quarter_dummies(T) @ np.array([1.5, -2.0, 0.7]) + a + 0.9 * rng.standard_normal(T)


SERIES = {"macrodata infl": INFL, "seasonal": seasonal_series()}


def statsmodels_uc(y, z):
    """UnobservedComponents with an AR(1) state, the irregular and [1, z] as
    regressors; its parameters mapped from ours."""
    mod = sm.tsa.UnobservedComponents(y, level=False, irregular=True, autoregressive=1,
                                      exog=np.column_stack([np.ones(y.size), z]))
    assert mod.param_names[:3] == ["sigma2.irregular", "sigma2.ar", "ar.L1"]

    def theirs(p):
        return np.r_[p["sigma_eps"] ** 2, p["sigma_eta"] ** 2, p["phi"], p["mu"],
                     [p[f"exog{j}"] for j in range(z.shape[1])]]
    return mod, theirs


def with_gaps(y, gaps):
    y = np.array(y, dtype=float)
    y[list(gaps)] = np.nan
    return y


@pytest.mark.parametrize("name", SERIES)
@pytest.mark.parametrize("gaps", [[], [3, 4, 50, 51, 52, 100]], ids=["full", "gaps"])
def test_llf_at_the_same_parameters_is_statsmodels(name, gaps):
    y = with_gaps(SERIES[name], gaps)
    z = quarter_dummies(y.size)
    mod, theirs = statsmodels_uc(y, z)
    model = GarchStateSpace(y, exog=z)
    for p in ({"phi": 0.6, "sigma_eta": 1.1, "sigma_eps": 1.7, "mu": 3.0, "exog0": 0.4,
               "exog1": -0.9, "exog2": 1.3},
              {"phi": -0.3, "sigma_eta": 0.4, "sigma_eps": 2.5, "mu": -1.0, "exog0": 2.0,
               "exog1": 0.1, "exog2": -0.6}):
        ours = model.loglike({**p, "beta": 0.0, "alpha": 0.0})
        want = mod.loglike(theirs(p))
        assert abs(ours - want) <= 1e-10 * abs(want)


@pytest.mark.parametrize("name", SERIES)
def test_the_maximum_and_the_smoothed_state_are_statsmodels(name):
    y = SERIES[name]
    z = quarter_dummies(y.size)
    mod, theirs = statsmodels_uc(y, z)
    res = GarchStateSpace(y, exog=z).fit(fixed={"alpha": 0.0, "beta": 0.0})
    assert res.converged
    # statsmodels from our estimates, to its own maximum.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sres = mod.fit(start_params=theirs(res.params), method="bfgs", maxiter=500, gtol=1e-9,
                       disp=False)
    assert res.llf >= sres.llf - 1e-6
    assert abs(res.llf - sres.llf) <= 1e-6 * abs(sres.llf)
    # At the same parameters: the AR state smoothed, and the one-step forecasts.
    at = mod.smooth(theirs(res.params))
    np.testing.assert_allclose(res.smoothed_state, at.smoothed_state[0], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(res.smoothed_state_cov, at.smoothed_state_cov[0, 0], rtol=1e-8)
    np.testing.assert_allclose(res.fittedvalues, at.fittedvalues, rtol=1e-9, atol=1e-10)
    # Forecasts with the future regressors.
    zf = quarter_dummies(6, first=y.size)
    ours = res.get_forecast(6, exog=zf)
    want = at.get_forecast(6, exog=np.column_stack([np.ones(6), zf]))
    np.testing.assert_allclose(ours.predicted_mean, want.predicted_mean, rtol=1e-9)
    np.testing.assert_allclose(ours.var_pred_mean, want.var_pred_mean, rtol=1e-9)


def model_llf_mp(y, x, z, p, digits=40):
    """The model's log-likelihood in mpmath from model.h's recursion, under
    the stationary start, y - mu - z'gamma as the observation."""
    mp = mpmath.mp
    mp.dps = digits
    phi, seta, seps, beta, alpha, mu = (mpmath.mpf(v) for v in p[:6])
    gamma = [mpmath.mpf(v) for v in p[6:]]
    Q, S = seta * seta, seps * seps
    omega = 1 - beta - alpha
    a, P, h, total = mpmath.mpf(0), Q / (1 - phi * phi), mpmath.mpf(1), mpmath.mpf(0)
    for t in range(len(y)):
        xt = mpmath.mpf(x[t])
        if math.isnan(y[t]):
            a, P = phi * a, phi * phi * P + Q
            h = beta * h + omega + alpha * h * xt
            continue
        w = mpmath.mpf(y[t]) - mu - sum(mpmath.mpf(z[t][j]) * gamma[j] for j in range(len(gamma)))
        v = w - a
        F = S * h * xt + P
        K = phi * P / F
        total += -(mpmath.log(2 * mpmath.pi) + mpmath.log(F) + v * v / F) / 2
        a = phi * a + K * v
        P = phi * phi * P + Q - K * K * F
        h = beta * h + omega + alpha * v * v / S
    return total


def test_gradient_with_the_garch_factor_is_the_derivative_of_the_value():
    y = with_gaps(seasonal_series(90, seed=3), [10, 11, 40])
    rng = np.random.default_rng(5)
    x = 0.5 + rng.random(y.size)
    z = np.column_stack([quarter_dummies(y.size), (np.arange(y.size) >= 45).astype(float),
                         np.sin(0.3 * np.arange(y.size))])
    z[10] = np.nan  # never read where y is missing
    model = GarchStateSpace(y, x, exog=z)
    p = np.array([0.7, 0.5, 1.2, 0.55, 0.25, 1.8, 1.1, -1.7, 0.6, 0.9, -0.4])
    grad = model.score(p)
    mpmath.mp.dps = 40
    step = mpmath.mpf("1e-15")
    for k in range(p.size):
        up = [mpmath.mpf(v) for v in p]
        down = list(up)
        up[k] += step
        down[k] -= step
        fd = (model_llf_mp(y, x, z, up) - model_llf_mp(y, x, z, down)) / (2 * step)
        assert abs(grad[k] - float(fd)) <= 1e-9 * (abs(float(fd)) + 1e-3), model.param_names[k]
    value = model.loglike(p)
    assert abs(value - float(model_llf_mp(y, x, z, list(p)))) <= 1e-11 * abs(value)


def test_names_fixed_and_start_by_name():
    y = seasonal_series()
    idx = pd.period_range("1980Q1", periods=y.size, freq="Q")
    frame = pd.DataFrame(quarter_dummies(y.size), index=idx, columns=["Q2", "Q3", "Q4"])
    model = GarchStateSpace(pd.Series(y, index=idx), exog=frame)
    assert model.param_names[-3:] == ("Q2", "Q3", "Q4")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = model.fit(fixed={"Q3": -2.0}, start={"Q2": 1.0})
        free = model.fit()
    assert res.params["Q3"] == -2.0 and math.isnan(res.bse["Q3"])
    assert list(res.params.index) == list(model.param_names)
    assert res.bse["Q2"] > 0
    # The pattern is found: each effect within three standard errors of the truth.
    for name, true in zip(("Q2", "Q3", "Q4"), (1.5, -2.0, 0.7)):
        assert abs(free.params[name] - true) < 3 * free.bse[name]
    # Plain arrays: exog0, exog1, ...; mean='zero' drops only mu.
    plain = GarchStateSpace(y, exog=quarter_dummies(y.size), mean="zero")
    assert plain.param_names == ("phi", "sigma_eta", "sigma_eps", "beta", "alpha", "exog0",
                                 "exog1", "exog2")
    # A full set of dummies is fine without the constant.
    GarchStateSpace(y, exog=np.column_stack([1 - quarter_dummies(y.size).sum(1),
                                             quarter_dummies(y.size)]), mean="zero")


def test_exog_is_aligned_by_index_like_x():
    y = seasonal_series(40)
    idx = pd.RangeIndex(100, 140)
    z = pd.DataFrame({"d": np.arange(40.0) % 3}, index=idx)
    model = GarchStateSpace(pd.Series(y, index=idx), exog=z.iloc[::-1])
    np.testing.assert_array_equal(model.exog[:, 0], np.arange(40.0) % 3)


@pytest.mark.parametrize("exog, mean, message", [
    (np.column_stack([np.ones(40), np.arange(40.0)]), "constant", "'exog0' is collinear"),
    (np.column_stack([1 - quarter_dummies(40).sum(1), quarter_dummies(40)]), "constant",
     "'exog3' is collinear"),
    (np.column_stack([np.arange(40.0), 2 * np.arange(40.0)]), "zero", "'exog1' is collinear"),
    (pd.DataFrame({"mu": np.arange(40.0)}), "constant", "name of one of the model's own"),
    (pd.DataFrame([[1.0, 2.0]] * 40, columns=["d", "d"]), "constant", "two columns named 'd'"),
    (np.ones((39, 1)), "constant", "39 rows but y has 40"),
    (np.full((40, 17), 1.0), "zero", "at most 16"),
    (np.array([["a"]] * 40), "constant", "real numbers"),
    (np.where(np.arange(40) == 7, np.inf, np.arange(40.0) % 2)[:, None], "constant",
     "not finite (inf) at index 7"),
], ids=["constant column", "full dummies", "multiple", "clash", "duplicate", "length",
        "too many", "text", "inf where observed"])
def test_regressors_it_cannot_take_are_refused(exog, mean, message):
    y = seasonal_series(40)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        GarchStateSpace(y, exog=exog, mean=mean)


def test_nan_regressors_where_y_is_missing_are_taken():
    y = with_gaps(seasonal_series(60), [5, 30])
    z = quarter_dummies(60)
    z[[5, 30]] = np.nan
    model = GarchStateSpace(y, exog=z)
    clean = GarchStateSpace(y, exog=quarter_dummies(60))
    p = [0.5, 1.0, 1.0, 0.3, 0.1, 2.0, 1.0, -2.0, 0.5]
    assert model.loglike(p) == clean.loglike(p)
    np.testing.assert_array_equal(model.score(p), clean.score(p))


@pytest.fixture(scope="module")
def seasonal_fit():
    y = seasonal_series()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return GarchStateSpace(y, exog=quarter_dummies(y.size)).fit()


def test_future_regressors_are_needed_and_used(seasonal_fit):
    res = seasonal_fit
    T = res.model.y.size
    zf = quarter_dummies(8, first=T)
    for call in (lambda: res.get_forecast(8), lambda: res.forecast(8),
                 lambda: res.get_prediction(start=T - 4, end=T + 3),
                 lambda: res.simulate(8, anchor="end")):
        with pytest.raises(ValueError, match="exog0, exog1, exog2"):
            call()
    with pytest.raises(ValueError, match="8 rows of the 3 regressors"):
        res.get_forecast(8, exog=zf[:5])
    fc = res.get_forecast(8, exog=zf)
    np.testing.assert_array_equal(res.forecast(8, exog=zf), fc.predicted_mean)
    pred = res.get_prediction(start=T - 4, end=T + 7, exog=zf)
    np.testing.assert_array_equal(pred.predicted_mean[4:], fc.predicted_mean)
    np.testing.assert_array_equal(pred.predicted_mean[:4], res.fittedvalues[-4:])
    # The effects shift the forecast mean and the simulated paths by z'gamma.
    gamma = res.params[["exog0", "exog1", "exog2"]].to_numpy()
    shift = zf @ gamma
    zero = np.zeros_like(zf)
    np.testing.assert_allclose(fc.predicted_mean - res.forecast(8, exog=zero), shift,
                               rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(res.simulate(8, anchor="end", exog=zf, seed=3)
                               - res.simulate(8, anchor="end", exog=zero, seed=3), shift,
                               rtol=1e-12, atol=1e-12)
    # From the start over the sample, the sample's own regressors by default.
    np.testing.assert_array_equal(res.simulate(T, seed=4),
                                  res.simulate(T, seed=4, exog=res.model.exog))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        plain = GarchStateSpace(res.model.y).fit()
    with pytest.raises(ValueError, match="has no regressors"):
        plain.forecast(2, exog=zf[:2])


def test_new_data_takes_its_regressors(seasonal_fit):
    """append, extend and apply: the new periods' regressors are required,
    named when missing, and give the numbers of a model over the data with
    them at the same parameters."""
    res = seasonal_fit
    T = res.model.y.size
    more = seasonal_series(T + 12, seed=7)[T:]  # the series' own next periods
    z_more = quarter_dummies(12, first=T)
    for call in (lambda: res.append(more), lambda: res.extend(more), lambda: res.apply(more)):
        with pytest.raises(ValueError, match="exog0, exog1, exog2"):
            call()
    with pytest.raises(ValueError, match="12 rows of the 3 regressors"):
        res.append(more, exog=z_more[:7])
    params = res.params.to_numpy()
    whole = GarchStateSpace(np.r_[res.model.y, more],
                            exog=np.vstack([res.model.exog, z_more]))
    appended = res.append(more, exog=z_more)
    assert appended.llf == whole.loglike(params)
    np.testing.assert_array_equal(appended.params, res.params)
    extended = res.extend(more, exog=z_more)
    np.testing.assert_array_equal(np.asarray(extended.rows), np.asarray(appended.rows)[:, T:])
    np.testing.assert_array_equal(extended.fittedvalues, np.asarray(appended.fittedvalues)[T:])
    other = seasonal_series(90, seed=11)
    applied = res.apply(other, exog=quarter_dummies(90))
    assert applied.llf == GarchStateSpace(other, exog=quarter_dummies(90)).loglike(params)


def test_fit_many_takes_exog_shared_or_per_series():
    T = 120
    z = pd.DataFrame(quarter_dummies(T), columns=["Q2", "Q3", "Q4"])
    ys = {f"s{i}": seasonal_series(T, seed=10 + i) for i in range(4)}
    shared = zantrel.fit_many(ys, exog=z, scheduler="sync")
    per = zantrel.fit_many(ys, exog={k: z for k in reversed(list(ys))}, scheduler="sync")
    listed = zantrel.fit_many(list(ys.values()), exog=[z] * 4, scheduler="sync")
    assert list(shared["params"].columns[-3:]) == ["Q2", "Q3", "Q4"]
    for name, y in ys.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            alone = GarchStateSpace(y, exog=z).fit()
        np.testing.assert_array_equal(shared.loc[name, "params"].to_numpy(),
                                      alone.params.to_numpy())
        np.testing.assert_array_equal(per.loc[name, "params"].to_numpy(),
                                      alone.params.to_numpy())
    np.testing.assert_array_equal(listed["params"].to_numpy(), shared["params"].to_numpy())
    # A series whose regressors are named otherwise gets an error row.
    other = zantrel.fit_many(ys, exog={**{k: z for k in ys}, "s2": z.rename(columns={"Q4": "D"})},
                             scheduler="sync")
    assert "exog's columns differ" in other.loc["s2", ("error", "")]
    assert other.loc["s1", ("error", "")] == ""
    with pytest.raises(ValueError, match="keys of y"):
        zantrel.fit_many(ys, exog={"s0": z}, scheduler="sync")


def test_bootstrap_draws_and_refits_with_the_regressors(seasonal_fit):
    boot = seasonal_fit.bootstrap(20, seed=1, scheduler="sync")
    assert list(boot.table["params"].columns[-3:]) == ["exog0", "exog1", "exog2"]
    assert (boot.table[("error", "")] == "").all()
    # The draws carry the seasonal pattern: the refitted effects centre on the fit's.
    means = boot.table["params"][["exog0", "exog1", "exog2"]].mean().to_numpy()
    fitted = seasonal_fit.params[["exog0", "exog1", "exog2"]].to_numpy()
    assert np.all(np.abs(means - fitted) < 4 * seasonal_fit.bse[["exog0", "exog1", "exog2"]]
                  .to_numpy() / math.sqrt(20) + 0.2)
