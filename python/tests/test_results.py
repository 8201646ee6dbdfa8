"""Results as a statsmodels user reaches for them: the Summary object,
results at given parameters (model.filter / smooth) and on more or other
data (append, extend, apply), and the tests by statsmodels' names checked
against statsmodels' own functions."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from statsmodels.iolib.summary import Summary
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.stats.stattools import jarque_bera
from statsmodels.tsa.stattools import breakvar_heteroskedasticity_test

import zantrel
from zantrel import GarchStateSpace

GIVEN = {"phi": 0.8, "sigma_eta": 0.6, "sigma_eps": 1.1, "beta": 0.5, "alpha": 0.25,
         "mu": 0.4}
QUARTERS = pd.period_range("1980Q1", periods=160, freq="Q")


def series(n=160, seed=5, index=QUARTERS):
    y = zantrel.simulate(n, 0.8, 0.6, 1.1, 0.5, 0.25, seed=seed) + 0.4
    return y if index is None else pd.Series(y, index=index[:n], name="y")


def quiet(fn, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kw)


@pytest.fixture(scope="module")
def fitted():
    return quiet(GarchStateSpace(series()).fit)


# -- the Summary ---------------------------------------------------------------

@pytest.mark.parametrize("index, sample", [
    (QUARTERS, "1980Q1 - 2019Q4"),
    (QUARTERS.to_timestamp(), "1980-01-01 - 2019-10-01"),
    (None, "0 - 159"),
    (pd.Index([f"s{i}" for i in range(160)]), "s0 - s159"),
])
def test_the_summary_is_statsmodels_summary_and_names_the_sample(index, sample):
    res = quiet(GarchStateSpace(series(index=index)).fit, fixed={"alpha": 0.25})
    s = res.summary()
    assert isinstance(s, Summary)
    text = str(s)
    assert text == s.as_text() and text.startswith(" " * 27 + "GarchStateSpace Results")
    line = next(ln for ln in text.splitlines() if ln.startswith("Sample:"))
    assert line[:42].split(None, 1)[1].strip() == sample
    info, params, diag = s.tables
    assert [row[0].data for row in params][1:] == list(res.param_names)
    assert params[res.param_names.index("alpha") + 1][2].data == "(fixed)"
    assert "\\begin{tabular}" in s.as_latex() and s.as_html().count("<table") == 3
    assert s.as_csv().count("phi") == 1 and "Ljung-Box" in s.as_csv()
    assert "Notes:" in s.extra_txt


# -- results at given parameters -------------------------------------------------

def with_gaps(y, where=(0, 1, 2, 40, 41)):
    y = y.copy()
    y.iloc[list(where)] = np.nan
    return y


@pytest.mark.parametrize("model_kw, y", [
    ({}, series()),
    ({"mean": "zero"}, series() - 0.4),
    ({"init": "known", "a0": 0.3, "p0": 2.0}, series()),
    ({"init": "diffuse"}, with_gaps(series())),
    ({}, series(index=None)),
])
def test_filter_and_smooth_equal_a_fit_with_every_parameter_fixed(model_kw, y):
    model = GarchStateSpace(y, **model_kw)
    given = {n: GIVEN[n] for n in model.param_names}
    fixed = quiet(model.fit, fixed=given)
    vector = [given[n] for n in model.param_names]
    for res in (model.filter(given), model.smooth(pd.Series(given)), model.filter(vector)):
        assert res.llf == fixed.llf
        np.testing.assert_array_equal(res.rows, fixed.rows)
        np.testing.assert_array_equal(res.smoothed_state, fixed.smoothed_state)
        np.testing.assert_array_equal(res.forecast(3), fixed.forecast(3))
        assert res.params.to_dict() == fixed.params.to_dict()
        assert res.cov_type == "opg" and np.all(np.isfinite(res.bse))
        assert "Parameters given to model." in str(res.summary())
    assert np.all(np.isnan(model.filter(given, cov_type="none").bse))


@pytest.mark.parametrize("params, message", [
    ({"phi": 0.8}, "missing"),
    ({**GIVEN, "beta": 0.8}, "alpha \\+ beta must be < 1"),
    ({**GIVEN, "sigma_eps": -1.0}, "sigma_eps must be > 0"),
    ({**GIVEN, "nu": 1.0}, "unknown parameters \\['nu'\\]"),
])
def test_filter_refuses_parameters_outside_the_space(params, message):
    with pytest.raises(ValueError, match=message):
        GarchStateSpace(series()).filter(params)
    with pytest.raises(ValueError, match="cov_type"):
        GarchStateSpace(series()).filter(GIVEN, cov_type="sandwich")


# -- the same parameters on more data and on other data ---------------------------

@pytest.mark.parametrize("dated", [True, False])
def test_append_extend_and_apply(fitted, dated):
    whole = series(200, index=QUARTERS.append(pd.period_range("2020Q1", periods=40, freq="Q")))
    first, later = whole.iloc[:160], whole.iloc[160:]
    res = fitted if dated else quiet(GarchStateSpace(first.to_numpy()).fit)
    new = later if dated else later.to_numpy()
    params = res.params
    direct = GarchStateSpace(whole if dated else whole.to_numpy()).filter(params)

    appended = res.append(new)
    assert appended.llf == direct.llf
    np.testing.assert_array_equal(appended.smoothed_state, direct.smoothed_state)
    assert appended.bse.equals(res.bse)  # the original fit's covariance
    if dated:
        assert appended.model.index.equals(whole.index)
        assert appended.forecast(2).index.equals(pd.period_range("2030Q1", periods=2, freq="Q"))

    extended = res.extend(new)
    assert extended.nobs == 40
    np.testing.assert_array_equal(np.asarray(extended.fittedvalues),
                                  np.asarray(direct.fittedvalues)[160:])
    np.testing.assert_allclose(extended.llf, direct.llf_obs[160:].sum(), rtol=1e-13)
    np.testing.assert_array_equal(extended.forecast(3), direct.forecast(3))
    np.testing.assert_array_equal(np.asarray(extended.standardized_innovations),
                                  np.asarray(direct.standardized_innovations)[160:])

    applied = res.apply(new)
    np.testing.assert_array_equal(applied.rows, GarchStateSpace(new).filter(params).rows)
    refit = quiet(res.apply, new, refit=True)
    assert refit.converged and refit.llf >= applied.llf


def test_extend_smooths_the_new_periods_from_the_end_state():
    """Without the GARCH factor (h = 1 throughout) extending is filtering the
    new periods from the sample's end state (a, P): the smoother given the
    new periods only."""
    y = series(200, index=None)
    params = {**GIVEN, "alpha": 0.0, "beta": 0.0}
    res = GarchStateSpace(y[:150]).filter(params, cov_type="none")
    a, P, _ = res.end_state
    alone = GarchStateSpace(y[150:], init="known", a0=a, p0=P).filter(params, cov_type="none")
    extended = res.extend(y[150:])
    np.testing.assert_allclose(extended.smoothed_state, alone.smoothed_state, rtol=1e-13)
    np.testing.assert_allclose(extended.llf, alone.llf, rtol=1e-13)


@pytest.mark.parametrize("how, args, message", [
    ("append", [pd.Series([1.0], index=pd.period_range("2021Q1", periods=1, freq="Q"))],
     "does not have an index that extends the index of the model"),
    ("extend", [pd.Series([1.0, 2.0], index=[0, 1])], "does not have an index that extends"),
    ("append", [[1.0], [1.0]], "the model has no x"),
    ("append", [[]], "holds no period"),
    ("apply", [[1.0, 2.0, 3.0]], "fit_kwargs is for refit=True only"),
])
def test_new_data_that_does_not_fit_is_refused(fitted, how, args, message):
    kw = {"fit_kwargs": {"maxiter": 5}} if how == "apply" else {}
    with pytest.raises(ValueError, match=message):
        getattr(fitted, how)(*args, **kw)


def test_a_model_with_x_needs_x_for_the_new_periods():
    y = series(index=None)
    res = GarchStateSpace(y[:100], np.ones(100)).filter(GIVEN)
    with pytest.raises(ValueError, match="x for the new periods is needed"):
        res.append(y[100:])
    both = res.append(y[100:], x=np.ones(60))
    assert both.llf == GarchStateSpace(y, np.ones(160)).filter(GIVEN).llf


# -- tests by statsmodels' names ---------------------------------------------------

@pytest.fixture(scope="module", params=["plain", "diffuse_with_gaps"])
def tested(request):
    y = series(300, index=None, seed=8)
    if request.param == "plain":
        return quiet(GarchStateSpace(y).fit)
    y[[0, 1, 50, 51, 52, 200]] = np.nan
    return quiet(GarchStateSpace(y, init="diffuse").fit)


def after_diffuse(res):
    z = np.asarray(res.standardized_innovations)
    if res.model.init == "diffuse":
        z = z[int(np.flatnonzero(~np.isnan(res.model.y))[0]) + 1:]
    return z


@pytest.mark.parametrize("kw, lags, model_df", [
    ({}, 10, 0),
    ({"lags": 4}, 4, 0),
    ({"lags": [2, 7]}, [2, 7], 0),
    ({"lags": 8, "df_adjust": True}, 8, 5),
    ({"method": "boxpierce", "lags": 3}, 3, 0),
])
def test_serial_correlation_is_statsmodels_ljung_box(tested, kw, lags, model_df):
    out = tested.test_serial_correlation(**kw)
    n_lags = len(lags) if isinstance(lags, list) else lags
    assert out.shape == (1, 2, n_lags)
    z = after_diffuse(tested)
    if kw.get("df_adjust"):
        model_df = tested.df_model - tested.nobs_diffuse - 1
    want = acorr_ljungbox(z[np.isfinite(z)], lags=lags, model_df=model_df,
                          boxpierce=kw.get("method") == "boxpierce", return_df=False)
    got = want[2:] if kw.get("method") == "boxpierce" else want[:2]
    np.testing.assert_allclose(out[0, 0], got[0], rtol=1e-10)
    np.testing.assert_allclose(out[0, 1], got[1], rtol=1e-8, equal_nan=True)


def test_serial_correlation_at_ten_lags_is_the_summarys(tested):
    d = tested.diagnostics(10)
    q, p = tested.test_serial_correlation("ljungbox", lags=10)[0, :, -1]
    assert (q, p) == pytest.approx((d["ljung_box"]["statistic"], d["ljung_box"]["pvalue"]),
                                   rel=1e-12)


def test_normality_is_statsmodels_jarque_bera(tested):
    out = tested.test_normality("jarquebera")
    z = after_diffuse(tested)
    assert out.shape == (1, 4)
    np.testing.assert_allclose(out[0], jarque_bera(z[np.isfinite(z)]), rtol=1e-12)


@pytest.mark.parametrize("alternative", ["two-sided", "increasing", "decreasing"])
@pytest.mark.parametrize("use_f", [True, False])
def test_heteroskedasticity_is_statsmodels_breakvar(tested, alternative, use_f):
    out = tested.test_heteroskedasticity("breakvar", alternative=alternative, use_f=use_f)
    z = after_diffuse(tested)
    want = breakvar_heteroskedasticity_test(z, subset_length=int(np.round(z.size / 3)),
                                            alternative=alternative, use_f=use_f)
    assert out.shape == (1, 2)
    np.testing.assert_allclose(out[0], want, rtol=1e-10)


@pytest.mark.parametrize("name, args", [
    ("test_serial_correlation", ("portmanteau",)), ("test_normality", ("shapiro",)),
    ("test_heteroskedasticity", ("white",)),
])
def test_unknown_test_methods_are_refused_as_statsmodels_does(fitted, name, args):
    with pytest.raises(NotImplementedError, match="Invalid"):
        getattr(fitted, name)(*args)


@pytest.mark.parametrize("constraint, R, q", [
    ("phi = 0.75", [[1, 0, 0, 0, 0, 0]], [0.75]),
    ("alpha + beta = 0.9, mu = 0", [[0, 0, 0, 1, 1, 0], [0, 0, 0, 0, 0, 1]], [0.9, 0.0]),
    (np.eye(6)[[0, 5]], np.eye(6)[[0, 5]], [0.0, 0.0]),
    ((np.eye(6)[[0]], np.array([0.5])), [[1, 0, 0, 0, 0, 0]], [0.5]),
])
def test_t_and_wald_tests_over_the_parameter_names(fitted, constraint, R, q):
    R, q = np.asarray(R, float), np.asarray(q, float)
    b, V = fitted.params.to_numpy(), fitted.cov_params().to_numpy()
    effect, cov = R @ b, R @ V @ R.T
    t = fitted.t_test(constraint)
    np.testing.assert_allclose(t.effect, effect, rtol=1e-12)
    np.testing.assert_allclose(t.sd, np.sqrt(np.diag(cov)), rtol=1e-12)
    np.testing.assert_allclose(t.statistic, (effect - q) / np.sqrt(np.diag(cov)), rtol=1e-12)
    assert t.distribution == "norm" and "Test for Constraints" in str(t.summary())
    w = fitted.wald_test(constraint)
    d = effect - q
    assert w.statistic == pytest.approx(float(d @ np.linalg.solve(cov, d)), rel=1e-10)
    assert w.df_denom == len(q) and w.distribution == "chi2"
    assert np.shape(fitted.wald_test(constraint, scalar=False).statistic) == (1, 1)


def test_tests_involving_a_fixed_parameter_are_refused():
    res = GarchStateSpace(series()).fit(fixed={"alpha": 0.25, "beta": 0.5})
    with pytest.raises(ValueError, match=r"involve \['alpha'\], which were not estimated"):
        res.t_test("alpha = 0")
    assert res.t_test("phi = 0").statistic.shape == (1,)
    with pytest.raises(ValueError, match="singular"):
        res.wald_test("phi = 0, 2 * phi = 0")


def test_append_extend_and_apply_take_the_new_periods_regressors():
    """With regressors of the mean, the new periods' exog is needed and used:
    appended results are the whole sample's at the same parameters."""
    rng = np.random.default_rng(3)
    T, n = 160, 8
    q = np.arange(T + n) % 4
    z = pd.DataFrame({"Q2": (q == 1) * 1.0, "Q4": (q == 3) * 1.0})
    y = 1.0 + 2.0 * z["Q2"] - 1.5 * z["Q4"] + rng.standard_normal(T + n)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y[:T], exog=z[:T]).fit(fixed={"alpha": 0, "beta": 0})
        whole = zantrel.GarchStateSpace(y, exog=z).filter(res.params)
    more = res.append(y[T:], exog=z[T:])
    assert more.llf == pytest.approx(whole.llf, rel=1e-12)
    later = res.extend(y[T:], exog=z[T:])
    assert later.llf == pytest.approx(math.fsum(np.asarray(whole.llf_obs)[T:]), rel=1e-12)
    again = res.apply(y, exog=z)
    assert again.llf == pytest.approx(whole.llf, rel=1e-12)
    for call in (lambda: res.append(y[T:]), lambda: res.extend(y[T:]), lambda: res.apply(y)):
        with pytest.raises(ValueError, match="needs exog: the values of the regressors Q2, Q4"):
            call()


