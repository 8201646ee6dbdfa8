"""Tests of nulls on the boundary of the parameter space: the Wald tests
refuse them, the likelihood ratio refits under them and refers them to
their chi-bar-squared mixture, and the test of no GARCH takes the sup over
beta with a bootstrap p-value. The references are scipy's chi2, the numpy
likelihood and brute-force refits."""
import math
import warnings

import numpy as np
import pytest
from scipy import stats

import numpy_model as nm
import zantrel

NULL = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.0, alpha=0.0, mu=0.5)
GARCHY = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.15, mu=0.5)


def quiet_fit(y, fit_kw=None, **model_kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y, **model_kw).fit(**(fit_kw or {}))


@pytest.fixture(scope="module")
def garchy():
    return nm.simulate(300, GARCHY, seed=11)


@pytest.fixture(scope="module")
def res(garchy):
    return quiet_fit(garchy)


# -- the Wald tests refuse a null on the boundary ----------------------------------

# hypothesis, the model's start, what the refusal names
REFUSED = [
    ("alpha = 0, beta = 0", "stationary", r"res\.test_no_garch\(\)"),
    ("alpha = 0", "stationary", r"leaves beta out.*test_no_garch"),
    ("beta = 0", "stationary", r"res\.lr_test\('beta = 0'\)"),
    ("beta = 0, phi = 0.5", "stationary", r"res\.lr_test\('beta = 0, phi = 0\.5'\)"),
    ("sigma_eta = 0", "stationary", r"leaves phi out"),
    ("sigma_eps = 0", "stationary", r"leaves beta and alpha out"),
    ("phi = 1", "stationary", r"edge \|phi\| = 1"),
    ("phi = -1", "stationary", r"edge \|phi\| = 1"),
    ("alpha + beta = 1", "stationary", r"integrated"),
    ("2 * alpha + 2 * beta = 2", "stationary", r"integrated"),
    ("sigma_eta = 0", "known", r"res\.lr_test\('sigma_eta = 0'\)"),
]


@pytest.mark.parametrize("hypothesis, init, names", REFUSED)
@pytest.mark.parametrize("test", ["wald_test", "t_test"])
def test_a_null_on_the_boundary_gets_no_wald_test(garchy, test, hypothesis, init, names):
    kw = dict(a0=0.0, p0=1.0) if init == "known" else {}
    fit = quiet_fit(garchy, init=init, **kw)
    with pytest.raises(ValueError, match="boundary of the parameter space") as caught:
        getattr(fit, test)(hypothesis)
    assert "\n" not in str(caught.value)
    assert caught.match(names)


# The diffuse state takes up any constant at phi = 1: mu is lost there.
@pytest.mark.parametrize("test", ["wald_test", "t_test"])
def test_a_null_that_leaves_mu_unidentified_gets_no_wald_test(garchy, test):
    fit = quiet_fit(garchy, init="diffuse")
    with pytest.raises(ValueError, match="mu is not identified"):
        getattr(fit, test)("phi = 1")


# Inside the space the tests go on: the value a Wald statistic has by hand.
@pytest.mark.parametrize("hypothesis, model_kw, R, q", [
    ("beta = 0.5", {}, [0, 0, 0, 1, 0, 0], 0.5),
    ("phi = 0.99", {}, [1, 0, 0, 0, 0, 0], 0.99),
    ("alpha + beta = 0.9", {}, [0, 0, 0, 1, 1, 0], 0.9),
    ("phi = 1", {"init": "diffuse", "mean": "zero"}, [1, 0, 0, 0, 0], 1.0),
    ("phi = 1, mu = 0.5", {"init": "diffuse"}, [[1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 1]],
     [1.0, 0.5]),
    ("sigma_eta = 0.1", {}, [0, 1, 0, 0, 0, 0], 0.1),
])
def test_a_null_inside_the_space_keeps_its_wald_test(garchy, hypothesis, model_kw, R, q):
    fit = quiet_fit(garchy, **model_kw)
    R = np.atleast_2d(np.asarray(R, float))
    d = R @ fit.params.to_numpy() - q
    V = R @ fit.cov_params().to_numpy() @ R.T
    assert fit.wald_test(hypothesis).statistic == pytest.approx(d @ np.linalg.solve(V, d),
                                                                rel=1e-9)


