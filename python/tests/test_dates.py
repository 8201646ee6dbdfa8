"""The data's index: frequencies inferred as statsmodels infers them (with
its ValueWarning), forecasts, predictions and simulations dated past the
sample, start/end as positions, labels and dates, ranges that keep their
step, and the plots drawn on the same axis."""
import io
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from statsmodels.tools.sm_exceptions import ValueWarning  # noqa: E402

import zantrel  # noqa: E402

PARAMS = {"phi": 0.9, "sigma_eta": 0.5, "sigma_eps": 1.0, "beta": 0.6, "alpha": 0.2, "mu": 0.3}
T = 40


def values(n=T, seed=3):
    return zantrel.simulate(n, 0.9, 0.5, 1.0, 0.6, 0.2, seed=seed) + 0.3


def at(y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ValueWarning)
        return zantrel.GarchStateSpace(y).fit(fixed=PARAMS)


def read_back(index):
    """y as pd.read_csv(parse_dates=..., index_col=...) gives it: no frequency."""
    text = pd.DataFrame({"date": index.strftime("%Y-%m-%d"), "y": values(len(index))}) \
        .to_csv(index=False)
    y = pd.read_csv(io.StringIO(text), parse_dates=["date"], index_col="date")["y"]
    assert y.index.freq is None
    return y


@pytest.mark.parametrize("dates, freq", [
    (pd.date_range("1959-01-01", periods=T, freq="QS-OCT"), "QS-OCT"),
    (pd.date_range("1990-01-31", periods=T, freq="M"), "M"),
    (pd.date_range("1900-01-01", periods=T, freq="AS-JAN"), "AS-JAN"),
    (pd.date_range("2000-01-03", periods=T, freq="B"), "B"),
])
def test_a_date_index_read_without_frequency_gets_it_inferred(dates, freq):
    y = read_back(dates)
    with pytest.warns(ValueWarning, match=f"inferred frequency {freq} will be used"):
        model = zantrel.GarchStateSpace(y)
    assert model.index.freq == pd.tseries.frequencies.to_offset(freq)
    res = at(y)
    after = pd.date_range(dates[-1], periods=5, freq=freq)[1:]
    for out in (res.get_forecast(4).predicted_mean, res.forecast(4),
                res.get_forecast(4).summary_frame(), res.simulate(4, anchor="end", seed=1)):
        assert out.index.equals(after), out.index
    both = res.get_prediction(start=-2, end=T + 1).predicted_mean.index
    assert both.equals(dates[-2:].append(after[:2]))
    assert res.simulate(T + 2, anchor="start", seed=1).index.equals(
        pd.date_range(dates[0], periods=T + 2, freq=freq))


def test_dates_without_a_frequency_warn_and_number_the_forecasts():
    dates = pd.date_range("2000-01-01", periods=T + 2).delete([5, 17])
    y = pd.Series(values(), index=dates)
    with pytest.warns(ValueWarning, match="no associated frequency"):
        zantrel.GarchStateSpace(y)
    res = at(y)
    with pytest.warns(ValueWarning, match="integer index beginning at `start`"):
        fc = res.get_forecast(3).predicted_mean
    assert list(fc.index) == [T, T + 1, T + 2]
    with pytest.warns(ValueWarning, match="integer index"):
        both = res.get_prediction(start=T - 2, end=T).predicted_mean
    assert list(both.index) == [T - 2, T - 1, T]  # never dates and numbers mixed
    # Inside the sample the dates stay.
    assert res.get_prediction(start=3, end=4).predicted_mean.index.equals(dates[3:5])
    with pytest.raises(ValueError, match="no frequency to date the periods after it"):
        res.get_prediction(end="2001-01-01")


@pytest.mark.parametrize("index, after, window", [
    (pd.RangeIndex(T - 1, -1, -1), [-1, -2, -3], [2, 1, 0, -1, -2, -3]),
    (pd.RangeIndex(0, 2 * T, 2), [80, 82, 84], [74, 76, 78, 80, 82, 84]),
    (pd.RangeIndex(100, 100 + T), [140, 141, 142], [137, 138, 139, 140, 141, 142]),
    (pd.Index(np.arange(1950, 1950 + 5 * T, 5)), [2150, 2155, 2160],
     [2135, 2140, 2145, 2150, 2155, 2160]),
])
def test_a_range_keeps_its_step_and_direction(index, after, window):
    res = at(pd.Series(values(), index=index))
    assert list(res.get_forecast(3).predicted_mean.index) == after
    assert list(res.get_prediction(T - 3, T + 2).predicted_mean.index) == window


