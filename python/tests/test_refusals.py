"""Arguments that have no meaning are refused with a message that says why,
and a forecast that overflows says so, rather than a wrong or empty answer."""
import warnings

import numpy as np
import pytest

import numpy_model as nm
import zantrel

P = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.5, alpha=0.2, mu=0.5)


@pytest.fixture(scope="module")
def y():
    return nm.simulate(200, P, seed=81)


@pytest.fixture(scope="module")
def res(y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y, np.ones(y.size)).fit()


@pytest.mark.parametrize("test", ["wald_test", "t_test"])
@pytest.mark.parametrize("hypothesis", ["", "   ", " , "])
def test_an_empty_hypothesis_is_refused(res, test, hypothesis):
    with pytest.raises(ValueError, match="states no constraint"):
        getattr(res, test)(hypothesis)


# mean, a vector's length that is not the model's parameters'
VECTORS = [("zero", 6), ("zero", 4), ("constant", 5), ("constant", 7)]


@pytest.mark.parametrize("mean, length", VECTORS)
@pytest.mark.parametrize("what", ["loglike", "score", "score_obs"])
def test_a_parameter_vector_of_the_wrong_length_is_refused(y, mean, length, what):
    model = zantrel.GarchStateSpace(y, mean=mean)
    p = np.array([0.8, 0.5, 1.0, 0.5, 0.2, 100.0, 0.0])[:length]
    with pytest.raises(ValueError, match=f"params must hold {len(model.param_names)} values"):
        getattr(model, what)(p)


@pytest.mark.parametrize("mean", ["zero", "constant"])
def test_the_right_vector_gives_the_numpy_log_likelihood(y, mean):
    model = zantrel.GarchStateSpace(y, mean=mean)
    p = dict(P, mu=0.0 if mean == "zero" else P["mu"])
    vector = np.array([p[n] for n in model.param_names])
    assert model.loglike(vector) == pytest.approx(nm.loglik(y, p), rel=1e-12)


@pytest.mark.parametrize("lags", [-1, 0, 2.5, True, "10"])
def test_diagnostics_refuse_lags_that_are_no_positive_count(res, lags):
    with pytest.raises(ValueError, match="lags must be a positive integer"):
        res.diagnostics(lags=lags)


@pytest.mark.parametrize("x, first", [
    ([1.0, 1e308, 1.0], 2),
    ([1e308, 1.0], 2),  # the first step's variance still fits; the next one's h does not
    ([1.0, 1.0, 1.7e308], 3),
])
def test_a_forecast_that_overflows_warns(res, x, first):
    with pytest.warns(RuntimeWarning, match=f"not finite from step {first} on"):
        f = res.get_forecast(len(x), x=np.array(x))
    var = np.asarray(f.var_pred_mean)
    assert np.all(np.isfinite(var[:first - 1])) and not np.isfinite(var[first - 1])


def test_a_finite_forecast_does_not_warn(res):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f = res.get_forecast(3, x=np.array([1.0, 1e6, 2.0]))
    assert np.all(np.isfinite(np.asarray(f.var_pred_mean)))


def _step_exog(T):
    return np.column_stack([(np.arange(T) >= T // 2).astype(float), np.cos(np.arange(T) / 7.0)])


# y, model arguments, the message
FLAT = [
    (lambda: np.full(300, 5.0), {}, r"y is constant \(every observed value is 5\)"),
    (lambda: np.where(np.arange(120) % 9 == 0, np.nan, -2.5), {}, r"y is constant \(every "
     r"observed value is -2.5\)"),
    (lambda: np.zeros(50), dict(mean="zero"), r"y is constant \(every observed value is 0\)"),
    (lambda: 2.0 + _step_exog(200) @ [3.0, -1.0], dict(exog=_step_exog(200)),
     "the constant and exog fit y exactly"),
    (lambda: _step_exog(200) @ [3.0, -1.0], dict(exog=_step_exog(200), mean="zero"),
     "exog fit y exactly"),
]


@pytest.mark.parametrize("series, model_kw, message", FLAT)
def test_a_series_without_spread_is_refused(series, model_kw, message):
    with pytest.raises(ValueError, match=message):
        zantrel.GarchStateSpace(series(), **model_kw).fit()


def test_a_constant_series_with_the_spread_held_is_fitted():
    # with both standard deviations held there is nothing the spread would
    # give: mu is the constant
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(np.full(100, 5.0)).fit(
            fixed=dict(sigma_eta=1.0, sigma_eps=1.0, beta=0.0, alpha=0.0, phi=0.5))
    assert float(res.params["mu"]) == pytest.approx(5.0, rel=1e-6)


def test_the_command_line_refuses_a_constant_series_in_one_line(tmp_path):
    import subprocess
    import sys

    data = tmp_path / "flat.csv"
    data.write_text("y\n" + "5.0\n" * 300)
    run = subprocess.run([sys.executable, "-m", "zantrel", "fit", str(data)],
                         capture_output=True, text=True)
    assert run.returncode != 0 and run.stdout == ""
    lines = run.stderr.strip().splitlines()
    assert len(lines) == 1 and "y is constant" in lines[0], run.stderr
