"""The core's fit against independent computations: a scipy optimiser in
the natural parameters as a peer, the covariance rebuilt from differences
of the per-period log-likelihood terms, the batch against one fit at a
time."""
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import optimize

import zantrel
from zantrel import GarchStateSpace, _core
from conftest import EXAMPLE, assert_same_outcome

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)


def quiet(fn, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kw)


def _macro(column):
    import statsmodels.api as sm

    return sm.datasets.macrodata.load_pandas().data[column].to_numpy(float)


def _nile():
    import statsmodels.api as sm

    return sm.datasets.nile.load_pandas().data["volume"].to_numpy(float)


def _co2():
    import statsmodels.api as sm

    return sm.datasets.co2.load_pandas().data["co2"].to_numpy(float)


def _example():
    return np.loadtxt(EXAMPLE, delimiter=",", skiprows=1)[:, 0]


# name: (series, model arguments, fit arguments, interior maximum)
SERIES = {
    "simulated": (lambda: zantrel.simulate(1500, **TRUE, seed=11), dict(mean="zero"), {}, True),
    "simulated, gaps": (lambda: np.where(np.arange(800) % 9 == 4, np.nan,
                                         zantrel.simulate(800, **TRUE, seed=3)), {}, {}, True),
    "example": (_example, dict(mean="zero", init="known", a0=0.0, p0=1.0), {}, True),
    "inflation": (lambda: _macro("infl"), {}, {}, True),
    "inflation, no garch": (lambda: _macro("infl"), {}, dict(fixed={"alpha": 0, "beta": 0}),
                            True),
    "nile, diffuse": (_nile, dict(mean="zero", init="diffuse"), dict(fixed={"phi": 1}), True),
    "co2, diffuse with gaps": (_co2, dict(init="diffuse"), {}, False),
}


def peer_fit(model, fixed):
    """scipy's SLSQP over the natural parameters with their bounds and
    alpha + beta <= 1, from the exact score, then Newton steps on the
    model's Hessian while they raise the log-likelihood."""
    names = list(model.param_names)
    free = [n for n in names if n not in fixed]
    spread = float(np.nanstd(model.y))
    lo = {"phi": -0.9999 if model.init == "stationary" else -2.0, "sigma_eta": 1e-8 * spread,
          "sigma_eps": 1e-8 * spread, "beta": 0.0, "alpha": 0.0, "mu": None}
    hi = {"phi": 0.9999 if model.init == "stationary" else 2.0, "sigma_eta": None,
          "sigma_eps": None, "beta": 1.0, "alpha": 1.0, "mu": None}
    obs = model.y[~np.isnan(model.y)]
    guess = {"phi": 0.5, "sigma_eta": 0.5 * spread, "sigma_eps": 0.5 * spread, "beta": 0.5,
             "alpha": 0.1, "mu": float(obs.mean())}

    def full(v):
        d = dict(fixed)
        d.update(zip(free, v))
        return np.array([d[n] for n in names])

    idx = [names.index(n) for n in free]
    n = model.nobs
    cons = []
    if "beta" in free or "alpha" in free:
        def room(v):
            p = dict(zip(names, full(v)))
            return 1.0 - 1e-9 - p["beta"] - p["alpha"]
        cons.append({"type": "ineq", "fun": room})
    with np.errstate(all="ignore"):
        res = optimize.minimize(lambda v: -model.loglike(full(v)) / n,
                                np.array([guess[k] for k in free]),
                                jac=lambda v: -model.score(full(v))[idx] / n, method="SLSQP",
                                bounds=[(lo[k], hi[k]) for k in free], constraints=cons,
                                options={"ftol": 1e-15, "maxiter": 5000})
        v = res.x
        for _ in range(10):
            p = full(v)
            g = model.score(p)[idx]
            H = model.hessian(p, free=idx)
            try:
                step = np.linalg.solve(H, g)
            except np.linalg.LinAlgError:
                break
            w = v - step
            if not (model.loglike(full(w)) > model.loglike(p)):
                break
            v = w
    return full(v), model.loglike(full(v))


@pytest.fixture(scope="module", params=list(SERIES))
def case(request):
    make, model_kw, fit_kw, interior = SERIES[request.param]
    model = GarchStateSpace(make(), **model_kw)
    res = quiet(model.fit, **fit_kw)
    fixed = dict(fit_kw.get("fixed", {}))
    return request.param, model, res, peer_fit(model, fixed), interior