# -- the periods with a term, as the likelihood counts them ---------------------------

def numpy_loglik(y, x, p, init, a0=0.0, p0=0.0):
    """The model's log-likelihood by its recursion, period by period: (value,
    periods with a term, diffuse periods). The exact diffuse start is
    unknown until the first observed period, which fixes the state and has
    no term, unless phi = 0, where a missing period first ends it (the
    unknown state has no weight after it); a missing period advances h with
    alpha h x in place of alpha v^2 / sigma_eps^2."""
    phi, q, s = p["phi"], p["sigma_eta"] ** 2, p["sigma_eps"] ** 2
    beta, alpha, mu = p["beta"], p["alpha"], p.get("mu", 0.0)
    omega = 1.0 - beta - alpha
    if init == "stationary":
        a0, p0 = 0.0, q / (1.0 - phi * phi)
    a, P, h, unknown = a0, p0, 1.0, init == "diffuse"
    ll, terms, diffuse = 0.0, 0, 0
    for yt, xt in zip(y, x):
        H = s * h * xt
        if np.isnan(yt):
            a, P, h = phi * a, phi * phi * P + q, omega + beta * h + alpha * h * xt
            if unknown and phi == 0.0:
                a, P, unknown = 0.0, q, False
            continue
        if unknown:
            a, P, h = phi * (yt - mu), phi * phi * H + q, omega + beta * h + alpha * h * xt
            unknown, diffuse = False, diffuse + 1
            continue
        v, F = yt - mu - a, H + P
        ll += -0.5 * (math.log(2.0 * math.pi) + math.log(F) + v * v / F)
        terms += 1
        K = phi * P / F
        a, P, h = phi * a + K * v, phi * phi * P + q - K * K * F, omega + beta * h + alpha * v * v / s
    return ll, terms, diffuse