# -- the likelihood ratio and its mixture ---------------------------------------------

def scipy_mixture(t, interior, bounded, weights=None):
    """sum_i w_i P(chi2_{d+i} >= t), chi2_0 the mass at 0; w_i = P(Bin(m,
    1/2) = i) unless given."""
    total = 0.0
    for i in range(bounded + 1):
        w = stats.binom.pmf(i, bounded, 0.5) if weights is None else weights[i]
        df = interior + i
        total += w * (stats.chi2.sf(t, df) if df else float(t <= 0.0))
    return total


# the fit's data and arguments, the restriction, the names set on a bound,
# the number set inside
LR_CASES = [
    ("garchy", {}, {}, "phi = 0.5", [], 1),
    ("garchy", {}, {}, {"beta": 0.0}, ["beta"], 0),
    ("garchy", {}, {}, "beta = 0, mu = 0.3", ["beta"], 1),
    ("garchy", {}, {}, {"alpha": 0.05, "beta": 0.6}, [], 2),
    ("garchy", {"fixed": {"beta": 0.5}}, {}, "alpha = 0", ["alpha"], 0),
    ("garchy", {"fixed": {"phi": 0.8}}, {}, "sigma_eta = 0, beta = 0", ["sigma_eta", "beta"], 0),
    ("garchy", {"fixed": {"phi": 0.8}}, {}, "sigma_eta = 0, beta = 0, mu = 0",
     ["sigma_eta", "beta"], 1),
    ("garchy", {}, {"init": "known", "a0": 0.0, "p0": 1.0}, "sigma_eta = 0", ["sigma_eta"], 0),
    ("null", {"fixed": {"alpha": 0.0, "beta": 0.0}}, {}, "sigma_eps = 0", ["sigma_eps"], 0),
    ("null", {"fixed": {"alpha": 0.0, "beta": 0.0}}, {}, "sigma_eta = 0.5", [], 1),
]


@pytest.fixture(scope="module")
def series(garchy):
    return {"garchy": garchy, "null": nm.simulate(300, NULL, seed=12)}


