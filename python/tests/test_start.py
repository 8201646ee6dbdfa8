"""Where a fit starts: the default start's GARCH weights are shares of the
room the fixed ones leave, a start given is used as it is (no start search),
the command line's --start reaches the fit, and the start search's warning
quotes the maximum the default start reaches."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import numpy_model as nm
import zantrel
from zantrel import __main__ as cli

P = dict(phi=0.7, sigma_eta=0.4, sigma_eps=1.0, beta=0.55, alpha=0.4, mu=1.0)
# the design of the start search alone has this many points
DESIGN = 72


@pytest.fixture(scope="module")
def y():
    return nm.simulate(300, P, seed=31)


def _quiet(fn, *a, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*a, **kw)


# fixed, the default start's beta and alpha: 0.5 and 0.1 of 1 - the fixed ones
ROOM = [
    ({}, 0.5, 0.1),
    ({"beta": 0.8}, 0.8, 0.02),
    ({"alpha": 0.3}, 0.35, 0.3),
    ({"beta": 0.9, "phi": 0.5}, 0.9, 0.01),
    ({"alpha": 0.05, "sigma_eta": 0.2}, 0.475, 0.05),
]


@pytest.mark.parametrize("fixed, beta, alpha", ROOM)
def test_the_default_start_shares_the_room_the_fixed_weights_leave(y, fixed, beta, alpha):
    # no iteration: the estimates are the start
    res = _quiet(zantrel.GarchStateSpace(y).fit, fixed=fixed, search=False, maxiter=0)
    assert float(res.params["beta"]) == pytest.approx(beta, rel=1e-9)
    assert float(res.params["alpha"]) == pytest.approx(alpha, rel=1e-9)
    assert float(res.params["mu"]) == pytest.approx(float(np.mean(y)), rel=1e-12)
    for name, value in fixed.items():
        assert float(res.params[name]) == value


START = dict(phi=0.3, sigma_eta=0.25, sigma_eps=0.75, beta=0.4, alpha=0.2, mu=0.5)


@pytest.mark.parametrize("start", [
    START,
    pd.Series(START),
    np.array(list(START.values())),
    {"phi": 0.3},
], ids=["dict", "Series", "vector", "one by name"])
@pytest.mark.parametrize("maxiter", [1, 4])
def test_a_start_given_runs_no_start_search(y, start, maxiter):
    res = _quiet(zantrel.GarchStateSpace(y).fit, start_params=start, maxiter=maxiter)
    # the search alone would evaluate its design of starting points
    assert res.mle_retvals["fcalls"] <= maxiter < DESIGN
    assert len(res.optima) == 0
    if maxiter == 1:
        # one evaluation: at the start itself
        given = dict(zip(START, start)) if isinstance(start, np.ndarray) else dict(start)
        for name, value in given.items():
            assert float(res.params[name]) == pytest.approx(value, rel=1e-12)
        if len(given) == len(START):
            assert res.llf == pytest.approx(nm.loglik(y, START), rel=1e-12)


def _coef(out, name):
    m = re.search(rf"^{name}\s+(-?[0-9.]+)", out, re.M)
    assert m, f"{name} is not in the summary:\n{out}"
    return float(m.group(1))


@pytest.mark.parametrize("start", [
    START,
    {"phi": -0.25, "beta": 0.125},
    {"sigma_eps": 0.5, "mu": -0.75},
], ids=["all", "phi and beta", "sigma_eps and mu"])
def test_the_command_lines_start_reaches_the_fit(y, start, tmp_path, capsys):
    data = tmp_path / "y.csv"
    pd.DataFrame({"y": y}).to_csv(data, index=False)
    args = ["fit", str(data), "--maxiter", "0"]
    for name, value in start.items():
        args += ["--start", f"{name}={value}"]
    _quiet(cli.main, args)
    out = capsys.readouterr().out
    for name, value in start.items():
        assert _coef(out, name) == pytest.approx(value, abs=5e-5)
    if len(start) == len(START):
        m = re.search(r"Log Likelihood:\s+(\S+)", out)
        assert float(m.group(1)) == pytest.approx(nm.loglik(y, START), abs=1e-3)


NOT_DEFAULT = re.compile(r"the best maximum \((\S+)\) is not the one the default start "
                         r"reaches \((\S+)\)")


# series whose best maximum only the start search finds: T, seed, fixed
SEARCHED = [
    (300, 14, {}),
    (400, 2, {"beta": 0.9}),
]


@pytest.mark.parametrize("T, seed, fixed", SEARCHED)
def test_the_search_warning_quotes_the_default_starts_maximum(T, seed, fixed):
    y = nm.simulate(T, P, seed=seed)
    model = zantrel.GarchStateSpace(y)
    res = _quiet(model.fit, fixed=fixed)
    alone = _quiet(model.fit, fixed=fixed, search=False)
    found = [NOT_DEFAULT.search(w) for w in res.warnings]
    found = [m for m in found if m]
    assert len(found) == 1, res.warnings
    best, default = (float(v) for v in found[0].groups())
    params = lambda r: {n: float(r.params[n]) for n in r.params.index}  # noqa: E731
    assert best == pytest.approx(nm.loglik(y, params(res)), abs=5e-4)
    assert default == pytest.approx(nm.loglik(y, params(alone)), abs=5e-4)
    assert best > default + 0.1