GAPS = {"leading": [0], "leading run": [0, 1, 2], "trailing": [78, 79], "inner": [20, 41, 42],
        "leading and inner": [0, 1, 33]}


@pytest.mark.parametrize("init", ["stationary", "known", "diffuse"])
@pytest.mark.parametrize("phi", [0.0, 0.6, None], ids=["phi fixed 0", "phi fixed 0.6", "phi free"])
@pytest.mark.parametrize("gaps", list(GAPS))
def test_llf_counts_the_periods_the_model_gives_a_term(init, phi, gaps):
    """On data of scale 1000 (the fit divides by 1024) the fit's llf, the
    per-period terms, nobs, the diffuse periods and AIC/BIC agree with the
    recursion's count: with init='diffuse', phi = 0 and a leading gap the
    first observed period has a term."""
    y = 1000.0 * zantrel.simulate(80, 0.6, 0.5, 1.0, 0.3, 0.2, seed=11) + 4000.0
    y[GAPS[gaps]] = np.nan
    kw = {"a0": 4000.0, "p0": 1e6} if init == "known" else {}
    fixed = {"alpha": 0.2} if phi is None else {"phi": phi, "alpha": 0.2}
    res = quiet(GarchStateSpace(y, init=init, **kw).fit, fixed=fixed)
    p = res.params.to_dict()
    x = np.ones(y.size)
    ll, terms, diffuse = numpy_loglik(y, x, p, init, kw.get("a0", 0.0), kw.get("p0", 0.0))
    assert res.llf == pytest.approx(ll, rel=1e-10)
    assert math.fsum(np.asarray(res.llf_obs)) == pytest.approx(res.llf, abs=1e-8)
    assert (res.nobs, res.nobs_diffuse) == (terms + diffuse, diffuse)
    assert int(np.count_nonzero(np.asarray(res.llf_obs))) == terms
    assert res.df_model == res.k_params + diffuse
    assert res.aic == pytest.approx(-2.0 * ll + 2.0 * (res.k_params + diffuse), rel=1e-12)
    assert res.bic == pytest.approx(-2.0 * ll + math.log(terms + diffuse)
                                    * (res.k_params + diffuse), rel=1e-12)
    # The given-parameter path and the core's own count agree.
    again = GarchStateSpace(y, init=init, **kw).filter(p, cov_type="none")
    assert again.llf == pytest.approx(ll, rel=1e-10)
    assert zantrel._core.model_terms(y, p["phi"], diffuse=init == "diffuse") == terms