@pytest.mark.parametrize("data, fit_kw, model_kw, restriction, bounded, interior", LR_CASES)
def test_the_likelihood_ratio_refits_and_takes_its_mixture(series, data, fit_kw, model_kw,
                                                           restriction, bounded, interior):
    y = series[data]
    fit = quiet_fit(y, fit_kw, **model_kw)
    lr = fit.lr_test(restriction)
    restricted = lr.restricted
    init = model_kw.get("init", "stationary")
    start = dict(init=init, a0=model_kw.get("a0", 0.0), p0=model_kw.get("p0", 1.0))
    # the refit's log-likelihood is the numpy model's at its estimates
    at = restricted.params.to_dict()
    assert restricted.llf == pytest.approx(nm.loglik(y, at, **start), rel=1e-10)
    # the restricted values are held (a standard deviation at 0 as near it as the space goes)
    given = lr.restrictions
    for name, value in given.items():
        assert restricted.params[name] == pytest.approx(value, abs=1e-8 * np.std(y))
        assert name not in restricted.free
    assert lr.statistic == pytest.approx(max(0.0, 2.0 * (fit.llf - restricted.llf)), abs=1e-9)
    assert sorted(lr.bounded) == sorted(bounded) and lr.df == len(bounded) + interior
    # several on their bounds: weights from their correlation (test_chibar.py checks them)
    weights = lr.weights if len(bounded) > 1 else None
    assert lr.pvalue == pytest.approx(scipy_mixture(lr.statistic, interior, len(bounded),
                                                    weights), rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("t, interior, bounded", [
    (0.0, 0, 1), (1e-12, 0, 1), (2.706, 0, 1), (3.84, 1, 1), (5.0, 0, 2), (6.0, 1, 3),
    (4.0, 2, 0), (0.0, 0, 3), (11.0, 0, 4),
])
def test_the_mixture_is_scipys(t, interior, bounded):
    from zantrel.restricted import chibar_pvalue
    assert chibar_pvalue(t, interior, bounded) == pytest.approx(
        scipy_mixture(t, interior, bounded), rel=1e-12, abs=1e-15)


def test_the_restricted_fit_is_at_least_the_numpy_maximum(garchy):
    """beta held at 0: scipy's optimiser on the numpy likelihood from the
    truth's neighbourhood reaches no higher maximum than the refit."""
    from scipy import optimize

    fit = quiet_fit(garchy)
    restricted = fit.lr_test("beta = 0").restricted

    def negative(u):
        p = dict(phi=math.tanh(u[0]), sigma_eta=math.exp(u[1]), sigma_eps=math.exp(u[2]),
                 beta=0.0, alpha=1.0 / (1.0 + math.exp(-u[3])) * 0.999, mu=u[4])
        return -nm.loglik(garchy, p)

    u0 = [math.atanh(0.8), math.log(0.5), math.log(1.0), 0.0, 0.5]
    best = optimize.minimize(negative, u0, method="Nelder-Mead",
                             options=dict(maxiter=4000, xatol=1e-8, fatol=1e-10))
    assert restricted.llf >= -best.fun - 1e-6


# restriction, the fit's arguments, the refusal
LR_REFUSED = [
    ("alpha = 0", {}, r"leaves beta out.*test_no_garch"),
    ("alpha = 0, beta = 0", {}, r"test_no_garch"),
    ("sigma_eps = 0", {}, r"leaves beta and alpha out"),
    ("sigma_eta = 0", {}, r"pins the state at 0"),
    ("phi = 1", {}, r"edge \|phi\| = 1"),
    ({"alpha": 0.5, "beta": 0.5}, {}, r"edge of their room"),
    ("alpha + beta = 0.5", {}, r"not combinations"),
    ("phi = 0.5, phi = 0.6", {}, r"set phi twice"),
    ("phi = 0.5", {"fixed": {"phi": 0.7}}, r"phi was not estimated"),
    ({"nope": 1.0}, {}, r"'nope' is not a parameter"),
    ("", {}, r"set no parameter"),
    ({"phi": math.nan}, {}, r"finite value"),
]


@pytest.mark.parametrize("restriction, fit_kw, why", LR_REFUSED)
def test_the_likelihood_ratio_refuses_what_it_cannot_test(garchy, restriction, fit_kw, why):
    fit = quiet_fit(garchy, fit_kw)
    with pytest.raises(ValueError, match=why):
        fit.lr_test(restriction)


# -- the test of no GARCH -----------------------------------------------------------

def brute_force_sup(y, model_kw, fixed, betas):
    """max over the betas of 2 (llf_beta - llf_0), each maximum the best of
    the default fit and fits from several starts of alpha; llf_0 likewise."""
    model = zantrel.GarchStateSpace(y, **model_kw)

    def best(held, starts):
        out = -math.inf
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for start in [None] + starts:
                fit = model.fit(fixed=held, start_params=start, cov_type="none")
                out = max(out, fit.llf)
        return out

    llf0 = best(dict(fixed, alpha=0.0, beta=0.0), [])
    lr = {}
    for b in betas:
        starts = [{"alpha": a * (1.0 - b)} for a in (0.01, 0.1, 0.3, 0.6)]
        lr[b] = 2.0 * (best(dict(fixed, beta=b), starts) - llf0)
    return llf0, lr


# data, the model's arguments, the fit's held values
NO_GARCH_CASES = [
    ("garchy", {}, {}),
    ("null", {}, {}),
    ("garchy", {"mean": "zero", "init": "diffuse"}, {"phi": 1.0}),
]


@pytest.mark.parametrize("data, model_kw, fixed", NO_GARCH_CASES)
def test_the_sup_lr_is_not_below_brute_force(series, data, model_kw, fixed):
    y = series[data]
    if model_kw.get("mean") == "zero":
        y = np.cumsum(y - y.mean()) * 0.2 + y  # a level that wanders, as phi = 1 has it
    fit = quiet_fit(y, {"fixed": fixed}, **model_kw)
    test = fit.test_no_garch(repetitions=9, seed=3)
    fine = [round(0.02 * i, 2) for i in range(49)] + [0.97]
    llf0, lr = brute_force_sup(y, model_kw, fixed, fine)
    start = dict(init=model_kw.get("init", "stationary"), a0=0.0, p0=1.0)
    # the null is the numpy likelihood's at its estimates, and as high as the brute force's
    assert test.null.llf == pytest.approx(nm.loglik(y, test.null.params.to_dict(), **start),
                                          rel=1e-10)
    assert test.null.llf >= llf0 - 1e-6
    for b, value in test.lr_by_beta.items():
        if b in lr:
            assert value >= lr[b] - 1e-4, b
    # the grid of 0.1 steps loses little against one of 0.02 steps
    assert test.statistic >= max(lr.values()) - max(0.05, 0.05 * max(lr.values()))


def fitted_sup_lr(y, model_kw, grid):
    """(llf_0, {beta: LR}) through the public fit alone: the null and each
    grid point fitted on its own from the start search, no warm start."""
    model = zantrel.GarchStateSpace(y, **model_kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        llf0 = model.fit(fixed={"alpha": 0.0, "beta": 0.0}, cov_type="none").llf
        lr = {b: max(0.0, 2.0 * (model.fit(fixed={"beta": b}, cov_type="none").llf - llf0))
              for b in grid}
    return llf0, lr


def _with_gaps(y):
    y = y.copy()
    y[[0, 7, 8, 150, 299]] = np.nan
    return y


# the data, made from the module's series; the model's arguments
REFITTED_CASES = [
    ("garchy", lambda s: s["garchy"], {}),
    ("null", lambda s: s["null"], {}),
    ("gaps", lambda s: _with_gaps(s["garchy"]), {}),
    ("zero mean", lambda s: s["garchy"] - 0.5, {"mean": "zero"}),
    # beta's maximum near alpha = 0 at one end of the grid and on the
    # full fit's ridge at the other: each needs its own warm start
    ("two ridges", lambda s: zantrel.simulate(250, phi=0.9, sigma_eta=0.5, sigma_eps=1.0,
                                              beta=0.8, alpha=0.1, seed=700), {}),
]


@pytest.mark.parametrize("make, model_kw", [c[1:] for c in REFITTED_CASES],
                         ids=[c[0] for c in REFITTED_CASES])
def test_the_batched_sup_lr_is_that_of_separate_fits(series, make, model_kw):
    # The data's and every draw's statistic against each grid point fitted
    # on its own through the public API; the draws made again from the null
    # fit as the test draws them (its seeded simulate, the data's gaps).
    y = make(series)
    fit = quiet_fit(y, **model_kw)
    test = fit.test_no_garch(repetitions=5, seed=4)
    llf0, lr = fitted_sup_lr(y, model_kw, test.grid)
    assert test.null.llf == pytest.approx(llf0, abs=1e-6)
    assert list(test.lr_by_beta) == list(lr)
    np.testing.assert_allclose(list(test.lr_by_beta.values()), list(lr.values()), atol=1e-6)
    assert test.statistic == pytest.approx(max(lr.values()), abs=1e-6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ys = test.null.simulate(y.size, repetitions=5, anchor="start",
                                seed=np.random.default_rng(4))
    ys = np.array(ys, dtype=float).reshape(y.size, -1)
    ys[np.isnan(y)] = np.nan
    want = [max(fitted_sup_lr(ys[:, i], model_kw, test.grid)[1].values()) for i in range(5)]
    assert test.n_used == 5
    np.testing.assert_allclose(test.bootstrap_statistics, want, atol=1e-6)


def test_the_test_of_no_garch_detects_a_strong_factor_and_not_a_flat_one(series):
    strong = quiet_fit(nm.simulate(800, dict(GARCHY, alpha=0.19), seed=21))
    flat = quiet_fit(series["null"])
    t_strong = strong.test_no_garch(repetitions=49, seed=5)
    t_flat = flat.test_no_garch(repetitions=49, seed=5)
    assert t_strong.pvalue == pytest.approx(1.0 / 50.0)
    assert t_flat.pvalue > 0.1
    # the bootstrap draws come from the null: their statistics are those of a flat factor
    assert np.median(t_flat.bootstrap_statistics) < stats.chi2.ppf(0.5, 2)
    assert np.median(t_strong.bootstrap_statistics) < stats.chi2.ppf(0.5, 2)


def test_the_test_of_no_garch_is_the_same_on_any_number_of_threads(res):
    one = res.test_no_garch(repetitions=19, seed=8, threads=1)
    four = res.test_no_garch(repetitions=19, seed=8, threads=4)
    assert one.statistic == four.statistic
    np.testing.assert_array_equal(one.bootstrap_statistics, four.bootstrap_statistics)
    assert one.pvalue == four.pvalue


def test_the_summary_shows_the_test_of_no_garch_once_run(garchy):
    fit = quiet_fit(garchy)
    assert "Test of no GARCH" not in str(fit.summary())
    test = fit.test_no_garch(repetitions=19, seed=2)
    text = " ".join(str(fit.summary()).split())
    assert f"sup-LR {test.statistic:.4g}" in text and f"bootstrap p {test.pvalue:.4g}" in text


@pytest.mark.parametrize("fit_kw, kw, why", [
    ({"fixed": {"alpha": 0.1}}, {}, r"holds \['alpha'\]"),
    ({"fixed": {"beta": 0.5}}, {}, r"holds \['beta'\].*lr_test\('alpha = 0'\)"),
    ({}, {"grid": [0.5, 1.0]}, r"beta must lie in \[0, 1\)"),
    ({}, {"grid": []}, r"holds no value"),
    ({}, {"repetitions": 0}, r"repetitions must be an integer >= 1"),
    ({}, {"repetitions": 2.5}, r"repetitions must be an integer >= 1"),
])
def test_the_test_of_no_garch_refuses_what_it_cannot_do(garchy, fit_kw, kw, why):
    fit = quiet_fit(garchy, fit_kw)
    with pytest.raises(ValueError, match=why):
        fit.test_no_garch(**kw)


# -- the study's section of docs/estimation.md ----------------------------------------

@pytest.fixture(scope="module")
def study():
    import importlib
    import pathlib
    import sys

    # The study runs as a script beside the modules it imports.
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "study"))
    try:
        return importlib.import_module("no_garch_study")
    finally:
        sys.path.pop(0)


@pytest.mark.parametrize("before, after", [
    ("# Report\n\n## 1. First\n\ntext\n", "# Report\n\n## 1. First\n\ntext\n\n{new}"),
    ("# Report\n\n## 1. First\n\ntext\n\n{old}", "# Report\n\n## 1. First\n\ntext\n\n{new}"),
    ("# Report\n\n{old}\n## 2. Later\n\nkept\n", "# Report\n\n{new}\n## 2. Later\n\nkept\n"),
])
def test_the_study_writes_its_section_and_keeps_the_rest(study, tmp_path, before, after):
    old = study.HEADING + "\n\nold figures\n"
    new = study.HEADING + "\n\nnew figures\n"
    doc = tmp_path / "estimation.md"
    doc.write_text(before.format(old=old))
    study.put_section(doc, study.HEADING, new)
    assert doc.read_text() == after.format(new=new)


@pytest.mark.parametrize("index, pvalues, short, want", [
    # one run: no sentence
    ([1, 0], [0.01, 0.5], [0, 0], None),
    # two runs of two, given out of order: the first rejects one of two, the second none
    ([3, 0, 2, 1], [0.5, 0.01, 0.5, 0.6], [3, 1, 0, 0],
     "replications 0 to 1 reject 0.500 (+2.9 standard errors from 5 %; 0.50% of their draws "
     "with a fit short of the convergence test); "
     "replications 2 to 3 reject 0.000 (-0.3 standard errors from 5 %; 1.50% of their draws "
     "with a fit short of the convergence test)"),
    # a run cut short: its block counts what it holds
    ([0, 1, 2], [0.04, 0.05, 0.2], [0, 0, 2],
     "replications 0 to 1 reject 1.000 (+6.2 standard errors from 5 %; 0.00% of their draws "
     "with a fit short of the convergence test); "
     "replications 2 to 2 reject 0.000 (-0.2 standard errors from 5 %; 2.00% of their draws "
     "with a fit short of the convergence test)"),
])
def test_the_study_gives_each_runs_rate(study, index, pvalues, short, want):
    data = {("size", 1000, 0.0): {"index": np.array(index), "pvalue": np.array(pvalues),
                                  "n_not_converged": np.array(short),
                                  "n_used": np.full(len(index), 100)},
            ("power", 1000, 0.1): {"index": np.arange(8), "pvalue": np.zeros(8)}}
    lines = study.by_run(data, block=2)
    assert lines == ([] if want is None else [f"At T = 1000, by the runs that made them: {want}."])
