"""Fits at the edges of the closed parameter space: the first-order test of
a standard deviation at 0 (the one-sided score in its variance, against a
40-digit difference of the log-likelihood), the regression effects' start
under each mean, and a seasonal local level on statsmodels' equipment-orders
series reaching statsmodels' maximum from starts on either side."""
import math
import warnings

import mpmath
import numpy as np
import pytest

from zantrel import GarchStateSpace, _core
from zantrel.parameters import GTOL

import numpy_model
from test_exog import model_llf_mp

sm = pytest.importorskip("statsmodels.api")


def quiet(fn, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kw)


def power_of_two_scale(y):
    """The fit's units: the power of two at or below the observed spread."""
    return 2.0 ** math.floor(math.log2(np.std(y[~np.isnan(y)])))


# White noise of unit variance with the noise's standard deviation held
# below it (a state variance would take up the rest: the score at 0 points
# into the space) or above it (any state variance only adds to the excess).
# The stationary start against the 40-digit recursion, the known and the
# diffuse start (a local level, phi held at 1) against the numpy model.
@pytest.mark.parametrize("init, phi, sigma_eps, rises", [
    ("stationary", 0.6, 0.6, True), ("stationary", 0.95, 0.6, True),
    ("stationary", 0.6, 1.6, False), ("stationary", -0.8, 1.6, False),
    ("known", 1.0, 0.6, True), ("known", 0.5, 1.6, False),
    ("diffuse", 1.0, 0.6, True), ("diffuse", 1.0, 1.6, False)])
def test_a_standard_deviation_at_0_is_tested_in_its_variance(init, phi, sigma_eps, rises):
    y = np.random.default_rng(11).standard_normal(120)
    start = dict(a0=0.0, p0=1.0) if init == "known" else {}
    model = GarchStateSpace(y, init=init, mean="zero", **start)
    fixed = {"phi": phi, "sigma_eps": sigma_eps, "beta": 0.0, "alpha": 0.0, "mu": 0.0}
    params = [phi, 0.0, sigma_eps, 0.0, 0.0, 0.0, math.inf]  # nu = inf: normal noise
    measure, natural = _core.fit_first_order(model._problem(fixed), params)
    if init == "stationary":
        # One-sided second-order difference in Q = sigma_eta^2 at 0, 40 digits.
        h = mpmath.mpf("1e-18")
        at = [model_llf_mp(y, np.ones_like(y), [[]] * y.size,
                           [phi, mpmath.sqrt(q), sigma_eps, 0, 0, 0]) for q in (0, h, 2 * h)]
        score, rel, atol = float((-3 * at[0] + 4 * at[1] - at[2]) / (2 * h)), 1e-9, 0.0
    else:
        # The score falls fast in Q (the state's variance adds up over the
        # periods under phi = 1): a small step, rounding's 3 eps |llf| / h
        # (about 1e-4) the absolute part of the tolerance.
        h = 1e-9
        at = [numpy_model.loglik(y, dict(zip(numpy_model.NAMES, [phi, math.sqrt(q), sigma_eps,
                                                                 0.0, 0.0, 0.0])),
                                 init=init, **start) for q in (0.0, h, 2 * h)]
        score, rel, atol = (-3 * at[0] + 4 * at[1] - at[2]) / (2 * h), 1e-6, 3e-4
    assert (score > 0) == rises
    assert natural[1] == pytest.approx(score, rel=rel, abs=atol)
    # The measure (mean over the periods, scaled data): the score where it
    # points into the space, nothing where it points out.
    c = power_of_two_scale(y)
    terms = y.size - (init == "diffuse")
    assert measure == pytest.approx(max(natural[1], 0.0) * c * c / terms, rel=1e-12, abs=1e-15)
    assert (measure > GTOL) == rises


def orders():
    from statsmodels.datasets import elec_equip
    data = elec_equip.load_pandas().data
    y = 100 * np.log(data.iloc[:, 0].to_numpy(float))
    months = np.array([t.month for t in data.index])
    return y, np.column_stack([(months == m).astype(float) for m in range(1, 12)])


