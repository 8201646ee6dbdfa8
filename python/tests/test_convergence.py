"""The convergence measure and the progress trace against their definitions,
computed here from a numpy likelihood: the measure is the largest entry of
the projected gradient x - P(x - g) of the mean negative log-likelihood in
the natural parameters of the scaled data (standard deviations through
their squares), P the nearest point of the parameter space; the trace is
the log-likelihood in the data's units."""
import math
import re
import warnings

import numpy as np
import pytest

import numpy_model as nm
import zantrel

GTOL = 1e-6


def units_scale(y):
    """The power of two c with c <= the population spread of the observed y < 2c."""
    s = float(np.std(y[~np.isnan(y)]))
    return 2.0 ** math.floor(math.log2(s))


def nearest_in_triangle(b, a, budget):
    """The nearest point of {b, a >= 0, b + a <= budget} to (b, a)."""
    if b >= 0 and a >= 0 and b + a <= budget:
        return b, a
    d = (b + a - budget) / 2.0
    candidates = [(0.0, min(max(a, 0.0), budget)), (min(max(b, 0.0), budget), 0.0),
                  (min(max(b - d, 0.0), budget), budget - min(max(b - d, 0.0), budget))]
    return min(candidates, key=lambda q: (q[0] - b) ** 2 + (q[1] - a) ** 2)


def reference_measure(y, params, free, *, x=None, z=None, init="stationary", budget=1.0):
    """The projected gradient's largest entry over the free parameters,
    with central differences of the numpy log-likelihood of y / c."""
    c = units_scale(y)
    ys = y / c
    n = int(np.sum(~np.isnan(y))) - (1 if init == "diffuse" else 0)
    names = list(params)
    # natural coordinates in scaled units
    nat = {}
    for k in names:
        v = float(params[k])
        if k in ("sigma_eta", "sigma_eps"):
            nat[k] = (v / c) ** 2
        elif k in ("phi", "beta", "alpha"):
            nat[k] = v
        else:  # mu and the effects
            nat[k] = v / c

    def f(point):
        p = {}
        for k in ("phi", "beta", "alpha"):
            p[k] = point[k]
        for k in ("sigma_eta", "sigma_eps"):
            p[k] = math.sqrt(point[k])
        p["mu"] = point.get("mu", 0.0)
        p["gamma"] = [point[k] for k in names if k.startswith("exog")]
        return -nm.loglik(ys, p, x=x, z=z, init=init) / n

    g = {}
    for k in free:
        h = 1e-6 * max(1.0, abs(nat[k]))
        up, down = dict(nat), dict(nat)
        up[k] += h
        down[k] -= h
        g[k] = (f(up) - f(down)) / (2 * h)
    to = {k: nat[k] - g[k] for k in free}
    if init == "stationary" and "phi" in free:
        to["phi"] = min(1.0, max(-1.0, to["phi"]))
    for k in ("sigma_eta", "sigma_eps"):
        if k in free:
            to[k] = max(0.0, to[k])
    garch = [k for k in ("beta", "alpha") if k in free]
    if len(garch) == 2:
        to["beta"], to["alpha"] = nearest_in_triangle(to["beta"], to["alpha"], budget)
    elif len(garch) == 1:
        to[garch[0]] = min(budget, max(0.0, to[garch[0]]))
    return max(abs(nat[k] - to[k]) for k in free), g


def _wave(T):
    return np.sin(np.arange(T) / 4.0)[:, None]


GARCH = dict(phi=0.7, sigma_eta=0.4, sigma_eps=1.0, beta=0.6, alpha=0.35, mu=1.0)

