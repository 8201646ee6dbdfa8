"""Forecasts up to a date, dynamic prediction inside the sample and
simulation from a period of it: against statsmodels' UnobservedComponents
with the same model at alpha = beta = 0, where the variance factor is 1 and
the model is a linear Gaussian AR(1) plus noise or local level."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import zantrel

sm = pytest.importorskip("statsmodels.api")

NILE = sm.datasets.nile.load_pandas().data["volume"].to_numpy(dtype=float)
NILE_EPS2, NILE_ETA2 = 15099.0, 1469.1


def _quarterly_inflation():
    data = sm.datasets.macrodata.load_pandas().data
    index = pd.period_range("1959Q1", periods=len(data), freq="Q")
    return pd.Series(data["infl"].to_numpy(float), index=index, name="infl")


INFL = _quarterly_inflation()


def fixed(y, params, **model):
    model.setdefault("mean", "zero")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y, **model).fit(fixed=params)


def close(a, b, tol=1e-8):
    a, b = np.asarray(a, float), np.asarray(b, float)
    assert a.shape == b.shape, (a.shape, b.shape)
    scale = max(1.0, float(np.max(np.abs(b))))
    assert float(np.max(np.abs(a - b))) <= tol * scale, float(np.max(np.abs(a - b)))


def nile_level():
    res = fixed(NILE, {"phi": 1.0, "sigma_eta": math.sqrt(NILE_ETA2),
                       "sigma_eps": math.sqrt(NILE_EPS2), "beta": 0.0, "alpha": 0.0},
                init="known", a0=1000.0, p0=1e4)
    uc = sm.tsa.UnobservedComponents(NILE, "llevel")
    uc.ssm.initialize_known(np.array([1000.0]), np.array([[1e4]]))
    return res, uc.smooth([NILE_EPS2, NILE_ETA2])


def ar_noise():
    rng = np.random.default_rng(11)
    a = np.zeros(150)
    for t in range(1, a.size):
        a[t] = 0.7 * a[t - 1] + 0.6 * rng.standard_normal()
    y = a + 0.9 * rng.standard_normal(a.size)
    res = fixed(y, {"phi": 0.7, "sigma_eta": 0.6, "sigma_eps": 0.9, "beta": 0.0, "alpha": 0.0})
    uc = sm.tsa.UnobservedComponents(y, "irregular", autoregressive=1)
    return res, uc.smooth([0.81, 0.36, 0.7])


def inflation_level():
    res = fixed(INFL, {"phi": 1.0, "sigma_eta": 0.8, "sigma_eps": 1.9, "beta": 0.0,
                       "alpha": 0.0}, init="known", a0=0.0, p0=10.0)
    uc = sm.tsa.UnobservedComponents(INFL, "llevel")
    uc.ssm.initialize_known(np.array([0.0]), np.array([[10.0]]))
    return res, uc.smooth([1.9 ** 2, 0.8 ** 2])


MODELS = {"nile": nile_level, "ar": ar_noise, "infl": inflation_level}

# (model, start, end, dynamic): offsets, True, False, a dynamic start at the
# sample's first forecast period, windows across the sample's end, and dates.
DYNAMIC = [
    ("nile", 0, 99, 10), ("nile", 50, 110, 5), ("nile", 90, 105, True),
    ("nile", 20, 60, 0), ("nile", 95, 99, False), ("nile", 60, 104, 40),
    ("ar", 10, 149, 30), ("ar", 100, 160, True), ("ar", 0, 20, 19), ("ar", 140, 155, 3),
    ("infl", "1990Q1", "2012Q4", "2000Q1"), ("infl", "2005Q1", "2009Q3", True),
    ("infl", 0, None, "1970Q4"), ("infl", "2008Q1", "2010Q2", 2),
]


@pytest.mark.parametrize("model, start, end, dynamic", DYNAMIC)
def test_dynamic_prediction_matches_statsmodels(model, start, end, dynamic):
    res, ref = MODELS[model]()
    ours = res.get_prediction(start, end, dynamic=dynamic)
    theirs = ref.get_prediction(start, end, dynamic=dynamic)
    close(ours.predicted_mean, theirs.predicted_mean)
    close(ours.se_mean, theirs.se_mean)
    close(ours.conf_int(alpha=0.1), theirs.conf_int(alpha=0.1))
    close(res.predict(start, end, dynamic), theirs.predicted_mean)
    if model == "infl":
        assert ours.predicted_mean.index.equals(theirs.predicted_mean.index)


@pytest.mark.parametrize("end, steps", [("2009Q4", 1), ("2012Q4", 13), ("2010", 2),
                                        (pd.Period("2011Q2", "Q"), 7)])
def test_forecast_to_a_date_is_the_forecast_of_as_many_steps(end, steps):
    res, ref = inflation_level()
    ours, theirs = res.get_forecast(end), ref.get_forecast(end)
    assert ours.predicted_mean.size == steps
    assert ours.predicted_mean.index.equals(theirs.predicted_mean.index)
    close(ours.predicted_mean, theirs.predicted_mean)
    close(ours.conf_int(), theirs.conf_int())
    close(res.forecast(end), ref.forecast(end))


@pytest.mark.parametrize("call, key, message", [
    ("forecast", "2005Q1", "not after the sample's last period"),
    ("forecast", "last year", "neither a period number nor a date"),
    ("prediction", "1950Q1", "not a date of the data"),
    ("dynamic", "1960Q1", "comes before start"),
    ("dynamic", "someday", "neither a period number nor a date"),
    ("dynamic", -2, "offset from start must be >= 0"),
    ("anchor", "2015Q1", "past the first period after the sample"),
    ("anchor", "1950Q1", "not a date of the data"),
    ("anchor", "middle", "neither a period number nor a date"),
])
def test_periods_off_the_index_are_refused_by_name(call, key, message):
    res, _ = inflation_level()
    act = {"forecast": lambda: res.get_forecast(key),
           "prediction": lambda: res.get_prediction(start=key),
           "dynamic": lambda: res.get_prediction("1990Q1", "2000Q1", dynamic=key),
           "anchor": lambda: res.simulate(4, anchor=key)}[call]
    with pytest.raises(ValueError, match=message):
        act()


@pytest.mark.parametrize("model, anchor, first", [
    ("infl", "1990Q1", 124), ("infl", "end", 203), ("infl", "start", 0),
    ("ar", 75, 75), ("ar", 150, 150), ("nile", "end", 100)])
def test_simulation_from_a_period_has_the_dynamic_forecasts_moments(model, anchor, first):
    """Draws anchored at a period are distributed as the dynamic forecasts
    from it: their mean and variance agree with statsmodels' within Monte
    Carlo error (20000 paths; 5 standard errors)."""
    res, ref = MODELS[model]()
    n, reps = 6, 20000
    draws = np.asarray(res.simulate(n, repetitions=reps, anchor=anchor, seed=5))
    pred = ref.get_prediction(first, first + n - 1, dynamic=0)
    mean, var = np.asarray(pred.predicted_mean), np.asarray(pred.var_pred_mean)
    assert np.all(np.abs(draws.mean(axis=1) - mean) <= 5 * np.sqrt(var / reps))
    # The sample variance's standard error for normal draws: var sqrt(2 / reps).
    assert np.all(np.abs(draws.var(axis=1) - var) <= 5 * var * math.sqrt(2.0 / reps))
    if model == "infl":
        assert draws.shape == (n, reps)
        sims = res.simulate(n, repetitions=reps, anchor=anchor, seed=5)
        assert sims.index.equals(pred.predicted_mean.index)