def test_the_core_reaches_the_peers_maximum_or_a_higher_one(case):
    name, model, res, (peer, peer_llf), interior = case
    assert res.converged, name
    assert res.llf >= peer_llf - 1e-6, (name, res.llf, peer_llf)
    if interior and res.llf - peer_llf < 1e-6:  # the same maximum
        np.testing.assert_allclose(res.params.to_numpy(), peer, rtol=2e-6, atol=1e-9,
                                   err_msg=name)


def test_standard_errors_are_the_curvature_at_the_maximum(case):
    """The errors agree to 1e-6 with the covariance at the peer's maximum:
    the fit ends where the score vanishes, not merely near it."""
    name, model, res, (peer, peer_llf), interior = case
    if not interior:
        pytest.skip("an estimate at the edge: the curvature there is not the errors'")
    if res.llf - peer_llf > 1e-6:
        pytest.skip("the peer stopped at a lower maximum")
    cov, status = model.covariance(peer, res.cov_type, fixed=list(res.fixed))
    assert status == "ok"
    n = len(model.param_names)
    theirs = np.sqrt(np.diag(cov))[:n]
    free = ~np.isnan(theirs)
    np.testing.assert_allclose(res.bse.to_numpy()[free], theirs[free], rtol=1e-6, err_msg=name)


def test_convergence_is_judged_in_the_optimisers_coordinates(case):
    """gnorm is max |d(-llf/n)/du| for u the unconstrained coordinates:
    phi = tanh(u) (stationary) or u, sigma = exp(u), mu = u, and the free of
    beta and alpha a softmax of u with a slack of weight 1."""
    name, model, res, _, _ = case
    p = res.params.to_numpy()
    g = model.score(p)
    names = list(model.param_names)
    budget = 1.0 - sum(res.fixed.get(k, 0.0) for k in ("beta", "alpha"))
    garch = [k for k in ("beta", "alpha") if k in res.free]
    du = []
    for k in res.free:
        i = names.index(k)
        if k == "phi":
            du.append(g[i] * ((1 - p[i] ** 2) if model.init == "stationary" else 1.0))
        elif k in ("sigma_eta", "sigma_eps"):
            du.append(g[i] * p[i])
        elif k == "mu":
            du.append(g[i])
        else:
            w = p[i]
            du.append(sum(g[names.index(j)] * p[names.index(j)] * ((j == k) - w / budget)
                          for j in garch))
    terms = model.nobs - model.nobs_diffuse
    measure = max(abs(d) for d in du) / terms
    assert res.mle_retvals["gnorm"] == pytest.approx(measure, rel=1e-3, abs=1e-12), name
    assert res.mle_retvals["gnorm"] <= _core.FIT_GTOL


def _period_scores(model, params, free, step=1e-6):
    """Per-period scores by central differences of the per-period terms,
    independent of the forward tangents."""
    names = list(model.param_names)
    cols = []
    for k in free:
        i = names.index(k)
        h = step * max(abs(params[i]), 1e-2)
        up, down = params.copy(), params.copy()
        up[i] += h
        down[i] -= h
        cols.append((_terms(model, up) - _terms(model, down)) / (2 * h))
    return np.column_stack(cols)


def _terms(model, params):
    res = quiet(model.fit, fixed=dict(zip(model.param_names, params)), cov_type="none")
    return np.nan_to_num(np.asarray(res.llf_obs, dtype=float))


@pytest.mark.parametrize("fixed", [{}, {"phi": 0.9, "beta": 0.8}, {"sigma_eta": 0.5}])
def test_opg_and_sandwich_are_built_from_the_free_parameters_scores(fixed):
    """opg = (S'S)^-1 and robust = H^-1 S'S H^-1 over the free columns of S,
    rebuilt here from differences of the period terms and of the score."""
    y = zantrel.simulate(600, **TRUE, seed=4)
    model = GarchStateSpace(y, mean="zero")
    res = quiet(model.fit, fixed=fixed, cov_type="opg")
    free = list(res.free)
    p = res.params.to_numpy()
    S = _period_scores(model, p, free)
    meat = S.T @ S
    idx = [list(model.param_names).index(k) for k in free]
    np.testing.assert_allclose(res.cov_params().loc[free, free].to_numpy(), np.linalg.inv(meat),
                               rtol=1e-4)
    H = model.hessian(p, free=idx)
    Hinv = np.linalg.inv(-H)
    robust = quiet(model.fit, fixed=fixed, cov_type="robust", start_params=dict(
        zip(free, p[idx])))
    np.testing.assert_allclose(robust.cov_params().loc[free, free].to_numpy(),
                               Hinv @ meat @ Hinv, rtol=1e-4)
    classic = quiet(model.fit, fixed=fixed, cov_type="classic",
                    start_params=dict(zip(free, p[idx])))
    np.testing.assert_allclose(classic.cov_params().loc[free, free].to_numpy(), Hinv, rtol=1e-4)
    assert np.all(np.diag(Hinv) > 0)


