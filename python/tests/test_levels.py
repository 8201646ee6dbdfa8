"""Every output that shows the level of y or forecasts it, with and without
regressors of the mean, against mu + z_t'gamma + the state formed here from
the fit's parameters, its regressors and the smoother's state (in the
sample) or the state's forecasts phi^j a_T (after it)."""
import warnings

import matplotlib
import numpy as np
import pandas as pd
import pytest

from zantrel import __main__ as cli
from zantrel.model import GarchStateSpace

matplotlib.use("Agg")
T, STEPS = 80, 6
NAMES = ["Q2", "Q3", "Q4"]
GAMMA = np.array([2.0, -1.5, 0.8])
# Constant noise: every forecast interval is exact, and the fits are quick.
FIXED = {"alpha": 0.0, "beta": 0.0}
CLI_FIXED = ["--fix", "alpha=0", "--fix", "beta=0"]


def dummies(index):
    q = index.quarter
    return pd.DataFrame({n: (q == k).astype(float) for n, k in zip(NAMES, (2, 3, 4))},
                        index=index)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """A quarterly series with a seasonal pattern of three dummies, its file
    (date,y,Q2,Q3,Q4) and the file of the dummies of the periods after it."""
    rng = np.random.default_rng(11)
    index = pd.date_range("1990-01-01", periods=T, freq="QS-OCT")
    z = dummies(index)
    state = np.zeros(T)
    for t in range(1, T):
        state[t] = 0.9 * state[t - 1] + 0.4 * rng.standard_normal()
    y = pd.Series(3.0 + z.to_numpy() @ GAMMA + state + 0.5 * rng.standard_normal(T),
                  index=index, name="y")
    folder = tmp_path_factory.mktemp("levels")
    path, future = folder / "d.csv", folder / "future.csv"
    frame = z.assign(y=y)[["y", *NAMES]]
    frame.index.name = "date"
    frame.to_csv(path, float_format=lambda v: repr(float(v)))
    ahead = pd.date_range(index[-1], periods=STEPS + 1, freq="QS-OCT")[1:]
    zf = dummies(ahead)
    zf.index.name = "date"
    zf.to_csv(future)
    return y, z, zf, path, future, folder


def fitted(data, with_exog):
    y, z, zf, *_ = data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y, exog=z if with_exog else None).fit(fixed=FIXED)
    return res, (zf if with_exog else None)


def effect(res, z):
    """mu + z'gamma from the fit's parameters and the regressors."""
    mu = res.params.get("mu", 0.0)
    gamma = res.params[list(res.model.exog_names)].to_numpy()
    return mu + np.asarray(z, dtype=float) @ gamma


def in_sample(res, zf):
    z = res.model.exog
    mu = res.params.get("mu", 0.0)
    base = mu if z is None else effect(res, z)
    return base + np.asarray(res.smoothed_state)


def ahead(res, zf):
    a = res.end_state[0]
    phi = res.params["phi"]
    state = a * phi ** np.arange(STEPS)
    base = res.params.get("mu", 0.0) if zf is None else effect(res, zf)
    return base + state


def cli_args(data, with_exog):
    exog = [a for n in NAMES for a in ("--exog-col", n)] if with_exog else []
    return [str(data[3]), *CLI_FIXED, *exog]


def components_api(data, res, zf):
    return res.components()["level"]


def components_csv(data, res, zf):
    out = data[5] / f"components_{zf is not None}.csv"
    assert cli.main(["components", *cli_args(data, zf is not None), "-o", str(out)]) == 0
    return pd.read_csv(out, index_col=0)["level"]


def drawn(fig, skip):
    import matplotlib.pyplot as plt

    lines = [line for line in fig.axes[0].get_lines() if line.get_label() not in skip]
    plt.close(fig)
    assert len(lines) == 1, [line.get_label() for line in lines]
    return np.asarray(lines[0].get_ydata(), dtype=float)


def components_plot(data, res, zf):
    return drawn(res.plot_components(), {"data"})


def forecast_plot(data, res, zf):
    import matplotlib.pyplot as plt

    fig = res.plot_forecast(STEPS, exog=zf)
    lines = [line for line in fig.axes[0].get_lines() if line.get_label() == "forecast mean"]
    plt.close(fig)
    assert len(lines) == 1
    return np.asarray(lines[0].get_ydata(), dtype=float)


def forecast_cli(data, res, zf):
    out = data[5] / f"forecast_{zf is not None}.csv"
    future = ["--future", str(data[4])] if zf is not None else []
    assert cli.main(["forecast", *cli_args(data, zf is not None), "--steps", str(STEPS),
                     *future, "-o", str(out)]) == 0
    table = pd.read_csv(out, index_col=0)
    assert list(table.index) == [f"{d:%Y-%m-%d}" for d in data[2].index]
    return table["mean"]


def get_forecast(data, res, zf):
    return res.get_forecast(STEPS, exog=zf).predicted_mean


def forecast(data, res, zf):
    return res.forecast(STEPS, exog=zf)


@pytest.mark.parametrize("with_exog", [False, True], ids=["no_exog", "exog"])
@pytest.mark.parametrize("output, expected", [
    (components_api, in_sample),
    (components_csv, in_sample),
    (components_plot, in_sample),
    (forecast_plot, ahead),
    (forecast_cli, ahead),
    (get_forecast, ahead),
    (forecast, ahead),
], ids=lambda v: getattr(v, "__name__", None))
def test_every_level_has_the_regression_effects(data, output, expected, with_exog):
    res, zf = fitted(data, with_exog)
    want = expected(res, zf)
    got = np.asarray(output(data, res, zf), dtype=float)
    assert got.shape == want.shape
    # Without regressors the level is mu + the state alone; with them the
    # effects move it by whole units, far beyond these tolerances.
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)
