"""Profile intervals against a brute-force profile of real series (the
statsmodels macrodata), with scipy's chi2 cut-off; the bootstrap's draws
from the estimates shrunk onto the bounds they are near."""
import math
import warnings

import numpy as np
import pytest
from scipy import stats

import zantrel
from zantrel import GarchStateSpace

sm = pytest.importorskip("statsmodels.api")


def _growth(column):
    md = sm.datasets.macrodata.load_pandas().data
    return 400 * np.diff(np.log(md[column].to_numpy(float)))


@pytest.fixture(scope="module")
def fits():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return {name: GarchStateSpace(_growth(name)).fit() for name in ("realgovt", "m1")}


@pytest.fixture(scope="module")
def intervals(fits):
    """{(series, level): conf_int(method="profile")}, made once each."""
    cache = {}

    def get(name, level):
        if (name, level) not in cache:
            cache[(name, level)] = fits[name].conf_int(1.0 - level, method="profile")
        return cache[(name, level)]
    return get


class Brute:
    """The profile log-likelihood by brute force: each held value refitted
    with the core's start search and from the full fit's estimates and the
    previous point's maximiser, the highest kept."""

    def __init__(self, res, name):
        self.res, self.name = res, name
        self.last = {n: float(res.params[n]) for n in res.free if n != name}

    def __call__(self, value):
        res = self.res
        fixed = dict(res.fixed, **{self.name: float(value)})
        best = -math.inf
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for start in (None, {n: float(res.params[n]) for n in self.last}, self.last):
                try:
                    fit = res.model.fit(start_params=start, fixed=fixed, cov_type="none")
                except ValueError:  # a start outside the space the held value leaves
                    continue
                if fit.llf > best:
                    best, self.last = fit.llf, {n: float(fit.params[n]) for n in fit.free}
        return best


# series, parameter: ends inside the space at every level
INSIDE = [("realgovt", "phi"), ("realgovt", "sigma_eta"), ("realgovt", "sigma_eps"),
          ("realgovt", "mu"), ("m1", "phi"), ("m1", "alpha")]
LEVELS = [0.90, 0.95, 0.99]


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("series, name", INSIDE, ids=[f"{s}-{n}" for s, n in INSIDE])
def test_a_profile_end_is_where_the_brute_force_profile_falls_to_the_chi2_cut_off(
        fits, intervals, series, name, level):
    res = fits[series]
    ci = intervals(series, level)
    target = res.llf - 0.5 * stats.chi2.ppf(level, 1)
    est = float(res.params[name])
    lo, hi = Space_bounds(res, name)
    for end in (ci.loc[name, 0], ci.loc[name, 1]):
        assert lo < end < hi and math.isfinite(end)
        side = 1.0 if end > est else -1.0
        delta = 1e-4 * max(1.0, abs(end))
        brute = Brute(res, name)
        # Above the cut-off all the way from the estimate to just inside the end...
        path = np.r_[np.linspace(est, end, 9)[1:-1], end - side * delta]
        heights = [brute(v) for v in path]
        assert min(heights) > target, (path, np.array(heights) - target)
        # ...and below it just past the end.
        assert brute(end + side * delta) < target


def Space_bounds(res, name):
    from zantrel.parameters import Space

    return Space(res.model.init, res.fixed).bound(name)[:2]


@pytest.mark.parametrize("level", [0.95, 0.99])
def test_a_profile_that_stays_above_the_cut_off_to_a_bound_ends_there_with_a_note(
        fits, intervals, level):
    # sigma_eps of money growth: at these levels the profile does not fall
    # by the cut-off before 0 (at 90 % it does, at 0.86).
    res = fits["m1"]
    ci = intervals("m1", level)
    target = res.llf - 0.5 * stats.chi2.ppf(level, 1)
    assert ci.loc["sigma_eps", 0] == 0.0
    assert "one-sided" in ci.attrs["notes"]["sigma_eps"]
    scale = float(res.mle_retvals["scale"])
    brute = Brute(res, "sigma_eps")
    path = np.linspace(float(res.params["sigma_eps"]), 1e-6 * scale, 8)
    assert min(brute(v) for v in path) > target
    # The upper end is an ordinary one: no note about it.
    assert ci.loc["sigma_eps", 1] > res.params["sigma_eps"]
    assert "phi" not in ci.attrs["notes"]