def test_classic_errors_are_the_curvature_of_the_value():
    """The Hessian from second differences of the log-likelihood's value:
    a sign or a scale wrong in the core's differences of the gradient shows."""
    y = zantrel.simulate(1500, **TRUE, seed=8)
    model = GarchStateSpace(y)
    res = quiet(model.fit, cov_type="classic")
    p = res.params.to_numpy()
    k = len(p)
    H = np.empty((k, k))
    h = 1e-4 * np.maximum(np.abs(p), 0.1)
    for i in range(k):
        for j in range(k):
            def at(a, b):
                q = p.copy()
                q[i] += a * h[i]
                q[j] += b * h[j]
                return model.loglike(q)
            H[i, j] = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * h[i] * h[j])
    np.testing.assert_allclose(res.cov_params().to_numpy(), np.linalg.inv(-H), rtol=2e-3)


def test_the_batch_gives_each_series_the_bits_of_its_fit_alone():
    """Series of several lengths, gaps and x, with a bad one among them, on
    several threads: every outcome is the single fit's to the bit."""
    rng = np.random.default_rng(1)
    problems, models = [], []
    for i in range(12):
        T = 150 + 37 * i
        y = zantrel.simulate(T, **TRUE, seed=i)
        if i % 3 == 1:
            y[rng.choice(T, 9, replace=False)] = np.nan
        x = np.where(np.arange(T) < T // 2, 1.0, 0.5) if i % 4 == 2 else None
        m = GarchStateSpace(y, x, mean="zero" if i % 2 else "constant")
        models.append(m)
        problems.append(m._plan().problem)
    problems.insert(5, {"y": np.array([])})
    together = _core.fit_many(problems, threads=4)
    assert "error" in together[5]
    del together[5], problems[5]
    for alone, both in zip((_core.fit(p) for p in problems), together):
        assert_same_outcome(alone, both)


@pytest.mark.parametrize("fit_kw", [{}, {"maxiter": 8}])
def test_fit_many_rows_are_the_single_fits(fit_kw):
    ys = pd.DataFrame({f"s{i}": zantrel.simulate(300, **TRUE, seed=20 + i) for i in range(6)})
    table = zantrel.fit_many(ys, scheduler="sync", mean="zero", **fit_kw)
    for name in ys:
        res = quiet(GarchStateSpace(ys[name], mean="zero").fit, **fit_kw)
        assert table.loc[name, ("llf", "")] == res.llf
        np.testing.assert_array_equal(table.loc[name, "params"].to_numpy(),
                                      res.params.to_numpy())
        np.testing.assert_array_equal(table.loc[name, "bse"].to_numpy(), res.bse.to_numpy())
        assert table.loc[name, ("converged", "")] == res.converged
    assert table[("converged", "")].all() == (not fit_kw)


def test_fit_many_pairs_a_mappings_x_with_its_series_by_key():
    ys = {k: zantrel.simulate(400, **TRUE, seed=s) for k, s in (("a", 1), ("b", 2))}
    xs = {"b": np.linspace(0.5, 2.0, 400), "a": np.ones(400)}
    table = zantrel.fit_many(ys, xs, scheduler="sync", mean="zero")
    for k in ys:
        assert table.loc[k, ("llf", "")] == quiet(GarchStateSpace(ys[k], xs[k],
                                                                  mean="zero").fit).llf


@pytest.mark.parametrize("method", list(_core.FIT_METHODS))
def test_every_method_reaches_the_maximum(method):
    y = zantrel.simulate(800, **TRUE, seed=2)
    model = GarchStateSpace(y, mean="zero")
    best = quiet(model.fit)
    res = quiet(model.fit, method=method, maxiter=20000)
    assert res.llf == pytest.approx(best.llf, abs=1e-5)


def test_maxiter_bounds_the_evaluations():
    y = zantrel.simulate(800, **TRUE, seed=2)
    for maxiter in (1, 5, 17):
        res = quiet(GarchStateSpace(y).fit, maxiter=maxiter, search=False)
        assert res.mle_retvals["fcalls"] <= maxiter and not res.converged
        # The start search: maxiter for each of its refinements, besides
        # one evaluation per point of its design (6 x 3 x 4 at most).
        res = quiet(GarchStateSpace(y).fit, maxiter=maxiter)
        assert res.mle_retvals["fcalls"] <= _core.FIT_SEARCH_REFINED * maxiter + 72
        assert not res.converged
