"""Estimates on the edges of the space and the start search, on real series
(statsmodels' macrodata): what each fit must report, and the mixture
p-value of a variance's bound against its closed form."""
import math
import warnings

import numpy as np
import pytest

import zantrel
from zantrel import GarchStateSpace
from zantrel.edges import mixture_pvalue

from conftest import EXAMPLE, assert_same_outcome

sm = pytest.importorskip("statsmodels.api")


@pytest.fixture(scope="module")
def macro():
    md = sm.datasets.macrodata.load_pandas().data
    return {"gdp growth": 100 * np.diff(np.log(md["realgdp"].to_numpy(float))),
            "investment growth": 100 * np.diff(np.log(md["realinv"].to_numpy(float))),
            "unemployment": md["unemp"].to_numpy(float),
            "tbill changes": np.diff(md["tbilrate"].to_numpy(float))}


def _fit(y, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = GarchStateSpace(y).fit(**kw)
    return res, {w.category for w in caught}


@pytest.mark.parametrize("statistic", [0.0, 1e-12, 0.5, 2.705543454095404, 3.84, 10.0])
def test_the_bound_test_p_value_is_the_half_and_half_mixture(statistic):
    # P(1/2 chi2_0 + 1/2 chi2_1 >= t) = 1/2 P(|N(0,1)| >= sqrt t) for t > 0.
    want = 1.0 if statistic == 0 else 0.5 * math.erfc(math.sqrt(statistic / 2.0))
    assert mixture_pvalue(statistic) == pytest.approx(want, rel=1e-12)
    if statistic == 2.705543454095404:  # the chi2_1 90 % point: 5 % in the mixture
        assert mixture_pvalue(statistic) == pytest.approx(0.05, rel=1e-9)


# series, the parameters with no Wald test, the warnings, text the summary holds
EDGES = [
    ("gdp growth", {"beta", "alpha"}, {zantrel.BoundaryWarning},
     ["no test: at the bound alpha + beta = 1", "the variance factor is integrated"]),
    ("unemployment", {"sigma_eps", "beta", "alpha"},
     {zantrel.BoundaryWarning, zantrel.IdentificationWarning},
     ["no test: at the bound sigma_eps = 0", "LR test of sigma_eps = 0"]),
]


@pytest.mark.parametrize("name, untested, warned, text", EDGES, ids=[e[0] for e in EDGES])
def test_a_parameter_on_an_edge_gets_no_wald_test(macro, name, untested, warned, text):
    res, caught = _fit(macro[name])
    assert warned <= caught
    free = set(res.free)
    tested = free - untested
    assert np.isnan(res.tvalues[list(untested)]).all()
    assert np.isnan(res.pvalues[list(untested)]).all()
    assert np.isnan(res.conf_int().loc[list(untested)].to_numpy()).all()
    assert np.isfinite(res.tvalues[list(tested)]).all()
    ci = res.conf_int()
    for k in tested & {"sigma_eta", "sigma_eps", "beta", "alpha"}:
        assert ci.loc[k, 0] >= 0
    if "phi" in tested:
        assert -1 <= ci.loc["phi", 0] and ci.loc["phi", 1] <= 1
    text_out = res.summary().as_text()
    for piece in text:
        assert piece in text_out, piece
    if "sigma_eps" in untested:
        lr, p = res.bound_tests()["sigma_eps"]
        assert lr >= 0 and p == pytest.approx(mixture_pvalue(lr))
        assert p > 0.2  # a variance at 0 the data cannot tell from 0


# Investment's best maximum lies at phi near -1, on a hill of its own.
@pytest.mark.parametrize("name", ["gdp growth", "investment growth", "tbill changes",
                                  "unemployment"])
def test_the_default_fit_reaches_the_best_of_many_random_starts(macro, name):
    y = macro[name]
    model = GarchStateSpace(y)
    rng = np.random.default_rng(11)
    sd, best = float(np.std(y)), -np.inf
    for _ in range(25):
        b = rng.uniform(0, 0.95)
        start = {"phi": rng.uniform(-0.95, 0.99), "sigma_eta": sd * rng.uniform(0.05, 1.5),
                 "sigma_eps": sd * rng.uniform(0.05, 1.5), "beta": b,
                 "alpha": rng.uniform(0, 1 - b) * 0.95, "mu": float(np.mean(y))}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            best = max(best, model.fit(start_params=start).llf)
    res, _ = _fit(y)
    assert res.llf >= best - 1e-3
    assert res.optima["llf"].iloc[0] == res.llf
    assert (np.diff(res.optima["llf"].to_numpy()[1:]) <= 0).all()
    assert (res.optima["llf"] <= res.llf + 1e-6).all()


# Runs of the search that go on past their budget, end next to a maximum
# another run found, or are kept from a design start and polished again:
# every choice among them is made from the runs' results alone, so one
# thread and seven give the same outcome to the bit, the trace included.
@pytest.mark.parametrize("name", ["gdp growth", "investment growth", "tbill changes",
                                  "unemployment"])
def test_the_search_gives_the_same_bits_on_one_thread_and_on_seven(macro, name):
    from zantrel import _core
    plan = GarchStateSpace(macro[name])._plan(disp=True)
    outcomes = []
    for threads in (1, 7):
        problem = dict(plan.problem, search=threads)
        outcomes.append(_core.fit(problem))
    assert_same_outcome(*outcomes)


def test_a_higher_corner_is_the_estimate_once_its_first_order_test_passes(macro):
    # A bootstrap draw of the GDP fit: one start of the search runs into the
    # corner phi -> -1, sigma_eta -> 0, which once stopped there higher but
    # not converged, the interior maximum at phi = 0.8172 kept. The corner is
    # a point of the closed space: fitted there, with the state's stationary
    # variance free, it passes its first-order test and is the estimate.
    gdp, _ = _fit(macro["gdp growth"])
    draws = gdp.simulate(gdp.nobs, repetitions=714, anchor="start",
                         seed=np.random.default_rng(1))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = GarchStateSpace(np.asarray(draws)[:, 713]).fit()
    assert res.converged and res.mle_retvals["corner"] == -1
    assert (res.params["phi"], res.params["sigma_eta"]) == (-1.0, 0.0)
    assert res.mle_retvals["state_var"] > 0
    optima = res.optima
    inside = optima[(optima["llf"] < res.llf) & optima["converged"]]
    assert inside["phi"].iloc[0] == pytest.approx(0.8172, abs=1e-3)
    assert res.llf > inside["llf"].iloc[0] + 0.5
    assert not any("without converging; the converged maximum" in str(w.message)
                   for w in caught)


def test_tbill_changes_reach_the_maximum_from_the_default_start(macro):
    # The default start's optimiser drives sigma_eps towards 0 (to 2e-5)
    # where the likelihood still rises in its variance, 1.14 below the
    # maximum: the fit moves off that bound and reaches the search's maximum.
    res, caught = _fit(macro["tbill changes"])
    alone, _ = _fit(macro["tbill changes"], search=False)
    assert alone.converged and res.converged
    assert alone.llf == pytest.approx(res.llf, abs=1e-6)
    assert alone.params["sigma_eps"] > 0.1
    assert zantrel.LocalMaximaWarning not in caught
    assert (res.optima["llf"] <= res.llf + 1e-6).all()


@pytest.fixture(scope="module")
def cpi():
    md = sm.datasets.macrodata.load_pandas().data
    y = 100 * np.diff(np.log(md["cpi"].to_numpy(float)))
    return _fit(y)[0]


def _brute_profile(res, name, value):
    """The profile log-likelihood at one held value, each point fitted on
    its own with the start search (no path through neighbouring values)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return res.model.fit(fixed=dict(res.fixed, **{name: value}), cov_type="none").llf


@pytest.mark.parametrize("name", ["phi", "beta", "mu"])
def test_profile_intervals_are_where_a_brute_force_profile_falls_by_the_quantile(cpi, name):
    from scipy import stats

    ci = cpi.conf_int(0.05, method="profile")
    target = cpi.llf - 0.5 * stats.chi2.ppf(0.95, 1)
    est = cpi.params[name]
    for end in (ci.loc[name, 0], ci.loc[name, 1]):
        # The brute-force profile crosses the height between two grid points
        # around the end, and nowhere between the estimate and them.
        width = 2e-3 * max(1.0, abs(end))
        grid = np.linspace(end - width, end + width, 5)
        heights = np.array([_brute_profile(cpi, name, v) for v in grid]) - target
        inner, outer = (grid[0], grid[-1]) if end > est else (grid[-1], grid[0])
        assert _brute_profile(cpi, name, inner) > target > _brute_profile(cpi, name, outer)
        assert np.interp(0.0, heights[::-1] if end > est else heights,
                         grid[::-1] if end > est else grid) == pytest.approx(end, abs=width / 2)
        between = np.linspace(est, end, 6)[1:-1]
        assert all(_brute_profile(cpi, name, v) > target for v in between)


def test_profile_intervals_stay_in_the_space(macro, cpi):
    ci = cpi.conf_int(0.05, method="profile")
    # sigma_eps of CPI inflation: the profile does not fall far enough
    # before 0, so the interval ends at the bound (Wald's would be [0.12, 0.54]).
    assert ci.loc["sigma_eps", 0] == 0.0
    assert _brute_profile(cpi, "sigma_eps", 1e-6) > cpi.llf - 0.5 * 3.841458820694124
    res, _ = _fit(macro["unemployment"])
    ci = res.conf_int(0.05, method="profile")
    assert ci.loc["sigma_eps", 0] == 0.0 and 0 < ci.loc["sigma_eps", 1]
    assert -1 <= ci.loc["phi", 0] < res.params["phi"] < ci.loc["phi", 1] <= 1
    for name in ("beta", "alpha"):
        assert 0 <= ci.loc[name, 0] <= ci.loc[name, 1] <= 1


@pytest.mark.parametrize("factor", [1e-170, 1e-310, 1e160, 1e200])
def test_data_whose_variances_a_double_cannot_hold_are_refused(example, factor):
    with pytest.raises(ValueError, match="rescale y"):
        GarchStateSpace(example[0] * factor)


@pytest.mark.parametrize("factor", [2.0 ** -460, 1e-140, 1e140, 2.0 ** 460])
def test_every_output_follows_the_data_at_extreme_scales(example, factor):
    y = example[0]
    base, _ = _fit(y)
    res, _ = _fit(y * factor)
    unit = np.array([1, factor, factor, 1, 1, factor])
    np.testing.assert_allclose(res.params.to_numpy() / unit, base.params, rtol=1e-12)
    np.testing.assert_allclose(res.bse.to_numpy() / unit, base.bse, rtol=1e-9)
    np.testing.assert_allclose(res.standardized_innovations, base.standardized_innovations,
                               rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose(res.conditional_volatility / factor,
                               base.conditional_volatility, rtol=1e-11)
    fa, fb = res.get_forecast(3, seed=1), base.get_forecast(3, seed=1)
    np.testing.assert_allclose(fa.se_mean / factor, fb.se_mean, rtol=1e-11)
    assert res.diagnostics()["ljung_box"]["statistic"] == pytest.approx(
        base.diagnostics()["ljung_box"]["statistic"], rel=1e-11)


@pytest.fixture(scope="module")
def example():
    return np.loadtxt(EXAMPLE, delimiter=",", skiprows=1).T