def test_the_tests_start_after_the_diffuse_stage_the_model_has():
    """With phi = 0 a leading gap ends the diffuse stage: the next observed
    period has a term and an innovation the tests of the innovations use."""
    y = series(120, index=None, seed=3)
    y[[0, 1]] = np.nan
    res = GarchStateSpace(y, init="diffuse").filter({**GIVEN, "phi": 0.0}, cov_type="none")
    z = np.asarray(res.standardized_innovations)
    assert np.isfinite(z[2]) and res.nobs_diffuse == 0
    want = jarque_bera(z[np.isfinite(z)])
    np.testing.assert_allclose(res.test_normality()[0], want, rtol=1e-12)


# -- the pass continued from the end state, and the level with the effects -----------

def test_extend_continues_the_pass_with_the_garch_factor():
    """extend starts the new periods from the sample's end state, h included:
    its filter, terms, filtered state and forecasts are the appended sample's
    over the new periods, and the llf is their terms' sum."""
    y = series(200, index=None)
    y[[160, 161]] = np.nan
    res = GarchStateSpace(y[:150]).filter(GIVEN, cov_type="none")
    extended = res.extend(y[150:])
    whole = GarchStateSpace(y).filter(GIVEN, cov_type="none")
    np.testing.assert_array_equal(extended.rows, whole.rows[:, 150:])
    np.testing.assert_array_equal(extended.llf_obs, np.asarray(whole.llf_obs)[150:])
    np.testing.assert_array_equal(extended.filtered_state, whole.filtered_state[150:])
    np.testing.assert_array_equal(extended.forecast(5), whole.forecast(5))
    assert extended.end_state == whole.end_state
    assert extended.llf == pytest.approx(math.fsum(np.asarray(whole.llf_obs)[150:]), rel=1e-13)
    assert extended.nobs == 48
    # Draws "from the start" of the extended results start where the sample ended.
    a, P, h = res.end_state
    np.testing.assert_array_equal(
        extended.simulate(10, seed=1),
        zantrel._core.simulate_paths(np.random.default_rng(1).standard_normal((1, 10)), None,
                                     GIVEN["phi"], GIVEN["sigma_eta"], GIVEN["sigma_eps"],
                                     GIVEN["beta"], GIVEN["alpha"], a, P, h, GIVEN["mu"])[0])


