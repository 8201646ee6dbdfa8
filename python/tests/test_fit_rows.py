"""The core's fits of one problem's pattern over the rows of a matrix of
series (fit_rows) against fit() of each problem alone, and the sup-LR's
vectorised preparation of its warm starts and draws against the one-series
code it stands for."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import zantrel
from zantrel import GarchStateSpace, _core, restricted
from zantrel.parameters import Space

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
NAMES = list(_core.FIT_PARAM_NAMES)


def plan(model):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model._plan(fixed={}, cov_type="none", threads=1).problem


def vector(model, values):
    return np.array([values.get(n, math.nan) for n in model.full_names], dtype=float)


def with_gaps(y):
    y = y.copy()
    y[[0, 5, 6, 90]] = np.nan
    return y


# the pattern's model, built from a series of 200 periods
PATTERNS = [
    ("plain", lambda y: GarchStateSpace(y)),
    ("gaps and x", lambda y: GarchStateSpace(with_gaps(y), np.where(np.arange(y.size) < 100,
                                                                     1.0, 0.5))),
    ("zero mean, diffuse", lambda y: GarchStateSpace(y - y.mean(), mean="zero",
                                                     init="diffuse")),
    ("exog", lambda y: GarchStateSpace(y + np.arange(y.size) % 4, exog=pd.DataFrame(
        {"q": (np.arange(y.size) % 4).astype(float)}))),
]


@pytest.mark.parametrize("make", [p[1] for p in PATTERNS], ids=[p[0] for p in PATTERNS])
def test_each_row_is_the_fit_of_its_problem_alone(make):
    ys = np.column_stack([zantrel.simulate(200, **TRUE, seed=40 + i) for i in range(3)])
    model = make(ys[:, 0])
    pattern = plan(model)
    rows = np.array([np.where(np.isnan(model.y), np.nan, ys[:, i]) for i in range(3)])
    free = vector(model, {"mu": 0.0} if model.mean == "zero" else {})
    null = vector(model, dict({"mu": 0.0} if model.mean == "zero" else {}, alpha=0.0,
                              beta=0.0))
    held = vector(model, dict({"mu": 0.0} if model.mean == "zero" else {}, beta=0.5))
    warm = vector(model, dict(phi=0.8, sigma_eta=0.4, sigma_eps=0.9, alpha=0.05, mu=0.1))
    if model.mean == "zero":
        warm[model.full_names.index("mu")] = math.nan
    none = np.full(len(model.full_names), math.nan)
    # (row of ys, held values, start, search): a row fitted more than once and out of order
    fits = [(2, free, none, 1), (0, null, none, 1), (1, held, warm, 0), (2, held, warm, 0),
            (0, free, none, 0)]
    llf, params, converged, fitted = _core.fit_rows(
        pattern, rows, [f[0] for f in fits], np.array([f[1] for f in fits]),
        np.array([f[2] for f in fits]), [f[3] for f in fits], threads=3)
    assert fitted.all()
    for i, (r, fixed, start, search) in enumerate(fits):
        alone = _core.fit(dict(pattern, y=rows[r], fixed=fixed, start=start, search=search))
        assert llf[i] == alone["llf"], i
        np.testing.assert_array_equal(params[i], alone["params"], err_msg=str(i))
        assert converged[i] == alone["converged"], i


def test_a_start_outside_the_space_is_not_fitted_and_the_rest_are():
    y = zantrel.simulate(200, **TRUE, seed=3)
    model = GarchStateSpace(y)
    pattern = plan(model)
    held = vector(model, {"beta": 0.5})
    inside = vector(model, dict(phi=0.8, sigma_eta=0.4, sigma_eps=0.9, alpha=0.05, mu=0.0))
    starts = [inside, vector(model, dict(phi=0.8, sigma_eta=0.4, sigma_eps=0.9, alpha=0.6)),
              vector(model, dict(phi=0.8, sigma_eta=-0.4, sigma_eps=0.9, alpha=0.05)),
              vector(model, dict(phi=1.2, sigma_eta=0.4, sigma_eps=0.9, alpha=0.05))]
    for s in starts[1:]:
        assert zantrel.parameters.start_error(dict(zip(model.full_names, s)), {"beta": 0.5},
                                              "stationary")
    llf, params, converged, fitted = _core.fit_rows(
        pattern, y[None, :], [0] * 4, np.array([held] * 4), np.array(starts), [0] * 4)
    np.testing.assert_array_equal(fitted, [True, False, False, False])
    assert np.isfinite(llf[0]) and np.isnan(llf[1:]).all() and np.isnan(params[1:]).all()
    assert not converged[1:].any()
    assert llf[0] == _core.fit(dict(pattern, fixed=held, start=inside, search=0))["llf"]


@pytest.mark.parametrize("change, why", [
    (dict(rows=[1]), r"rows\[0\] = 1 is not a row of ys"),
    (dict(rows=[-1]), r"is not a row of ys"),
    (dict(ys=np.zeros((1, 199))), r"ys must be an n x T array"),
    (dict(ys=np.zeros(200)), r"ys must be an n x T array"),
    (dict(fixed=np.zeros((1, 3))), r"fixed and start must be m x 7"),
    (dict(start=np.zeros((2, 7))), r"fixed and start must be m x 7"),
    (dict(search=[0, 0]), r"search must hold one entry per fit"),
    (dict(search=[-1]), r"search must be >= 0"),
    (dict(fixed=np.array([[math.nan, math.nan, math.nan, 0.7, 0.5, math.nan, math.inf]])),
     r"fixed row 0"),
])
def test_a_batch_it_cannot_take_is_refused_with_the_reason(change, why):
    y = zantrel.simulate(200, **TRUE, seed=3)
    args = dict(ys=y[None, :], rows=[0], fixed=np.full((1, 7), math.nan),
                start=np.full((1, 7), math.nan), search=[1])
    args.update(change)
    with pytest.raises(ValueError, match=why):
        _core.fit_rows(plan(GarchStateSpace(y)), args["ys"], args["rows"], args["fixed"],
                       args["start"], args["search"])


# held values, the scale, starts by name that push on each rule of the moves
INSIDE_CASES = [
    ("beta held, alpha small and large", {"beta": 0.6}, 2.0,
     [dict(phi=0.5, sigma_eta=1e-9, sigma_eps=0.3, alpha=a, mu=0.0)
      for a in (0.0, 1e-8, 0.2, 0.39, 0.395, 0.7)]),
    ("phi at and past its ends", {"beta": 0.0}, 1.0,
     [dict(phi=p, sigma_eta=0.5, sigma_eps=0.0, alpha=0.1, mu=1.0)
      for p in (-1.0, -0.9999, 0.0, 0.9995, 1.0, 3.0)]),
    ("both weights free, their sum at the room's end", {}, 0.5,
     [dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=b, alpha=a, mu=0.0)
      for b, a in ((0.98, 0.01), (0.5, 0.495), (0.2, 0.1), (0.0, 0.0), (0.9999, 0.0))]),
    ("null, standard deviations at 0", {"beta": 0.0, "alpha": 0.0}, 3.0,
     [dict(phi=0.3, sigma_eta=s, sigma_eps=s, mu=-2.0) for s in (0.0, 1e-7, 3e-6, 1.0)]),
]


@pytest.mark.parametrize("held, scale, starts", [c[1:] for c in INSIDE_CASES],
                         ids=[c[0] for c in INSIDE_CASES])
def test_the_moves_of_many_warm_starts_are_those_of_each_alone(held, scale, starts):
    model = GarchStateSpace(zantrel.simulate(100, **TRUE, seed=1))
    space = Space(model.init, held)
    at = restricted._Held(model, held)
    names = list(starts[0])
    scales = scale * (1.0 + np.arange(len(starts)))
    rows = at.inside({n: [s[n] for s in starts] for n in names}, scales)
    for start, s, row in zip(starts, scales, rows):
        alone = restricted._inside(model, start, held, s, space)
        if alone is None:  # outside the space after the moves: the core refuses the row
            assert zantrel.parameters.start_error(
                {n: v for n, v in zip(model.full_names, row) if not math.isnan(v)}, held,
                model.init)
            continue
        np.testing.assert_array_equal(row, vector(model, alone))


def test_the_draws_are_refused_and_spread_as_the_fit_checks_each():
    model = GarchStateSpace(with_gaps(zantrel.simulate(150, **TRUE, seed=2)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = model.fit()
    rng = np.random.default_rng(5)
    ys = rng.standard_normal((150, 7)) * np.array([1.0, 1e-3, 1e6, 1.0, 1.0, 1.0, 1.0])
    ys[:, 3] = 2.5                             # constant
    ys[:, 4] = 2.5 + 1e-15 * ys[:, 0]          # constant but for rounding
    ys[10, 5] = np.inf                         # not finite
    ys[:, 6] = 1e-160 * ys[:, 6]               # a spread below what a double holds
    ys[np.isnan(model.y)] = np.nan
    draws = restricted._draw_problems(res, ys)
    from zantrel.model import _check_scale, _check_spread

    for i in range(ys.shape[1]):
        seen = ys[~np.isnan(model.y), i]
        try:
            if not np.all(np.isfinite(seen)):
                raise ValueError
            _check_scale(seen)
            _check_spread(restricted._Series(ys[:, i], model.mean, model.exog))
            takes = True
        except ValueError:
            takes = False
        assert draws.usable[i] == takes, i
        if takes:
            assert draws.spread[i] == (float(np.std(seen)) or 1.0), i
            np.testing.assert_array_equal(draws.ys[i], ys[:, i])
    np.testing.assert_array_equal(draws.usable, [True, True, True, False, False, False, False])