def seasonal(T=120, level=450.0, seed=2):
    """A random walk at a high level with a monthly pattern (11 of the 12
    months against the last) and noise; the pattern's true effects."""
    rng = np.random.default_rng(seed)
    months = np.arange(T) % 12
    z = np.column_stack([(months == m).astype(float) for m in range(11)])
    gamma = 4.0 * np.sin(np.arange(11) + 1.0)
    state = np.cumsum(0.3 * rng.standard_normal(T))
    return level + state + z @ gamma + 0.5 * rng.standard_normal(T), z, gamma


# The effects' start (the fit's default start: maxiter 0) finds the pattern
# and never the level: under a random-walk state (phi held at 1) from the
# differences, with the constant from least squares with it, without one
# about a stationary state at 0.
@pytest.mark.parametrize("mean, init, fixed, level", [
    ("zero", "diffuse", {"phi": 1.0}, 450.0),
    ("zero", "known", {"phi": 1.0}, 450.0),
    ("constant", "stationary", {}, 450.0),
    ("zero", "stationary", {}, 0.0)])
def test_the_effects_start_takes_the_pattern_not_the_level(mean, init, fixed, level):
    if level == 0.0:  # a stationary state about 0: no walk
        rng = np.random.default_rng(4)
        months = np.arange(120) % 12
        z = np.column_stack([(months == m).astype(float) for m in range(11)])
        gamma = 4.0 * np.sin(np.arange(11) + 1.0)
        y = z @ gamma + rng.standard_normal(120)
    else:
        y, z, gamma = seasonal(level=level)
    known = dict(a0=level, p0=1.0) if init == "known" else {}
    model = GarchStateSpace(y, exog=z, mean=mean, init=init, **known)
    res = quiet(model.fit, fixed=fixed, maxiter=0, search=False, cov_type="none")
    start = res.params.to_numpy()[-11:]
    assert np.max(np.abs(start - gamma)) < 1.5
    if mean == "constant":
        assert abs(res.params["mu"] - level) < 3.0


# The local level with monthly effects on the orders series: its maximum
# with the GARCH factor, and with alpha = beta = 0 held statsmodels' local
# level with the same regressors; from the default start, from a start on
# the other side of the variances, and from sigma_eta next to its bound 0
# (where the slope in log sigma_eta vanishes and only the variance's tells).
@pytest.mark.parametrize("held", [{}, {"alpha": 0.0, "beta": 0.0}], ids=["garch", "linear"])
@pytest.mark.parametrize("start", [None, {"sigma_eta": 2.0, "sigma_eps": 2.0},
                                   {"sigma_eta": 1e-30, "sigma_eps": 2.0}],
                         ids=["default", "both_2", "sigma_eta_near_0"])
def test_the_orders_series_reaches_its_maximum(held, start):
    y, z = orders()
    model = GarchStateSpace(y, exog=z, mean="zero", init="diffuse")
    res = quiet(model.fit, fixed={"phi": 1.0, **held}, start_params=start)
    if held:
        theirs = sm.tsa.UnobservedComponents(y, "llevel", exog=z).fit(disp=False, maxiter=500)
        want = theirs.llf
        assert res.params["sigma_eta"] ** 2 == pytest.approx(theirs.params[1], rel=1e-3)
        assert res.params["sigma_eps"] ** 2 == pytest.approx(theirs.params[0], rel=1e-3)
    else:
        want = -643.354
    assert res.mle_retvals["converged"]
    assert res.llf == pytest.approx(want, abs=2e-3)
    assert res.params["sigma_eta"] > 1.0


def simulated(T, phi, sigma_eta, seed, sigma_eps=1.0, beta=0.5, alpha=0.2, mu=0.5):
    """The model's recursion in numpy from a_1 ~ N(0, 1)."""
    rng = np.random.default_rng(seed)
    a, h, y = rng.standard_normal(), 1.0, np.empty(T)
    for t in range(T):
        e = sigma_eps * math.sqrt(h) * rng.standard_normal()
        y[t] = mu + a + e
        h = (1 - beta - alpha) + beta * h + alpha * e * e / sigma_eps ** 2
        a = phi * a + sigma_eta * rng.standard_normal()
    return y