def period_fit():
    return at(pd.Series(values(), index=pd.period_range("2000Q1", periods=T, freq="Q")))


@pytest.mark.parametrize("start, end, first, last", [
    (None, "2010Q4", "2000Q1", "2010Q4"),     # a label past the sample (ends 2009Q4)
    ("2008", None, "2008Q1", "2009Q4"),       # a year on a quarterly index: its first quarter
    ("2008", "2008", "2008Q1", "2008Q4"),     # ... and as end its last
    (pd.Period("2009Q3", "Q"), 41, "2009Q3", "2010Q2"),
    ("2010Q2", "2011", "2010Q2", "2011Q1"),   # both past the sample
    (-1, pd.Timestamp("2010-02-15"), "2009Q4", "2010Q1"),
])
def test_start_and_end_as_positions_labels_and_dates(start, end, first, last):
    res = period_fit()
    pm = res.get_prediction(start=start, end=end).predicted_mean
    assert (str(pm.index[0]), str(pm.index[-1])) == (first, last)
    assert pm.index.equals(pd.period_range(first, last, freq="Q"))
    np.testing.assert_array_equal(pm.iloc[-1:], res.get_prediction(start=last, end=last)
                                  .predicted_mean)
    assert res.predict(start=start, end=end).equals(pm)


def test_a_month_on_a_daily_index_and_keys_that_match_nothing():
    dates = pd.date_range("2000-08-01", periods=120)
    res = at(pd.Series(values(120), index=pd.DatetimeIndex(list(dates))))
    pm = res.get_prediction("2000-10", "2000-10").predicted_mean
    assert (pm.index[0], pm.index[-1], len(pm)) == (pd.Timestamp("2000-10-01"),
                                                     pd.Timestamp("2000-10-31"), 31)
    for key, message in (("not a date", "neither a period number nor a date"),
                         ("1999-01-01", "not a date of the data")):
        with pytest.raises(ValueError, match=message):
            res.get_prediction(start=key)
    labelled = at(pd.Series(values(), index=[f"obs{i}" for i in range(T)]))
    assert labelled.get_prediction("obs3", "obs4").predicted_mean.index.tolist() == \
        ["obs3", "obs4"]
    with pytest.raises(ValueError, match="neither a period number nor a label"):
        labelled.get_prediction("obs99")


def test_an_x_whose_index_cannot_be_matched_gets_one_line():
    periods = pd.period_range("2000Q1", periods=T, freq="Q")
    y = pd.Series(values(), index=periods)
    x = pd.Series(np.ones(T), index=periods.to_timestamp())
    with pytest.raises(ValueError, match=r"^x's index \(a DatetimeIndex\) cannot be matched "
                       r"with y's \(a PeriodIndex\)"):
        zantrel.GarchStateSpace(y, x)


@pytest.mark.parametrize("dated", [True, False])
def test_the_forecast_plot_draws_history_and_forecasts_on_one_axis(dated):
    dates = pd.date_range("1959-01-01", periods=T, freq="QS-OCT")
    y = read_back(dates) if dated else pd.Series(values(), index=dates.delete(3).append(
        pd.DatetimeIndex(["2030-01-01"])))
    res = at(y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ValueWarning)
        fig = res.plot_forecast(steps=4)
    ax = fig.axes[0]
    join, mean = (ax.lines[i].get_xydata()[:, 0] for i in (1, 2))  # in axis units
    if dated:
        want = matplotlib.dates.date2num(pd.date_range(dates[-1], periods=5, freq="QS-OCT"))
    else:
        want = np.arange(T - 1, T + 4, dtype=float)
    np.testing.assert_array_equal(join, want[:2])
    np.testing.assert_array_equal(mean, want[1:])
    plt.close(fig)