# name, data, model arguments, fixed, how the fit's end is moved, converged there
CASES = [
    # the variance's derivative is d/dsigma / (2 sigma): a point where
    # sigma_eps's entry is the largest
    ("sigma_eps off its maximum",
     lambda: (nm.simulate(300, dict(GARCH, beta=0.5, alpha=0.2), seed=5), None),
     {}, {}, {"sigma_eps": 1.15}, False),
    ("sigma_eta off its maximum",
     lambda: (nm.simulate(300, dict(GARCH, beta=0.5, alpha=0.2), seed=5), None),
     {}, {}, {"sigma_eta": 0.8}, False),
    # the regression effects are free coordinates and count in the measure
    ("an effect off its maximum",
     lambda: (nm.simulate(300, dict(GARCH, beta=0.5, alpha=0.2, gamma=[2.0]), seed=6,
                          z=_wave(300)), _wave(300)),
     {}, {}, {"exog0": 1.05}, False),
    # phi is unbounded under the diffuse start: a maximum beyond 1 converges
    ("diffuse start, maximum at phi > 1",
     lambda: (nm.explosive_level(), None),
     dict(init="diffuse", mean="zero"), {"beta": 0.0, "alpha": 0.0}, {}, True),
    # one free GARCH parameter whose maximum is the room beta leaves
    ("alpha at the room beta = 0.95 leaves",
     lambda: (nm.simulate(400, GARCH, seed=1), None),
     {}, {"beta": 0.95}, {}, True),
]


@pytest.mark.parametrize("name, data, model_kw, fixed, move, converged", CASES,
                         ids=[c[0] for c in CASES])
def test_the_measure_is_the_projected_gradient(name, data, model_kw, fixed, move, converged):
    y, z = data()
    model = zantrel.GarchStateSpace(y, exog=z, **model_kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        end = model.fit(fixed=fixed)
        assert end.converged
        start = {n: float(end.params[n]) * move.get(n, 1.0) for n in end.params.index
                 if n not in fixed}
        if "alpha" in start and "beta" in fixed:
            # on the bound itself, just inside what a start may be
            budget = 1.0 - fixed["beta"]
            if start["alpha"] > budget * (1 - 1e-9):
                start["alpha"] = budget * (1 - 1e-12)
        res = model.fit(start_params=start, fixed=fixed, maxiter=0)
    params = {n: float(res.params[n]) for n in res.params.index}
    budget = 1.0 - sum(fixed.get(n, 0.0) for n in ("beta", "alpha"))
    want, g = reference_measure(y, params, list(res.free), z=z, init=model.init,
                                budget=budget)
    got = res.mle_retvals["gnorm"]
    assert got == pytest.approx(want, rel=1e-4, abs=1e-8), (got, want, g)
    assert res.converged == converged
    if converged:
        # the case is a maximum on an edge: the free derivative points out
        # of the space, so only the projection makes it converged
        assert max(abs(v) for v in g.values()) > 100 * GTOL or model.init == "diffuse"


TRACE = re.compile(r"iteration\s+\d+: log-likelihood (\S+)")


@pytest.mark.parametrize("factor", [1.0, 1e3, 1e-3, 37.0])
def test_the_trace_prints_the_log_likelihood_in_the_datas_units(factor, capsys):
    p = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.5, alpha=0.2, mu=0.5)
    y = factor * nm.simulate(200, p, seed=11)
    start = dict(phi=0.5, sigma_eta=0.3 * factor, sigma_eps=0.9 * factor, beta=0.4,
                 alpha=0.1, mu=0.2 * factor)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y).fit(start_params=start, disp=True)
    printed = [float(v) for v in TRACE.findall(capsys.readouterr().out)]
    assert printed, "the trace printed no iteration"
    # the first evaluation is at the start
    assert printed[0] == pytest.approx(nm.loglik(y, start), abs=2e-6, rel=1e-12)
    # the steps improve, up to the estimates' log-likelihood
    assert all(b >= a for a, b in zip(printed, printed[1:]))
    want_end = nm.loglik(y, {n: float(res.params[n]) for n in res.params.index})
    assert printed[-1] <= want_end + 1e-6
    assert printed[-1] == pytest.approx(want_end, abs=1e-2)