def gdp_first_54():
    md = sm.datasets.macrodata.load_pandas().data
    return (100 * np.diff(np.log(md["realgdp"].to_numpy(float))))[:54]


def corner_llf(y, phi, state_var):
    """The corner as a known start: a_1 ~ N(0, state_var), phi = +-1 held
    with sigma_eta = 0, the other parameters refit."""
    model = GarchStateSpace(y, init="known", a0=0.0, p0=state_var)
    return quiet(model.fit, fixed={"phi": phi, "sigma_eta": 0.0}).llf


# The estimate is the highest point of the closed space: a grid over phi
# (up to the corner) and sigma_eta, and over the corner's state variance,
# each point's other parameters refit, finds nothing higher than the fit.
# The GDP growth of the first 54 quarters: the corner phi = -1 at -70.237
# above the interior maximum -71.820 at phi = 0.55 (once left as a higher
# end that had not converged); simulated series with phi -0.99 and -1 and
# a small sigma_eta, at the corner or inside next to it.
@pytest.mark.parametrize("y, corner", [
    pytest.param(gdp_first_54(), -1, id="gdp_first_54"),
    pytest.param(simulated(80, -0.99, 0.05, 1), -1, id="phi_-0.99_seed_1"),
    pytest.param(simulated(80, -1.0, 0.05, 2), 0, id="phi_-1_seed_2"),
    pytest.param(simulated(80, -0.99, 0.05, 3), 0, id="phi_-0.99_seed_3"),
    pytest.param(simulated(80, -1.0, 0.05, 4), -1, id="phi_-1_seed_4")])
def test_the_fit_is_the_highest_point_of_the_closed_space(y, corner):
    res = quiet(GarchStateSpace(y).fit)
    assert res.converged
    assert res.mle_retvals["corner"] == corner
    phi, seta = res.params["phi"], res.params["sigma_eta"]
    grid = []
    for p in sorted({-0.999, -0.995, -0.99, -0.98, -0.95, -0.9, -0.7, -0.3, 0.3, 0.7, 0.95,
                     *(np.clip(phi + d, -0.9999, 0.9999) for d in (-1e-3, 0.0, 1e-3))}):
        for s in {1e-3, 0.01, 0.03, 0.1, 0.3, *(seta * f for f in (0.8, 1.25) if seta > 0)}:
            grid.append(quiet(GarchStateSpace(y).fit, fixed={"phi": p, "sigma_eta": s}).llf)
    state_var = res.mle_retvals["state_var"]
    for s2 in [0.1, 0.3, 1.0, 3.0, 10.0] + ([state_var * 0.8, state_var * 1.25] if corner else []):
        grid += [corner_llf(y, -1.0, s2), corner_llf(y, 1.0, s2)]
    assert max(grid) <= res.llf + 1e-6
    if corner:
        assert (phi, seta) == (corner, 0.0)
        # The corner's value is that of the known start from its state variance.
        assert corner_llf(y, float(corner), state_var) == pytest.approx(res.llf, abs=1e-6)
        known = GarchStateSpace(y, init="known", a0=0.0, p0=state_var)
        assert known.loglike(res.params.to_numpy()) == pytest.approx(res.llf, abs=1e-9)
        assert res.smoothed_state.std() > 0
        assert np.allclose(res.smoothed_state[1:], corner * res.smoothed_state[:-1])
        assert "the corner of the stationary start" in str(res.summary())
        # More data at the same parameters: the corner's start carries over.
        more = quiet(res.append, y[:6])
        longer = GarchStateSpace(np.r_[y, y[:6]], init="known", a0=0.0, p0=state_var)
        assert more.llf == pytest.approx(longer.loglike(res.params.to_numpy()), abs=1e-9)
    else:
        assert math.isnan(res.mle_retvals["state_var"]) and abs(phi) < 1
