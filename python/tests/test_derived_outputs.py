"""What the results derive from the filter, against the definitions computed
here in numpy: the level mu + the smoothed state (in the components plot and
the command line's table), the noise's standard deviation
sigma_eps sqrt(h_t x_t), and the information criteria over the observed
periods."""
import io
import math
import subprocess
import sys
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import numpy_model as nm  # noqa: E402
import zantrel  # noqa: E402

P = dict(phi=0.85, sigma_eta=0.5, sigma_eps=1.0, beta=0.5, alpha=0.3, mu=7.0)


def smoothed_state(rows, phi):
    """a_{t|T} = a_t + P_t r_{t-1}, r_{t-1} = v_t / F_t + (phi - K_t) r_t,
    r_{T-1} = 0, over a series with every period observed."""
    _, v, F, _, a, Pt = rows
    T = v.size
    r, out = 0.0, np.empty(T)
    for t in range(T - 1, -1, -1):
        K = phi * Pt[t] / F[t]
        r = v[t] / F[t] + (phi - K) * r
        out[t] = a[t] + Pt[t] * r
    return out


def _fit(y, x=None, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y, x, **kw).fit()


def _params(res):
    return {n: float(res.params[n]) for n in res.params.index}


@pytest.fixture(scope="module")
def level_fit():
    y = nm.simulate(160, P, seed=21)
    return y, _fit(y)


def test_the_components_plot_draws_mu_plus_the_smoothed_state(level_fit):
    y, res = level_fit
    p = _params(res)
    want = p["mu"] + smoothed_state(nm.filter_rows(y, p), p["phi"])
    fig = res.plot_components()
    try:
        lines = {ln.get_label(): np.asarray(ln.get_ydata(), dtype=float)
                 for ln in fig.axes[0].get_lines()}
    finally:
        plt.close(fig)
    np.testing.assert_allclose(lines["mean + smoothed state"], want, rtol=1e-8)


def test_the_components_table_writes_mu_plus_the_smoothed_state(level_fit, tmp_path):
    y, res = level_fit
    data = tmp_path / "y.csv"
    pd.DataFrame({"y": y}).to_csv(data, index=False)
    out = subprocess.run([sys.executable, "-m", "zantrel", "components", str(data)],
                         capture_output=True, text=True, check=True).stdout
    table = pd.read_csv(io.StringIO(out))
    p = _params(res)
    state = smoothed_state(nm.filter_rows(y, p), p["phi"])
    np.testing.assert_allclose(table["smoothed_state"], state, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(table["level"], p["mu"] + state, rtol=1e-6)


@pytest.mark.parametrize("x", [
    np.linspace(0.2, 3.0, 160),
    1.0 + 0.8 * np.sin(np.arange(160) / 5.0),
    np.r_[np.ones(80), np.full(80, 4.0)],
], ids=["trend", "wave", "step"])
def test_conditional_volatility_includes_the_multipliers(x):
    y = nm.simulate(160, P, x=x, seed=22)
    res = _fit(y, x)
    p = _params(res)
    h = nm.filter_rows(y, p, x=x)[3]
    np.testing.assert_allclose(np.asarray(res.conditional_volatility),
                               p["sigma_eps"] * np.sqrt(h * x), rtol=1e-10)


def _gapped(y, gaps):
    y = y.copy()
    y[list(gaps)] = np.nan
    return y


# init, gaps, fixed
CRITERIA = [
    ("stationary", range(20, 50), {}),
    ("stationary", [3, 7, 90, 91, 92, 150], {"alpha": 0.0, "beta": 0.0}),
    ("diffuse", range(0, 10), {"alpha": 0.0, "beta": 0.0}),
    ("diffuse", range(60, 100), {}),
]


@pytest.mark.parametrize("init, gaps, fixed", CRITERIA)
def test_information_criteria_count_the_observed_periods(init, gaps, fixed):
    y = _gapped(nm.simulate(160, P, seed=23), gaps)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y, init=init).fit(fixed=fixed)
    p = _params(res)
    llf = nm.loglik(y, p, init=init)
    n = int(np.sum(~np.isnan(y)))
    # the free parameters, and the diffuse state as one more
    k = 6 - len(fixed) + (1 if init == "diffuse" else 0)
    assert res.nobs == n
    assert res.llf == pytest.approx(llf, rel=1e-10)
    assert res.aic == pytest.approx(-2 * llf + 2 * k, rel=1e-10)
    assert res.bic == pytest.approx(-2 * llf + k * math.log(n), rel=1e-10)
    assert res.hqic == pytest.approx(-2 * llf + 2 * k * math.log(math.log(n)), rel=1e-10)