def test_level_carries_the_regression_effects():
    """The filtered and the smoothed level are mu + z'gamma plus the
    filtered and smoothed state; the fitted values mu + z'gamma plus the
    predicted state; the components table's level is the smoothed one."""
    rng = np.random.default_rng(4)
    z = rng.standard_normal((160, 2))
    gamma = np.array([1.5, -0.7])
    y = series(index=None) + z @ gamma
    y[[10, 11, 90]] = np.nan
    params = {**GIVEN, "exog0": 1.5, "exog1": -0.7}
    res = GarchStateSpace(y, exog=z).filter(params, cov_type="none")
    effect = GIVEN["mu"] + z @ gamma
    np.testing.assert_allclose(res.filtered_level, effect + res.filtered_state, rtol=1e-13,
                               atol=1e-12)
    np.testing.assert_allclose(res.smoothed_level, effect + res.smoothed_state, rtol=1e-13,
                               atol=1e-12)
    np.testing.assert_allclose(res.fittedvalues, effect + res.predicted_state, rtol=1e-13,
                               atol=1e-12)
    frame = res.components()
    np.testing.assert_array_equal(frame["level"], res.smoothed_level)
    np.testing.assert_array_equal(frame["conditional_volatility"], res.conditional_volatility)
    np.testing.assert_array_equal(frame["y"], y)


