"""The compiled filter and log-likelihood."""
import numpy as np
import pytest

import zantrel

from conftest import EXAMPLE, EXAMPLE_MODEL


def random_case(tmp_path):
    rng = np.random.default_rng(20261222)
    T = 400
    y = rng.standard_normal(T) * 2.0
    x = rng.uniform(0.3, 3.0, T)
    path = tmp_path / "random.csv"
    with open(path, "w") as f:
        f.write("y,x\n")
        for a, b in zip(y, x):
            f.write(f"{a!r},{b!r}\n")
    model = dict(phi=0.83, sigma_eta=0.7, sigma_eps=1.3, beta=0.55, alpha=0.35, a0=0.4, p0=2.5)
    return path, y, x, model


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("case", ["example", "random"])
def test_filter_has_the_shipped_librarys_bits(case, runner, example, tmp_path):
    if case == "example":
        path, (y, x), model = EXAMPLE, example, EXAMPLE_MODEL
    else:
        path, y, x, model = random_case(tmp_path)
    rows = zantrel.filter(y, x, **model)
    expected = runner(path, model)
    assert rows.shape == expected.shape == (6, y.size)
    assert np.all(np.isfinite(rows))
    np.testing.assert_array_equal(bits(rows), bits(expected))


def test_filter_shapes_and_defaults(example):
    y, _ = example
    rows = zantrel.filter(y, None, **EXAMPLE_MODEL)
    assert rows.dtype == np.float64 and rows.shape == (6, y.size) and rows.flags.c_contiguous
    np.testing.assert_array_equal(rows, zantrel.filter(y, np.ones_like(y), **EXAMPLE_MODEL))
    assert zantrel.filter(np.empty(0), np.empty(0), **EXAMPLE_MODEL).shape == (6, 0)


@pytest.mark.parametrize("y, x, message", [
    (np.zeros(5), np.ones(4), "x has 4 values but y has 5"),
    (np.zeros((2, 3)), None, "y must be one-dimensional"),
    (np.zeros(3), np.ones((3, 1)), "x must be one-dimensional"),
])
def test_filter_rejects_bad_shapes(y, x, message):
    with pytest.raises(ValueError, match=message):
        zantrel.filter(y, x, **EXAMPLE_MODEL)
    with pytest.raises(ValueError, match=message):
        zantrel.loglik(y, x, **EXAMPLE_MODEL)


def test_loglik_is_that_of_the_filter_rows(example):
    y, x = example
    rows = zantrel.filter(y, x, **EXAMPLE_MODEL)
    from_rows = -0.5 * np.sum(np.log(2 * np.pi) - np.log(rows[2]) + rows[0] ** 2 * rows[2])
    value = zantrel.loglik(y, x, **EXAMPLE_MODEL)
    value2, _ = zantrel.loglik(y, x, **EXAMPLE_MODEL, gradient=True)
    assert value == pytest.approx(from_rows, rel=1e-13)
    assert value2 == value


def test_inputs_other_than_contiguous_float64_are_converted(example):
    y, x = example
    want = zantrel.filter(y, x, **EXAMPLE_MODEL)
    strided = np.repeat(y, 2)[::2]
    assert not strided.flags.c_contiguous
    np.testing.assert_array_equal(zantrel.filter(strided, list(x), **EXAMPLE_MODEL), want)
    np.testing.assert_array_equal(zantrel.filter(y.astype(np.float32), x, **EXAMPLE_MODEL),
                                  zantrel.filter(y.astype(np.float32).astype(float), x,
                                                 **EXAMPLE_MODEL))
    with pytest.raises(TypeError, match="y must be an array of numbers"):
        zantrel.filter(["a", "b"], None, **EXAMPLE_MODEL)


# The model's core: _core.model_loglik and _core.model_filter.

from concurrent.futures import ThreadPoolExecutor
import math
import warnings

import statsmodels.api as sm
from statsmodels.datasets import nile

from zantrel import _core

NILE = nile.load_pandas().data["volume"].to_numpy(float)
# Nile gaps: the first two years (the diffuse period is then the third), a
# run of three, one inside and the last year.
NILE_GAPS = [0, 1, 10, 11, 12, 50, 99]