def test_the_cut_off_follows_the_level(intervals):
    # A wider level, a wider interval, for every parameter (nested ends).
    for name in ("phi", "mu", "sigma_eta"):
        ends = [intervals("realgovt", lv).loc[name] for lv in LEVELS]
        for inner, outer in zip(ends, ends[1:]):
            assert outer[0] < inner[0] and inner[1] < outer[1]


# --- every parameter at once against a plain grid ----------------------------

def _grid_profile(res, name, value):
    """The profile at one held value through the public fit: the start
    search's fit and the fit from the full fit's estimates, the higher."""
    fixed = dict(res.fixed, **{name: float(value)})
    full = {n: float(res.params[n]) for n in res.free if n != name}
    best = -math.inf
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for start in (None, full):
            try:
                best = max(best, res.model.fit(start_params=start, fixed=fixed,
                                               cov_type="none").llf)
            except ValueError:  # the full fit's estimates outside the space left
                continue
    return best


@pytest.fixture(scope="module")
def short():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        y = zantrel.simulate(160, phi=0.8, sigma_eta=0.6, sigma_eps=0.8, beta=0.6, alpha=0.25,
                             seed=31)
        return GarchStateSpace(y).fit()


@pytest.mark.parametrize("name", ["phi", "sigma_eta", "sigma_eps", "beta", "alpha", "mu"])
def test_each_end_is_in_the_cell_where_a_grid_profile_falls(short, name):
    # All twelve ends come from one run side by side; on a grid of 12 held
    # values from the estimate to past each end, the grid profile is above
    # the cut-off up to the cell holding the end and below it at the
    # cell's far side (or above it all the way where the end is a bound).
    res = short
    ci = res.conf_int(0.05, method="profile")
    target = res.llf - 0.5 * stats.chi2.ppf(0.95, 1)
    est = float(res.params[name])
    lo, hi = Space_bounds(res, name)
    for end in (ci.loc[name, 0], ci.loc[name, 1]):
        assert math.isfinite(end)
        side = 1.0 if end > est else -1.0
        if end in (lo, hi):
            inside = end - side * 1e-6 * max(1.0, float(res.mle_retvals["scale"]))
            grid = np.linspace(est, inside, 12)[1:]
            assert all(_grid_profile(res, name, v) > target for v in grid)
            continue
        far = est + 1.25 * (end - est)
        far = min(max(far, lo + 1e-9), hi - 1e-9)
        grid = np.linspace(est, far, 13)[1:]
        heights = np.array([_grid_profile(res, name, v) for v in grid]) - target
        first = int(np.argmax(heights <= 0.0))
        assert heights[first] <= 0.0 and (heights[:first] > 0.0).all(), heights
        cell = sorted((est if first == 0 else grid[first - 1], grid[first]))
        assert cell[0] <= end <= cell[1], (cell, end)


# --- the bootstrap's shrinkage toward the bounds ---------------------------

# true parameters of a simulated series (T 300), the parameters whose
# estimate the bootstrap must draw from a bound
SHRINK = [
    (dict(phi=0.8, sigma_eta=0.8, sigma_eps=1.0, beta=0.5, alpha=0.3), set()),
    (dict(phi=0.9, sigma_eta=0.05, sigma_eps=1.0, beta=0.6, alpha=0.2), {"sigma_eta"}),
    (dict(phi=0.7, sigma_eta=0.6, sigma_eps=1.0, beta=0.6, alpha=0.0), {"alpha"}),
]


