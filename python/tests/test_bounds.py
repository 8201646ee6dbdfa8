"""Bounds a user puts on the fit, and parameters held by fix_params: the
fit's maximum inside the box against a brute-force grid of the numpy
log-likelihood over it, the refusals that name the parameter and the
space's range, and the edge reports of an estimate on a user's bound."""
import itertools
import math
import warnings

import numpy as np
import pytest

import numpy_model as nm
import zantrel

P = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.2, mu=0.3)


@pytest.fixture(scope="module")
def series():
    return nm.simulate(200, P, seed=2)


def _fit(y, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y).fit(**kw)


# (held, bounds, the grid's two free parameters): boxes that hold the maximum
# in their inside, and boxes that cut it off (the maximum then on their edge).
GRID = [
    ({"beta": 0.6, "alpha": 0.2, "mu": 0.3, "sigma_eps": 1.0},
     {"phi": (0.0, 0.5)}, ("phi", "sigma_eta")),
    ({"beta": 0.6, "alpha": 0.2, "mu": 0.3, "sigma_eps": 1.0},
     {"phi": (-0.5, 0.95), "sigma_eta": (0.2, 0.9)}, ("phi", "sigma_eta")),
    ({"beta": 0.6, "alpha": 0.2, "mu": 0.3, "sigma_eta": 0.5},
     {"phi": (0.85, None), "sigma_eps": (None, 0.8)}, ("phi", "sigma_eps")),
    ({"phi": 0.8, "sigma_eta": 0.5, "sigma_eps": 1.0, "mu": 0.3},
     {"beta": (0.7, 0.9), "alpha": (0.0, 0.05)}, ("beta", "alpha")),
    ({"phi": 0.8, "sigma_eta": 0.5, "sigma_eps": 1.0, "alpha": 0.2},
     {"beta": (None, 0.3), "mu": (-1.0, 0.0)}, ("beta", "mu")),
]


def _grid(lo, hi, n=41):
    return np.linspace(lo, hi, n)[1:-1]


@pytest.mark.parametrize("held, bounds, names", GRID)
def test_maximum_in_the_box_is_at_least_the_grids_best(series, held, bounds, names):
    res = _fit(series, fixed=held, bounds=bounds)
    est = {n: float(res.params[n]) for n in names}
    # Each free estimate lies in its box (the box's ends are not reached).
    ranges = {}
    for n in names:
        lo, hi = bounds.get(n, (None, None))
        space_lo, space_hi = {"phi": (-1, 1), "sigma_eta": (0, 3), "sigma_eps": (0, 3),
                              "beta": (0, 1 - held.get("alpha", 0)), "alpha": (0, 1),
                              "mu": (-3, 3)}[n]
        lo = space_lo if lo is None else lo
        hi = space_hi if hi is None else hi
        assert lo <= est[n] <= hi, (n, est[n], lo, hi)
        ranges[n] = (lo, hi)
    best = -math.inf
    for a, b in itertools.product(_grid(*ranges[names[0]]), _grid(*ranges[names[1]])):
        p = {**held, names[0]: a, names[1]: b}
        if p["beta"] + p["alpha"] >= 1:
            continue
        best = max(best, nm.loglik(series, p))
    assert res.llf >= best - 1e-6, (res.llf, best)
    assert res.llf == pytest.approx(nm.loglik(series, {**held, **est}), rel=1e-9)


@pytest.mark.parametrize("init, fixed, bounds, message", [
    ("stationary", {}, {"phi": (-2, 0.5)},
     r"lower bound of phi, -2.0, is outside the parameter space, whose range for phi is "
     r"\(-1.0, 1.0\) under the stationary start"),
    ("stationary", {}, {"phi": (0.5, 1.5)}, r"upper bound of phi, 1.5, is outside"),
    ("known", {}, {"sigma_eps": (-1, 2)}, r"range for sigma_eps is \(0.0, inf\)"),
    ("stationary", {"beta": 0.7}, {"alpha": (0.0, 0.5)},
     r"upper bound of alpha, 0.5, is outside the parameter space, whose range for alpha is "
     r"\[0.0, 0.3"),
    ("stationary", {}, {"phi": (0.5, 0.2)}, "is not below its upper bound"),
    ("stationary", {"phi": 0.5}, {"phi": (0, 1)}, "phi is held at 0.5"),
    ("stationary", {}, {"beta": (0.6, None), "alpha": (0.5, None)}, "leave no room"),
    ("stationary", {}, {"gamma": (0, 1)}, "'gamma' is not one of"),
    ("stationary", {}, {"phi": 0.5}, r"must be a pair \(lo, hi\)"),
])
def test_bounds_outside_the_space_are_refused_by_name(series, init, fixed, bounds, message):
    start = dict(a0=0.0, p0=1.0) if init == "known" else {}
    with pytest.raises(ValueError, match=message):
        zantrel.GarchStateSpace(series, init=init, **start).fit(fixed=fixed, bounds=bounds)