def test_summary_ljung_box_is_statsmodels_on_the_innovations_and_squares(tested):
    d = tested.diagnostics(7)
    z = np.asarray(tested.standardized_innovations)
    z = z[np.isfinite(z)]
    for key, values in (("ljung_box", z), ("ljung_box_squared", z * z)):
        q, p = acorr_ljungbox(values, lags=[7], return_df=False)
        assert (d[key]["statistic"], d[key]["pvalue"]) == pytest.approx((q[0], p[0]), rel=1e-10)


# -- the shipped pass by name ------------------------------------------------------

PASS = dict(phi=0.7, sigma_eta=0.5, sigma_eps=1.2, beta=0.4, alpha=0.3, a0=0.1, p0=2.0)


@pytest.mark.parametrize("call, args, kw, want", [
    ("filter", list(PASS.values()), {}, "filter"),
    ("filter", list(PASS.values())[:5], {"a0": 0.1, "p0": 2.0}, "filter"),
    ("loglik", list(PASS.values()), {}, "loglik"),
    ("loglik", [*PASS.values(), True], {}, "gradient"),
])
def test_the_positional_form_is_deprecated_and_the_same(call, args, kw, want):
    y = series(40, index=None)
    with pytest.warns(DeprecationWarning, match="by name"):
        got = getattr(zantrel, call)(y, None, *args, **kw)
    if want == "filter":
        np.testing.assert_array_equal(got, zantrel.filter(y, **PASS))
    elif want == "loglik":
        assert got == zantrel.loglik(y, **PASS)
    else:
        value, grad = zantrel.loglik(y, **PASS, gradient=True)
        assert got[0] == value
        np.testing.assert_array_equal(got[1], grad)


@pytest.mark.parametrize("args, kw, message", [
    ([], {k: v for k, v in PASS.items() if k != "p0"}, r"\['p0'\]"),
    ([0.7], PASS, "multiple values"),
    (list(PASS.values()) + [True, 1.0], {}, "at most"),
])
def test_the_pass_refuses_missing_or_doubled_parameters(args, kw, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(TypeError, match=message):
            zantrel.loglik(np.ones(5), None, *args, **kw)


def test_the_package_does_not_hide_the_builtin_filter():
    import zantrel.results as results_module

    assert "filter" not in vars(zantrel) and "filter" in dir(zantrel)
    assert zantrel.filter is zantrel.filter_rows
    assert all("filter" not in vars(m) for m in (zantrel.model, results_module))


@pytest.mark.parametrize("kw, message", [
    ({"z": np.ones((40, 1))}, "give both z and gamma"),
    ({"z": np.ones((39, 1)), "gamma": [1.0]}, "one row per period"),
    ({"z": np.ones((40, 2)), "gamma": [1.0]}, "one effect per column"),
    ({"z": np.ones((40, 17)), "gamma": np.ones(17)}, "at most 16"),
    ({"start": [0.0, 1.0]}, "start must hold 3 numbers"),
    ({"x": -np.ones(40)}, "multipliers >= 0"),
])
def test_the_pass_refuses_what_it_cannot_take(kw, message):
    y = series(40, index=None)
    x = kw.pop("x", None)
    params = [0.8, 0.6, 1.1, 0.5, 0.25, 0.0, 1.0, 0.4]
    with pytest.raises(ValueError, match=message):
        zantrel._core.model_outputs(y, x, params, **kw)