def with_gaps(y, gaps):
    y = y.copy()
    y[gaps] = np.nan
    return y


def after_diffuse(res):
    """statsmodels' log-likelihood without its diffuse periods' terms (in the
    observed one, -1/2 (log 2 pi + log F_inf)): the model's, whose diffuse
    period adds nothing."""
    return res.llf_obs[res.nobs_diffuse:].sum()


# sigma_eps^2 = 15099, sigma_eta^2 = 1469.1: the classic local level of the Nile.
NILE_LEVEL = [1.0, math.sqrt(1469.1), math.sqrt(15099.0), 0.0, 0.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("gaps", [[], NILE_GAPS], ids=["nile", "nile with gaps"])
def test_model_local_level_is_statsmodels_exact_diffuse(gaps):
    y = with_gaps(NILE, gaps)
    mod = sm.tsa.UnobservedComponents(y, "local level", use_exact_diffuse=True)
    res = mod.filter([15099.0, 1469.1])
    value = _core.model_loglik(y, None, NILE_LEVEL, diffuse=True)
    assert res.nobs_diffuse == (3 if gaps else 1)
    assert abs(value - after_diffuse(res)) < 1e-8
    # With the level of unit diffuse variance statsmodels adds -1/2 log 2pi for it.
    assert abs(value - 0.5 * math.log(2 * math.pi) - res.llf) < 1e-8
    if not gaps:
        assert value == pytest.approx(-632.545625, abs=1e-6)


@pytest.mark.parametrize("phi", [0.7, 0.0, -0.5])
@pytest.mark.parametrize("init", ["diffuse", "stationary"])
@pytest.mark.parametrize("gaps", [[], NILE_GAPS, [5, 6, 40]], ids=["full", "gaps", "inner gaps"])
def test_model_ar1_with_mean_is_statsmodels(init, gaps, phi):
    """AR(1) state plus a mean, alpha = beta = 0: statsmodels' UnobservedComponents
    with an autoregressive component and the constant as a regression. With
    phi = 0 a missing first period ends the diffuse stage (no diffuse period)."""
    y = with_gaps(NILE, gaps)
    s_eta, s_eps, mu = 60.0, 110.0, 900.0
    mod = sm.tsa.UnobservedComponents(y, irregular=True, autoregressive=1, exog=np.ones(y.size),
                                      use_exact_diffuse=True)
    assert mod.param_names == ["sigma2.irregular", "sigma2.ar", "ar.L1", "beta.const"]
    if init == "diffuse":
        mod.ssm.initialize_diffuse()
    res = mod.filter([s_eps ** 2, s_eta ** 2, phi, mu])
    # The stationary start is the known start at a0 = 0, p0 = sigma_eta^2 / (1 - phi^2).
    params = [phi, s_eta, s_eps, 0.0, 0.0, 0.0, s_eta ** 2 / (1 - phi ** 2), mu]
    value = _core.model_loglik(y, None, params, diffuse=init == "diffuse")
    want = after_diffuse(res) if init == "diffuse" else res.llf
    assert abs(value - want) < 1e-8


def test_model_filter_rows_are_statsmodels_filter():
    y = with_gaps(NILE, NILE_GAPS)
    mod = sm.tsa.UnobservedComponents(y, "local level", use_exact_diffuse=True)
    res = mod.filter([15099.0, 1469.1])
    rows, end = _core.model_filter(y, None, NILE_LEVEL, diffuse=True)
    v, K, invF, h, a, P = rows
    first = 2  # the diffuse period
    observed = ~np.isnan(y)
    later = np.arange(y.size) > first
    np.testing.assert_allclose(v[observed & later], res.forecasts_error[0][observed & later],
                               rtol=1e-10)
    np.testing.assert_allclose(1 / invF[observed & later],
                               res.forecasts_error_cov[0, 0][observed & later], rtol=1e-10)
    np.testing.assert_allclose(a[later], res.predicted_state[0, :-1][later], rtol=1e-10)
    np.testing.assert_allclose(P[later], res.predicted_state_cov[0, 0, :-1][later], rtol=1e-10)
    np.testing.assert_allclose(end[:2], [res.predicted_state[0, -1],
                                         res.predicted_state_cov[0, 0, -1]], rtol=1e-10)
    assert end[2] == 1.0
    # The periods without information, as documented.
    assert np.all(np.isnan(v[~observed])) and np.all(K[~observed] == 0)
    assert np.all(invF[: first + 1] == 0) and np.all(invF[~observed] == 0)
    assert np.all(P[: first + 1] == np.inf) and np.all(a[: first + 1] == 0)
    assert v[first] == y[first] and K[first] == 1.0


# Each period's kind, written out: O observed, M missing, D the diffuse
# period, B missing before it.
KIND = {"O": _core.PERIOD_OBSERVED, "M": _core.PERIOD_MISSING, "D": _core.PERIOD_DIFFUSE,
        "B": _core.PERIOD_BEFORE_DIFFUSE}


@pytest.mark.parametrize("init, phi, kinds", [
    ("stationary", 0.7, "MMOOMMOOOM"),
    ("known", 0.7, "MMOOMMOOOM"),
    ("diffuse", 0.7, "BBDOMMOOOM"),
    ("diffuse", -0.4, "BBDOMMOOOM"),
    # phi = 0: the first missing period ends the diffuse stage, no diffuse period.
    ("diffuse", 0.0, "BMOOMMOOOM"),
])
def test_period_kinds_with_leading_and_inner_gaps(init, phi, kinds):
    """The model's pass says what each period is, and the package's outputs
    go by it: no innovation, no term and the predicted state as the filtered
    one where nothing is observed; the observation less its noise in the
    diffuse period."""
    y = with_gaps(NILE[:10], [0, 1, 4, 5, 9])
    start = dict(a0=850.0, p0=2500.0) if init == "known" else {}
    fixed = dict(phi=phi, sigma_eta=60.0, sigma_eps=110.0, beta=0.5, alpha=0.2, mu=900.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y, init=init, **start).fit(fixed=fixed)
    want = np.array([KIND[k] for k in kinds], dtype=np.int8)
    rows, end, got = _core.model_filter(y, None, res._core_params(), diffuse=init == "diffuse",
                                        kinds=True)
    assert got.dtype == np.int8
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(res.kinds, want)
    np.testing.assert_array_equal(bits(rows), bits(res.rows))
    observed = want == _core.PERIOD_OBSERVED
    assert np.all(np.isnan(res.standardized_innovations[~observed]))
    assert np.all(np.isfinite(res.standardized_innovations[observed]))
    assert np.all((res.llf_obs != 0) == observed)
    filtered = res.filtered_state
    assert np.all(filtered[~observed & (want != _core.PERIOD_DIFFUSE)] ==
                  rows[4][~observed & (want != _core.PERIOD_DIFFUSE)])
    diffuse = want == _core.PERIOD_DIFFUSE
    np.testing.assert_array_equal(filtered[diffuse], y[diffuse] - 900.0)
    np.testing.assert_array_equal(res.filtered_state_cov[diffuse],
                                  (110.0 ** 2 * rows[3][diffuse]))
    # The smoother reads the same kinds: given them, it is the results' smoother.
    smoothed = _core.smooth(rows, None, phi, 60.0, 110.0, kinds=got)
    np.testing.assert_array_equal(smoothed[0], res.smoothed_state)


def test_model_without_mean_or_gaps_is_the_shipped_filter(example):
    y, x = example
    params = list(EXAMPLE_MODEL.values()) + [0.0]
    rows, end = _core.model_filter(y, x, params)
    np.testing.assert_array_equal(bits(rows), bits(zantrel.filter(y, x, **EXAMPLE_MODEL)))
    longer = zantrel.filter(np.append(y, 0.0), np.append(x, 1.0), **EXAMPLE_MODEL)
    np.testing.assert_array_equal(bits(end), bits(longer[[4, 5, 3], -1]))
    value, grad = zantrel.loglik(y, x, **EXAMPLE_MODEL, gradient=True)
    mvalue, mgrad = _core.model_loglik(y, x, params, gradient=True)
    assert mvalue == value and mgrad.shape == (8,)
    np.testing.assert_allclose(mgrad[:7], grad, rtol=1e-12)


@pytest.mark.parametrize("p0", [1.0, 1e7, 1e12, 1e16, 1e20])
def test_period_terms_are_those_of_the_filter_rows_bit_for_bit(p0, example):
    """Each period's term from the gradient routine is the one the filter's
    rows give, to the bit, also for a vague start (a contracted value part
    parts from the rows there: -568.38 against -564.26 at p0 = 1e20)."""
    y, _ = example
    model = dict(EXAMPLE_MODEL, p0=p0)
    rows = zantrel.filter(y, None, **model)
    S = model["sigma_eps"] * model["sigma_eps"]
    log2pi = 1.8378770664093454836
    want = []
    for v, h, P in zip(rows[0], rows[3], rows[5]):
        F = (S * h) * 1.0 + P
        assert F > 0
        want.append(-0.5 * ((log2pi + math.log(F)) + (v * v) * (1.0 / F)))
    value, _, period_ll, _ = _core.loglik_periods(y, None, *model.values())
    np.testing.assert_array_equal(bits(period_ll), bits(want))
    assert value == pytest.approx(math.fsum(want), rel=1e-12)
    assert zantrel.loglik(y, None, **model) == value
    mvalue, _, mperiod_ll, _ = _core.model_loglik(y, None, list(model.values()) + [0.0],
                                                  periods=True)
    assert mvalue == value
    np.testing.assert_array_equal(bits(mperiod_ll), bits(want))


def test_model_outputs_and_errors(example):
    y, x = example
    params = list(EXAMPLE_MODEL.values()) + [0.3]
    yg = with_gaps(y, [0, 7, 8])
    value, grad, ll, pg = _core.model_loglik(yg, x, params, diffuse=True, periods=True)
    assert grad.shape == (8,) and ll.shape == (y.size,) and pg.shape == (y.size, 8)
    assert np.all(ll[[0, 1, 7, 8]] == 0) and np.all(pg[[0, 1, 7, 8]] == 0)
    assert grad[5] == grad[6] == 0.0  # a0 and p0 do not enter a diffuse start
    assert _core.model_loglik(yg, x, params, diffuse=True) == value
    assert _core.model_loglik(yg, x, params, diffuse=True, gradient=True)[0] == value
    with pytest.raises(ValueError, match="params must hold 8 numbers"):
        _core.model_loglik(y, x, params[:7])
    with pytest.raises(ValueError, match=r"x must hold multipliers >= 0; x\[3\] is -1.0"):
        _core.model_filter(y, np.where(np.arange(y.size) == 3, -1.0, x), params)
    with pytest.raises(ValueError, match=r"x\[2\] is nan"):
        _core.model_loglik(y, np.where(np.arange(y.size) == 2, np.nan, x), params)
    with pytest.raises(ValueError, match="x has 4 values but y has"):
        _core.model_loglik(y, x[:4], params)


def test_threads_give_the_serial_results(example):
    """The passes run without the GIL; run side by side in threads they give
    the serial results to the bit."""
    y, x = example
    y = np.tile(y, 50)
    x = np.tile(x, 50)
    yg = with_gaps(y, list(range(3, y.size, 10)))
    params = list(EXAMPLE_MODEL.values()) + [0.2]
    calls = [
        lambda: zantrel.filter(y, x, **EXAMPLE_MODEL),
        lambda: zantrel.loglik(y, x, **EXAMPLE_MODEL, gradient=True),
        lambda: _core.loglik_periods(y, x, *EXAMPLE_MODEL.values()),
        lambda: _core.model_loglik(yg, x, params, diffuse=True, periods=True),
        lambda: _core.model_filter(yg, x, params, diffuse=True),
    ]

    def flat(result):
        parts = result if isinstance(result, tuple) else (result,)
        return np.concatenate([np.ravel(np.asarray(p, dtype=float)) for p in parts])

    serial = [flat(c()) for c in calls]
    with ThreadPoolExecutor(8) as pool:
        futures = [(i, pool.submit(calls[i])) for _ in range(8) for i in range(len(calls))]
        for i, f in futures:
            np.testing.assert_array_equal(bits(flat(f.result())), bits(serial[i]))