def _shrink_rule(res):
    """The rule written out: c_T = sqrt(2 log log T) standard errors from
    0 for the standard deviations and the weights, from 1 for beta +
    alpha, an estimate with no standard error counting as on its bound;
    phi never."""
    c = np.sqrt(2.0 * np.log(np.log(res.nobs)))
    moved = set()
    for n in ("sigma_eta", "sigma_eps", "beta", "alpha"):
        se = float(res.bse[n])
        est = float(res.params[n])
        if (np.isfinite(se) and est < c * se) or (not np.isfinite(se) and est < 1e-3):
            moved.add(n)
    total = float(res.params["beta"] + res.params["alpha"])
    cov = res.cov_params().loc[["beta", "alpha"], ["beta", "alpha"]].to_numpy()
    if np.isfinite(cov).all() and 1.0 - total < c * np.sqrt(cov.sum()):
        moved |= {"beta", "alpha"}
    return moved


@pytest.mark.parametrize("true, want", SHRINK, ids=["interior", "sigma_eta near 0", "alpha 0"])
def test_the_bootstrap_draws_from_the_estimates_shrunk_onto_the_bounds_they_are_near(true, want):
    from zantrel.bootstrap import shrunk_params

    y = zantrel.simulate(300, **true, seed=11)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y, mean="zero").fit()
        boot = res.bootstrap(2, seed=5, scheduler="sync")
    params, moved = shrunk_params(res)
    assert set(moved) == _shrink_rule(res)
    assert want <= set(moved)
    assert boot.shrunk == moved
    for n, (est, to) in moved.items():
        assert est == float(res.params[n]) and to == params[n]
        if n in ("sigma_eta", "beta", "alpha") and not {"beta", "alpha"} <= set(moved):
            assert to == 0.0
    # The first draw is the model's series at those values with the seed's
    # first normal draws (zantrel.simulate, one series), refitted as res was.
    six = {n: params[n] for n in ("phi", "sigma_eta", "sigma_eps", "beta", "alpha")}
    draw = zantrel.simulate(300, **six, seed=np.random.default_rng(5))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        refit = GarchStateSpace(draw, mean="zero").fit()
    np.testing.assert_allclose(boot.table["params"].iloc[0].to_numpy(float),
                               refit.params.to_numpy(), rtol=1e-9, atol=1e-12)
    assert ("Drawn at the bound" in boot.summary()) == bool(moved)


def test_without_shrinkage_the_draws_are_the_estimates_own():
    y = zantrel.simulate(300, 0.9, 1e-3, 1.0, 0.6, 0.2, seed=11)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y, mean="zero").fit()
        boot = res.bootstrap(2, seed=5, scheduler="sync", shrink=False)
        six = {n: float(res.params[n]) for n in ("phi", "sigma_eta", "sigma_eps", "beta",
                                                  "alpha")}
        refit = GarchStateSpace(zantrel.simulate(300, **six, seed=np.random.default_rng(5)),
                                mean="zero").fit()
    assert boot.shrunk == {}
    np.testing.assert_allclose(boot.table["params"].iloc[0].to_numpy(float),
                               refit.params.to_numpy(), rtol=1e-9, atol=1e-12)


# --- the summary's line on the coverage study ------------------------------

# observed periods, the study's length nearest them on a log scale
# (the two meet at sqrt(200 * 1000) = 447.2)
NEAREST = [(20, 200), (202, 200), (447, 200), (448, 1000), (1000, 1000), (10 ** 6, 1000)]


@pytest.mark.parametrize("nobs, studied", NEAREST)
def test_the_summary_line_names_the_interval_supported_at_the_nearest_length(nobs, studied):
    from zantrel.profile import STUDIED, study_note

    line = study_note(nobs)
    assert f"at T = {studied}," in line
    method, worst, wald = STUDIED[studied]
    assert f"at least {100 * worst:.0f} %" in line and f"as few as {100 * wald:.0f} %." in line


def test_a_fits_summary_carries_the_line(fits):
    from zantrel.profile import study_note

    res = fits["m1"]
    assert study_note(res.nobs) in " ".join(str(res.summary()).split())