def test_a_start_outside_the_bounds_is_refused(series):
    with pytest.raises(ValueError, match=r"phi = 0.8 lies outside its bounds \(0.0, 0.5\)"):
        zantrel.GarchStateSpace(series).fit(start_params={"phi": 0.8}, bounds={"phi": (0, 0.5)})


def test_an_estimate_on_a_users_bound_has_no_wald_test(series):
    with pytest.warns(zantrel.exceptions.BoundaryWarning, match="phi = 0.5 of the fit's bounds"):
        res = zantrel.GarchStateSpace(series).fit(bounds={"phi": (0, 0.5)})
    assert float(res.params["phi"]) == pytest.approx(0.5, abs=1e-4)
    assert "phi" in res._no_test
    assert np.isnan(res.conf_int().loc["phi"]).all()
    assert math.isnan(float(res.tvalues["phi"]))
    assert "no test: at the bound phi = 0.5" in str(res.summary())
    # The others keep their tests, and their intervals stay in the space.
    assert not np.isnan(res.conf_int().loc["sigma_eta"]).any()


@pytest.mark.parametrize("held, fixed, expect", [
    ({"beta": 0.5}, None, {"beta": 0.5}),
    ({"beta": 0.5, "alpha": 0.1}, {"mu": 0.0}, {"beta": 0.5, "alpha": 0.1, "mu": 0.0}),
])
def test_fix_params_holds_them_for_the_fits_in_its_block(series, held, fixed, expect):
    model = zantrel.GarchStateSpace(series)
    with model.fix_params(held):
        inside = _fit_model(model, fixed)
    after = _fit_model(model, None)
    reference = _fit_model(zantrel.GarchStateSpace(series), {**held, **(fixed or {})})
    assert inside.fixed == expect
    np.testing.assert_allclose(inside.params, reference.params, rtol=1e-12)
    assert after.fixed == {} and set(after.free) == set(model.param_names)


def _fit_model(model, fixed):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.fit(fixed=fixed)


def test_fix_params_refuses_a_fixed_that_names_them_again(series):
    model = zantrel.GarchStateSpace(series)
    with model.fix_params({"beta": 0.5}):
        with pytest.raises(ValueError, match=r"fixed names \['beta'\], which fix_params holds"):
            model.fit(fixed={"beta": 0.4})
        with pytest.raises(ValueError, match="fix_params"):
            with model.fix_params({"phi": 2.0}):
                pass
    assert model._held_params == {}


def test_a_saved_bounded_fit_reads_back_with_its_bounds(series, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(series).fit(bounds={"phi": (0, 0.5)})
    path = tmp_path / "fit.json"
    res.save(path)
    back = zantrel.load(path)
    assert back._no_test == res._no_test and "phi" in back._no_test
    np.testing.assert_array_equal(back.conf_int().to_numpy(), res.conf_int().to_numpy())


@pytest.mark.parametrize("refit", ["bootstrap", "append"])
def test_refits_of_a_bounded_fit_keep_its_bounds(series, refit):
    """Every refit (the bootstrap's draws, append with refit=True) stays in
    the fit's box, as a fit without the box would not: its phi is above it."""
    box = {"phi": (0.0, 0.5)}
    res = _fit(series, bounds=box)
    assert float(_fit(series).params["phi"]) > 0.6
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if refit == "bootstrap":
            boot = res.bootstrap(12, seed=3, scheduler="sync")
            phis = boot.table[("params", "phi")].to_numpy(float)
        else:
            more = nm.simulate(20, P, seed=8)
            phis = np.array([float(res.append(more, refit=True).params["phi"])])
    assert np.all((phis >= 0.0) & (phis <= 0.5)), phis
