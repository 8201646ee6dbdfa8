"""Estimation: the maximum, the parameter space, errors, results.

Numbers the results print are checked against an independent computation:
statsmodels where it computes the same number (alpha = beta = 0), the
filter itself for the known start, the exact score for convergence."""
import os
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zantrel
from zantrel import (BoundaryWarning, ConvergenceWarning, FewObservationsWarning,
                     GarchStateSpace, HessianWarning)
from zantrel.model import ALL_NAMES

# A model with normal noise and a constant mean: every parameter but nu.
NORMAL_NAMES = tuple(n for n in ALL_NAMES if n != "nu")

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
NO_GARCH = {"alpha": 0, "beta": 0}
Q95 = stats.norm.ppf(0.975)


def quiet(fn, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kw)


def caught(fn):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        result = fn()
    return result, w


@pytest.fixture(scope="module")
def garch_fit():
    y = zantrel.simulate(3000, **TRUE, seed=11)
    return GarchStateSpace(y, mean="zero").fit()


@pytest.fixture(scope="module")
def infl():
    import statsmodels.api as sm

    return sm.datasets.macrodata.load_pandas().data["infl"]


@pytest.fixture(scope="module")
def nile():
    import statsmodels.api as sm

    y = sm.datasets.nile.load_pandas().data["volume"].astype(float)
    y.index = pd.period_range("1871", periods=y.size, freq="A")
    return y


def sm_polished(model, cov_type=None, fixed=None, start=None):
    """statsmodels' fit, polished: its default stopping rule leaves ~1e-5
    relative in the parameters. fixed: its parameters held, by its names."""
    fixed = fixed or {}
    free = np.array([n not in fixed for n in model.param_names])
    with warnings.catch_warnings(), model.fix_params(fixed):
        warnings.simplefilter("ignore")
        first = model.fit(start, disp=False)
        best = model.fit(first.params[free], disp=False, method="bfgs", gtol=1e-10,
                         maxiter=2000)
        if cov_type is None:
            return best
        return model.smooth(best.params[free], cov_type=cov_type)


def summary_table(text):
    """{name: [numbers on its row]} from the parameter table of a summary."""
    rows, on = {}, False
    for line in text.splitlines():
        if line.startswith("---"):
            on = True
            continue
        if on and line.startswith("==="):
            break
        if on:
            name, *fields = line.split()
            rows[name] = [float(f) for f in fields] if "(fixed)" not in fields else None
    return rows


# -- the maximum and every printed number against statsmodels ---------------

@pytest.mark.parametrize("seed", [1, 2])
def test_no_garch_fit_reaches_statsmodels_maximum(seed):
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    y = zantrel.simulate(500, 0.8, 0.6, 1.0, 0.0, 0.0, seed=seed)
    ours = GarchStateSpace(y, mean="zero").fit(fixed=NO_GARCH)
    theirs = sm_polished(UnobservedComponents(y, "irregular", autoregressive=1))
    sm = dict(zip(theirs.model.param_names, theirs.params))
    assert ours.converged
    assert ours.llf == pytest.approx(theirs.llf, abs=1e-8)
    mapped = [ours.params["sigma_eps"] ** 2, ours.params["sigma_eta"] ** 2, ours.params["phi"]]
    np.testing.assert_allclose(mapped, [sm["sigma2.irregular"], sm["sigma2.ar"], sm["ar.L1"]],
                               rtol=1e-5)
    assert ours.params["alpha"] == 0.0 and ours.params["beta"] == 0.0


def _statsmodels_view(theirs, ours, cov):
    """statsmodels' numbers mapped onto ours: its parameters are the
    variances sigma^2, ours the standard deviations, so by the delta method
    se(sigma) = se(sigma^2) / (2 sigma) and z(sigma) = 2 z(sigma^2). Its
    Wald intervals run past the bounds of the space; ours stop there
    (|phi| <= 1 under the stationary start, sigma >= 0)."""
    bse = theirs.bse if cov == theirs.cov_type else None
    sm = dict(zip(theirs.model.param_names, theirs.params))
    se = dict(zip(theirs.model.param_names, bse))
    out = {}
    for name, key in (("phi", "ar.L1"), ("sigma_eta", "sigma2.ar"),
                      ("sigma_eps", "sigma2.irregular")):
        if key not in sm or np.isnan(se[key]):
            continue
        if name == "phi":
            coef, s = sm[key], se[key]
        else:
            coef, s = np.sqrt(sm[key]), se[key] / (2 * np.sqrt(sm[key]))
        z = coef / s
        p = 2 * stats.norm.sf(abs(z))
        lo, hi = coef - Q95 * s, coef + Q95 * s
        lo, hi = (max(lo, -1.0), min(hi, 1.0)) if name == "phi" else (max(lo, 0.0), hi)
        out[name] = [coef, s, z, p, lo, hi]
    return out


@pytest.mark.parametrize("cov_type, sm_cov", [("robust", "robust_approx"),
                                              ("classic", "approx")])
@pytest.mark.parametrize("fixed_eta", [False, True])
def test_every_printed_number_is_statsmodels(infl, cov_type, sm_cov, fixed_eta):
    """Inflation, alpha = beta = 0, mean zero: the same model as
    statsmodels' AR(1) plus noise. With sigma_eta fixed, the free
    parameters leave a gap (phi, sigma_eps), which the robust meat's columns
    must follow; the information criteria count the free parameters only."""
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    uc = UnobservedComponents(infl.to_numpy(), "irregular", autoregressive=1)
    fixed = dict(NO_GARCH)
    if fixed_eta:
        fixed["sigma_eta"] = 0.9
    theirs = sm_polished(uc, sm_cov, {"sigma2.ar": 0.81} if fixed_eta else None)
    ours = GarchStateSpace(infl, mean="zero").fit(fixed=fixed, cov_type=cov_type)
    assert ours.converged
    for name in ("aic", "aicc", "bic", "hqic"):
        assert getattr(ours, name) == pytest.approx(getattr(theirs, name), abs=1e-7), name
    expected = _statsmodels_view(theirs, ours, sm_cov)
    assert sorted(expected) == (["phi", "sigma_eps"] if fixed_eta else
                                ["phi", "sigma_eps", "sigma_eta"])
    for name, want in expected.items():
        got = [ours.params[name], ours.bse[name], ours.tvalues[name], ours.pvalues[name],
               *ours.conf_int().loc[name]]
        np.testing.assert_allclose(got, want, rtol=2e-4, atol=1e-6, err_msg=name)
    printed = summary_table(str(ours.summary()))
    header = str(ours.summary()).splitlines()
    assert "[0.025" in str(ours.summary()) and "0.975]" in str(ours.summary())
    for name, want in expected.items():
        np.testing.assert_allclose(printed[name], want, rtol=2e-3, atol=1.5e-3, err_msg=name)
    assert printed["alpha"] is None and printed["beta"] is None
    assert (printed["sigma_eta"] is None) == fixed_eta
    for label, value in (("AIC", theirs.aic), ("BIC", theirs.bic), ("HQIC", theirs.hqic)):
        line = next(s for s in header if f" {label}:" in s or s.startswith(f"{label}:"))
        assert float(line.split(f"{label}:")[1].split()[0]) == pytest.approx(value, abs=1e-3)


def test_conf_int_level_and_p_values_are_two_sided(garch_fit):
    r = garch_fit
    for level in (0.05, 0.1, 0.01):
        ci = r.conf_int(level)
        q = stats.norm.ppf(1 - level / 2)
        np.testing.assert_allclose(ci[0], r.params - q * r.bse)
        np.testing.assert_allclose(ci[1], r.params + q * r.bse)
    z = r.params / r.bse
    np.testing.assert_allclose(r.pvalues, 2 * stats.norm.sf(np.abs(z)))
    text = str(r.summary(alpha=0.1))
    assert "[0.05" in text and "0.95]" in text
    np.testing.assert_allclose([summary_table(text)["phi"][4]], [r.conf_int(0.1)[0]["phi"]],
                               atol=1e-4)


# -- the diffuse start, missing values, the mean -----------------------------

def test_nile_diffuse_is_statsmodels_exact_diffuse(nile):
    """statsmodels' exact diffuse log-likelihood less its diffuse period's
    term (-1/2 log 2pi), at the classic variances and at the maximum."""
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    m = GarchStateSpace(nile, mean="zero", init="diffuse")
    uc = UnobservedComponents(nile.to_numpy(), "llevel", use_exact_diffuse=True)
    classic = [15099.0, 1469.1]
    first = uc.loglikeobs(classic)[0]
    assert first == pytest.approx(-0.5 * np.log(2 * np.pi))
    ours = m.loglike([1.0, np.sqrt(1469.1), np.sqrt(15099.0), 0.0, 0.0])
    assert ours == pytest.approx(uc.loglike(classic) - first, abs=1e-8)
    r = m.fit(fixed={"phi": 1, **NO_GARCH})
    theirs = sm_polished(uc)
    assert r.converged and r.nobs == 100 and r.nobs_diffuse == 1
    assert r.llf == pytest.approx(theirs.llf - first, abs=1e-8)
    np.testing.assert_allclose([r.params["sigma_eps"] ** 2, r.params["sigma_eta"] ** 2],
                               theirs.params, rtol=1e-6)
    assert r.df_model == theirs.df_model == 3  # the diffuse state counts, as statsmodels'
    assert np.isnan(r.standardized_innovations.iloc[0])
    assert r.standardized_innovations.index.equals(nile.index)


def test_gapped_series_is_statsmodels_with_missing_values(nile):
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    y = nile.copy()
    gaps = [0, 1, 10, 11, 12, 40, 70, 99]
    y.iloc[gaps] = np.nan
    uc = UnobservedComponents(y.to_numpy(), "llevel", use_exact_diffuse=True)
    theirs = sm_polished(uc)
    first = uc.loglikeobs(theirs.params)[2]  # the first observed period is the diffuse one
    m = GarchStateSpace(y, mean="zero", init="diffuse")
    assert m.nobs == 100 - len(gaps) and m.nobs_missing == len(gaps)
    at = [1.0, np.sqrt(theirs.params[1]), np.sqrt(theirs.params[0]), 0.0, 0.0]
    assert m.loglike(at) == pytest.approx(theirs.llf - first, abs=1e-8)
    r = m.fit(fixed={"phi": 1, **NO_GARCH})
    assert r.converged and r.nobs == 92
    assert r.llf == pytest.approx(theirs.llf - first, abs=1e-8)
    np.testing.assert_allclose([r.params["sigma_eps"] ** 2, r.params["sigma_eta"] ** 2],
                               theirs.params, rtol=1e-6)
    z = r.standardized_innovations
    assert z.isna().to_numpy().nonzero()[0].tolist() == [0, 1, 2, 10, 11, 12, 40, 70, 99]
    assert (r.llf_obs.iloc[gaps] == 0).all()
    # Missing periods: no update, the prediction carried with its variance grown.
    a, P = r.predicted_state.to_numpy(), r.predicted_state_var.to_numpy()
    assert a[11] == a[12] == a[13] and P[13] > P[12] > P[11]


@pytest.mark.parametrize("stationary_phi", [0.95, 0.5])
def test_gapped_ar1_is_statsmodels(stationary_phi):
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    y = zantrel.simulate(400, stationary_phi, 0.6, 1.0, 0.0, 0.0, seed=4)
    y[np.random.default_rng(4).choice(400, 40, replace=False)] = np.nan  # 10 % missing
    uc = UnobservedComponents(y, "irregular", autoregressive=1)
    # statsmodels' own starting values need a series without gaps.
    theirs = sm_polished(uc, start=[1.0, 0.36, 0.5])
    r = GarchStateSpace(y, mean="zero").fit(fixed=NO_GARCH)
    assert r.converged and r.nobs == 360
    assert r.llf == pytest.approx(theirs.llf, abs=1e-8)
    sm = dict(zip(uc.param_names, theirs.params))
    np.testing.assert_allclose([r.params["phi"], r.params["sigma_eta"] ** 2,
                                r.params["sigma_eps"] ** 2],
                               [sm["ar.L1"], sm["sigma2.ar"], sm["sigma2.irregular"]], rtol=1e-5)


def test_co2_with_its_gaps_fits():
    import statsmodels.api as sm
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    co2 = sm.datasets.co2.load_pandas().data["co2"]
    assert co2.isna().sum() == 59
    full = quiet(GarchStateSpace(co2, init="diffuse").fit)
    assert full.converged and np.isfinite(full.llf) and full.nobs == co2.size - 59
    assert np.isfinite(full.bse[["phi", "sigma_eta", "beta", "alpha"]]).all()
    assert full.standardized_innovations.index.equals(co2.index)
    level = quiet(GarchStateSpace(co2, mean="zero", init="diffuse").fit, fixed={"phi": 1,
                                                                                **NO_GARCH})
    uc = UnobservedComponents(co2.to_numpy(), "llevel", use_exact_diffuse=True)
    at = [level.params["sigma_eps"] ** 2, level.params["sigma_eta"] ** 2]
    assert level.llf == pytest.approx(uc.loglike(at) - uc.loglikeobs(at)[0], abs=1e-8)


def test_the_mean_is_estimated_where_statsmodels_would_profile_it(infl):
    """With mu at its estimate, statsmodels' maximum for y - mu is ours."""
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    r = GarchStateSpace(infl).fit(fixed=NO_GARCH)
    assert r.converged and r.param_names == NORMAL_NAMES
    mu = r.params["mu"]
    theirs = sm_polished(UnobservedComponents(infl.to_numpy() - mu, "irregular",
                                              autoregressive=1))
    assert r.llf == pytest.approx(theirs.llf, abs=1e-7)
    assert r.params["phi"] == pytest.approx(theirs.params[2], rel=1e-5)
    zero = GarchStateSpace(infl, mean="zero").fit(fixed=NO_GARCH)
    assert r.llf > zero.llf + 1 and "mu" not in zero.params.index


@pytest.mark.parametrize("init, kw", [("stationary", {}), ("known", dict(a0=0.2, p0=1.5)),
                                      ("diffuse", {})])
@pytest.mark.parametrize("gaps", [False, True])
@pytest.mark.parametrize("mean", ["constant", "zero"])
def test_model_score_is_the_derivative_of_its_loglike(init, kw, gaps, mean, example):
    """The score in the model's parameters (the mean among them when it is
    estimated, the chain rule through the stationary start, missing periods)
    against central differences; the per-period scores sum to it."""
    y, x = example
    p = np.array([0.9, 0.4, 0.9, 0.5, 0.25])
    if mean == "constant":
        y = y + 2.0
        p = np.append(p, 1.5)
    if gaps:
        y = y.copy()
        y[[0, 5, 6, 100]] = np.nan
    m = GarchStateSpace(y, x, mean=mean, init=init, **kw)
    numeric = []
    for k in range(p.size):
        h = 1e-6
        up, down = p.copy(), p.copy()
        up[k] += h
        down[k] -= h
        numeric.append((m.loglike(up) - m.loglike(down)) / (2 * h))
    np.testing.assert_allclose(m.score(p), numeric, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(m.score_obs(p).sum(axis=0), m.score(p), rtol=1e-10, atol=1e-9)


def test_known_start_is_the_filter_run_with_that_start(example):
    """a0 and p0 reach the filter in that order: with mean zero and no gaps
    the model's rows are the shipped filter's to the bit."""
    y, x = example
    r = GarchStateSpace(y, x, mean="zero", init="known", a0=0.7, p0=2.5).fit()
    p = r.params
    rows = zantrel.filter(y, x, **p, a0=0.7, p0=2.5)
    np.testing.assert_array_equal(r.rows, rows)
    assert r.llf == pytest.approx(zantrel.loglik(y, x, **p, a0=0.7, p0=2.5), rel=1e-13)
    assert "known (a0=0.7, p0=2.5)" in str(r.summary())


# -- convergence and honest warnings ------------------------------------------

def _free_score(r):
    """Largest |d llf / d u| / n over the free parameters, with u the
    natural unconstrained coordinate of each (log sigma, atanh phi, log of
    beta and alpha, mu in units of the series' spread)."""
    m, p = r.model, r.params
    g = m.score(p.to_numpy())
    spread = float(np.nanstd(m.y))
    d = {"phi": 1 - p["phi"] ** 2, "sigma_eta": p["sigma_eta"], "sigma_eps": p["sigma_eps"],
         "beta": p["beta"], "alpha": p["alpha"], "mu": spread}
    return max(abs(g[i] * d[n]) for i, n in enumerate(m.param_names) if n in r.free) / r.nobs


def test_converged_only_where_the_score_vanishes():
    y = zantrel.simulate(1000, **TRUE, seed=5)
    m = GarchStateSpace(y)
    seen = set()
    for maxiter in range(1, 40, 2):
        r, w = caught(lambda: m.fit(maxiter=maxiter))
        warned = any(issubclass(x.category, ConvergenceWarning) for x in w)
        assert warned == (not r.converged)
        assert bool(re.search(r"Converged: +yes ", str(r.summary()))) == r.converged
        if r.converged:
            assert _free_score(r) < 1e-5
        else:
            assert "ConvergenceWarning" in str(r.summary())
        seen.add(r.converged)
    assert seen == {True, False}


def test_non_convergence_raises_statsmodels_warning():
    from statsmodels.tools.sm_exceptions import ConvergenceWarning as Theirs

    y = zantrel.simulate(1000, **TRUE, seed=5)
    with pytest.warns(Theirs, match="did not converge"):
        r = GarchStateSpace(y).fit(maxiter=3)
    assert not r.converged and re.search(r"Converged: +NO ", str(r.summary()))


def test_degenerate_nile_start_warns_and_the_diffuse_start_mends_it(nile):
    """The vague known start's first innovation drives h; the diffuse start
    does not let it."""
    vague, w = caught(lambda: GarchStateSpace(nile, mean="zero", init="known", a0=0,
                                              p0=1e7).fit(fixed={"phi": 1}))
    assert vague.params["sigma_eps"] < 1e-2
    assert any(issubclass(x.category, BoundaryWarning) and "sigma_eps" in str(x.message)
               for x in w)
    assert "BoundaryWarning: sigma_eps" in str(vague.summary())
    diffuse, w = caught(lambda: GarchStateSpace(nile, mean="zero", init="diffuse")
                        .fit(fixed={"phi": 1}))
    # The start search finds a second maximum 0.04 below the best, and says so.
    assert diffuse.converged and all(issubclass(x.category, zantrel.LocalMaximaWarning) for x in w)
    assert 100 < diffuse.params["sigma_eps"] < 150
    assert diffuse.variance_factor.max() < 10


def test_a_constant_series_is_not_a_converged_fit():
    # no spread to estimate the standard deviations from: refused in one line
    with pytest.raises(ValueError, match=r"^y is constant \(every observed value is 1\): "
                                         r"there is no spread[^\n]*$"):
        GarchStateSpace(np.ones(100)).fit()


def test_few_observations_refused_below_the_minimum_and_warned_above():
    y = zantrel.simulate(40, **TRUE, seed=2)
    for T in (1, 2, 3, 5, 11):
        with pytest.raises(ValueError, match=f"{T} observed period.* too few for 6 free "
                           "parameters: the fit needs at least 12"):
            GarchStateSpace(y[:T]).fit()
    _, w = caught(lambda: GarchStateSpace(y).fit())
    assert any(issubclass(x.category, FewObservationsWarning) for x in w)
    # At the minimum exactly: 12 terms for 6 free parameters; the diffuse
    # period has no term.
    assert quiet(GarchStateSpace(y[:12]).fit, maxiter=0).nobs == 12
    assert quiet(GarchStateSpace(y[:13], init="diffuse").fit, maxiter=0).nobs == 13
    with pytest.raises(ValueError, match="11 observed periods.* at least 12"):
        GarchStateSpace(y[:12], init="diffuse").fit()


@pytest.mark.parametrize("phi, refused", [(0.0, False), (0.5, True)])
def test_the_minimum_counts_the_terms_the_diffuse_rule_gives(phi, refused):
    """With init='diffuse' and phi held at 0 a leading gap ends the diffuse
    stage, so each of 10 observed periods has a term: enough for 5 free
    parameters. Held at 0.5 the first observed period has none."""
    y = zantrel.simulate(11, **TRUE, seed=2)
    y[0] = np.nan
    model = GarchStateSpace(y, init="diffuse")
    if refused:
        with pytest.raises(ValueError, match="9 observed periods.* too few for 5 free"):
            model.fit(fixed={"phi": phi})
    else:
        res = quiet(model.fit, fixed={"phi": phi}, maxiter=0)
        assert (res.nobs, res.nobs_diffuse) == (10, 0)
    # Fixing parameters lowers the minimum.
    r = quiet(GarchStateSpace(y[:5], mean="zero").fit, fixed={**NO_GARCH, "phi": 0.5})
    assert r.k_params == 2


def test_one_period_gives_a_result_without_tests():
    all_fixed = dict(phi=0.5, sigma_eta=1.0, sigma_eps=1.0, beta=0.0, alpha=0.0, mu=0.0)
    r = GarchStateSpace([1.0]).fit(fixed=all_fixed)
    d = r.diagnostics()
    assert d["ljung_box"] is None and d["jarque_bera"] is None and d["nobs"] == 1
    assert "Diagnostics: none" in str(r.summary())
    assert r.llf == pytest.approx(stats.norm.logpdf(1.0, scale=np.sqrt(1 + 1 / 0.75)))


def test_hessian_that_is_not_negative_definite_warns():
    y = zantrel.simulate(1000, **TRUE, seed=5)
    r, w = caught(lambda: GarchStateSpace(y).fit(maxiter=3, search=False))
    H = r.model.hessian(r.params.to_numpy())
    assert np.linalg.eigvalsh(-H).min() <= 0
    assert any(issubclass(x.category, HessianWarning) for x in w)
    good, w = caught(lambda: GarchStateSpace(y).fit())
    assert not any(issubclass(x.category, HessianWarning) for x in w)
    assert np.linalg.eigvalsh(-good.model.hessian(good.params.to_numpy())).min() > 0


# -- the parameter space --------------------------------------------------------

def test_full_fit_is_near_the_truth(garch_fit):
    r = garch_fit
    assert r.converged and r.k_params == 5
    for name, value in TRUE.items():
        assert abs(r.params[name] - value) < 4 * r.bse[name], name


@pytest.mark.parametrize("fixed", [{"beta": 0.9}, {"alpha": 0.9}, {"alpha": 0.4},
                                   {"beta": 0.8, "sigma_eps": 1.0}])
def test_valid_fixed_values_are_held(garch_fit, fixed):
    y = garch_fit.model.y
    r = quiet(GarchStateSpace(y, mean="zero").fit, fixed=fixed)
    for name, value in fixed.items():
        assert r.params[name] == value and np.isnan(r.bse[name])
        assert np.isnan(r.cov_params()[name]).all()
    assert r.params["alpha"] + r.params["beta"] < 1
    assert r.free == [n for n in r.param_names if n not in fixed]
    assert r.k_params == 5 - len(fixed) and r.df_model == r.k_params
    assert "(fixed)" in str(r.summary())


@pytest.mark.parametrize("fixed", [{"alpha": 0.7}, {"beta": 0.9}, {"alpha": 0.3, "beta": 0.6}])
def test_the_default_start_lies_in_the_room_fixed_parameters_leave(fixed):
    """maxiter=0 returns the start: the free one of beta and alpha starts
    well inside what the fixed one leaves, not at the edge alpha + beta = 1."""
    y = zantrel.simulate(500, **TRUE, seed=3)
    start = quiet(GarchStateSpace(y).fit, fixed=fixed, maxiter=0).params
    assert start["alpha"] + start["beta"] < 1 - 1e-3
    for name in ("alpha", "beta"):
        assert start[name] > 1e-3 or name in fixed


def test_fixed_alpha_counts_in_the_budget():
    """The series wants beta near 0.85; alpha fixed at 0.4 leaves it 0.6."""
    y = zantrel.simulate(2000, 0.9, 0.5, 1.0, 0.85, 0.1, seed=8)
    r = quiet(GarchStateSpace(y).fit, fixed={"alpha": 0.4})
    assert r.params["beta"] < 0.6 and np.isfinite(r.llf)


def test_start_given_as_dict_series_or_vector_reaches_one_maximum(garch_fit):
    y = garch_fit.model.y
    m = GarchStateSpace(y, mean="zero")
    start = [0.8, 0.4, 1.1, 0.6, 0.15]
    fits = [m.fit(start_params=start), m.fit(start_params=np.array(start)),
            m.fit(start_params=pd.Series(start, index=m.param_names)),
            m.fit(start=dict(zip(m.param_names, start))), m.fit(method="bfgs", disp=False)]
    for r in fits:
        assert r.converged
        np.testing.assert_allclose(r.params, garch_fit.params, rtol=1e-5)
    # A vector's entries for fixed parameters are left to the fixed values.
    r = m.fit(start_params=start, fixed={"beta": 0.8})
    assert r.params["beta"] == 0.8


@pytest.mark.parametrize("disp, prints", [(True, True), ("final", True), (1, True),
                                           (False, False), ("off", False), (0, False)])
def test_disp_prints_progress_as_statsmodels_and_arch_ask(capsys, disp, prints):
    y = zantrel.simulate(300, **TRUE, seed=1)
    GarchStateSpace(y).fit(disp=disp)
    out = capsys.readouterr().out
    assert ("iteration    1: log-likelihood" in out
            and "converged: max |projected gradient|" in out) == prints
    assert out == "" or prints


def test_robust_and_classic_errors_agree_under_the_true_model(garch_fit):
    """Under the true model the sandwich and the inverse Hessian estimate
    the same matrix; the outer product of scores too."""
    m = garch_fit.model
    classic = m.fit(cov_type="classic")
    opg = m.fit(cov_type="opg")
    for name in TRUE:
        assert garch_fit.bse[name] == pytest.approx(classic.bse[name], rel=0.3)
        assert opg.bse[name] == pytest.approx(classic.bse[name], rel=0.3)
    pd.testing.assert_series_equal(classic.params, garch_fit.params)
    S = m.score_obs(garch_fit.params.to_numpy())
    H = m.hessian(garch_fit.params.to_numpy())
    Hinv = np.linalg.inv(-H)
    np.testing.assert_allclose(garch_fit.cov_params(), Hinv @ S.T @ S @ Hinv, rtol=1e-6)
    np.testing.assert_allclose(classic.cov_params(), Hinv, rtol=1e-6)
    assert np.isnan(m.fit(cov_type="none").bse).all()


def test_scale_equivariance(example):
    """The data in other units: the same fit, the sigmas and mu rescaled,
    the log-likelihood shifted by n log c, the z values unchanged."""
    y, x = example
    y = y + 1.0
    base = GarchStateSpace(y, x).fit()
    unit = np.array([1, 1, 1, 1, 1, 1.0])
    for c in (1e-20, 1e-100, 1e-150, 1e20):
        r = GarchStateSpace(y * c, x).fit()
        unit[[1, 2, 5]] = c
        assert r.converged
        np.testing.assert_allclose(r.params / unit, base.params, rtol=1e-6)
        np.testing.assert_allclose(r.bse / unit, base.bse, rtol=1e-5)
        np.testing.assert_allclose(r.tvalues, base.tvalues, rtol=1e-5)
        assert r.llf == pytest.approx(base.llf - y.size * np.log(c), rel=1e-10)


@pytest.mark.parametrize("c", [2.0**-30, 1e-3, 1e5])
def test_known_start_scales_as_a_variance(example, c):
    """init='known': a0 in the data's units and p0 in their square. The
    same series in other units, with the start given in those units, is the
    same fit."""
    y, x = example
    base = quiet(GarchStateSpace(y, x, init="known", a0=0.5, p0=4.0).fit)
    r = quiet(GarchStateSpace(y * c, x, init="known", a0=0.5 * c, p0=4.0 * c * c).fit)
    unit = np.array([1, c, c, 1, 1, c])
    np.testing.assert_allclose(r.params / unit, base.params, rtol=1e-6)
    assert r.llf == pytest.approx(base.llf - y.size * np.log(c), rel=1e-10)


# -- diagnostics --------------------------------------------------------------

def test_diagnostics_are_statsmodels_tests_of_the_innovations(garch_fit):
    from statsmodels.stats.diagnostic import acorr_ljungbox
    from statsmodels.stats.stattools import jarque_bera

    r = garch_fit
    z = r.standardized_innovations
    p = r.params
    rows = zantrel.filter(r.model.y, None, **p, a0=0.0,
                          p0=p["sigma_eta"] ** 2 / (1 - p["phi"] ** 2))
    np.testing.assert_array_equal(r.rows, rows)
    np.testing.assert_array_equal(z, rows[0] * np.sqrt(rows[2]))
    d = r.diagnostics(lags=10)
    for key, series in (("ljung_box", z), ("ljung_box_squared", z * z)):
        lb = acorr_ljungbox(series, lags=[10], return_df=True)
        assert d[key]["statistic"] == pytest.approx(lb["lb_stat"].iloc[0], rel=1e-9)
        assert d[key]["pvalue"] == pytest.approx(lb["lb_pvalue"].iloc[0], rel=1e-9)
    jb = jarque_bera(z)
    assert [d["jarque_bera"][k] for k in ("statistic", "pvalue", "skew", "kurtosis")] == \
        pytest.approx(list(jb), rel=1e-9)
    text = str(r.summary())
    assert f"Ljung-Box (L10) (Q):{d['ljung_box']['statistic']:>20.2f}" in text
    assert f"Ljung-Box squares (L10):{d['ljung_box_squared']['statistic']:>16.2f}" in text
    # The simulated innovations are white and normal: no test should reject hard.
    assert min(d[k]["pvalue"] for k in ("ljung_box", "ljung_box_squared", "jarque_bera")) > 0.001


def test_diagnostics_over_the_observed_periods_only():
    from statsmodels.stats.diagnostic import acorr_ljungbox

    y = zantrel.simulate(400, **TRUE, seed=9)
    y[::7] = np.nan
    r = GarchStateSpace(y).fit()
    z = r.standardized_innovations
    kept = z[np.isfinite(z)]
    assert kept.size == r.nobs
    d = r.diagnostics()
    assert d["nobs"] == r.nobs and d["lags"] == 10
    lb = acorr_ljungbox(kept * kept, lags=[10], return_df=True)
    assert d["ljung_box_squared"]["statistic"] == pytest.approx(lb["lb_stat"].iloc[0])


def test_summary_columns_never_run_together():
    """A mean of 10^6 known to a few thousandths: z ~ 10^6 and more."""
    y = 1e6 + zantrel.simulate(5000, 0.5, 0.01, 0.01, 0.0, 0.0, seed=3)
    r = GarchStateSpace(y).fit(fixed=NO_GARCH)
    assert r.tvalues["mu"] > 1e6
    table = summary_table(str(r.summary()))
    for name in ("phi", "sigma_eta", "sigma_eps", "mu"):
        row = table[name]
        want = [r.params[name], r.bse[name], r.tvalues[name], r.pvalues[name],
                *r.conf_int().loc[name]]
        np.testing.assert_allclose(row, want, rtol=2e-3, atol=1e-3)
    widths = {len(line) for line in str(r.summary()).splitlines()[:25] if line.strip()}
    assert max(widths) <= 78


# -- pandas in and out, numpy in and out ---------------------------------------

def test_pandas_in_pandas_out(infl):
    y = infl.copy()
    y.index = pd.period_range("1959Q1", periods=y.size, freq="Q")
    y.name = "inflation"
    r = GarchStateSpace(y).fit()
    for attr in ("standardized_innovations", "resid", "fittedvalues", "predicted_state",
                 "predicted_state_var", "variance_factor", "conditional_volatility",
                 "llf_obs"):
        s = getattr(r, attr)
        assert isinstance(s, pd.Series) and s.index.equals(y.index), attr
    assert r.llf_obs.sum() == pytest.approx(r.llf)
    np.testing.assert_allclose(r.fittedvalues + r.resid, y)
    for attr in ("params", "bse", "tvalues", "pvalues"):
        s = getattr(r, attr)
        assert isinstance(s, pd.Series) and list(s.index) == list(NORMAL_NAMES), attr
    assert isinstance(r.conf_int(), pd.DataFrame) and list(r.conf_int().columns) == [0, 1]
    cov = r.cov_params()
    assert isinstance(cov, pd.DataFrame) and list(cov.index) == list(cov.columns) == \
        list(NORMAL_NAMES)
    assert re.search(r"Dep. Variable: +inflation ", str(r.summary()))
    assert "inflation" in repr(r) and "llf=" in repr(r) and "GarchStateSpace" in repr(r.model)
    frame = GarchStateSpace(y.to_frame()).fit()
    assert frame.llf == r.llf and frame.model.endog_name == "inflation"


def test_numpy_in_numpy_out(example):
    y, _ = example
    r = GarchStateSpace(y).fit()
    assert isinstance(r.standardized_innovations, np.ndarray)
    assert isinstance(r.conditional_volatility, np.ndarray)
    assert r.model.endog_name == "y"


def test_x_is_aligned_by_index(infl):
    import statsmodels.api as sm

    unemp = sm.datasets.macrodata.load_pandas().data["unemp"]
    x = unemp / unemp.mean()
    aligned = GarchStateSpace(infl, x).fit()
    shuffled = x.sample(frac=1.0, random_state=1)
    assert GarchStateSpace(infl, shuffled).fit().llf == aligned.llf
    assert GarchStateSpace(infl, x.to_numpy()).fit().llf == aligned.llf  # by position
    shifted = x.copy()
    shifted.index = shifted.index + 1
    with pytest.raises(ValueError, match="x's index differs from y's"):
        GarchStateSpace(infl, shifted)
    assert re.search(r"Variance mult. x: +unemp ", str(aligned.summary()))


def test_the_model_keeps_its_own_copy_of_the_data():
    y = zantrel.simulate(200, **TRUE, seed=1)
    x = np.ones(200)
    m = GarchStateSpace(y, x)
    before = m.loglike([0.9, 0.5, 1.0, 0.8, 0.1, 0.0])
    y[:] = np.inf
    x[:] = -1.0
    assert m.loglike([0.9, 0.5, 1.0, 0.8, 0.1, 0.0]) == before
    with pytest.raises(ValueError):
        m.y[0] = 1.0


Y = np.linspace(-1, 1, 20)


@pytest.mark.parametrize("make, message", [
    (lambda: GarchStateSpace(Y, np.ones(19)), "x has 19 values but y has 20"),
    (lambda: GarchStateSpace(Y, np.ones(21)), "x has 21 values but y has 20"),
    (lambda: GarchStateSpace([]), "y is empty"),
    (lambda: GarchStateSpace(5), "y must be a series .* got the scalar 5"),
    (lambda: GarchStateSpace(Y + 1j), r"y holds complex numbers"),
    (lambda: GarchStateSpace(Y > 0), r"y holds booleans"),
    (lambda: GarchStateSpace(pd.date_range("2000", periods=20)), r"y holds dates"),
    (lambda: GarchStateSpace([1.0, None, 2.0]), r"y holds None at index 1; a missing period "
                                                "is NaN"),
    (lambda: GarchStateSpace(["1", "2.5"]), r"y holds text"),
    (lambda: GarchStateSpace(np.array([1.0, "2.5"], dtype=object)), r"y holds '2.5' at index 1"),
    (lambda: GarchStateSpace(np.array([1.0, 10**400], dtype=object)),
     "y holds a number too large for a double"),
    (lambda: GarchStateSpace(np.zeros((3, 2))), "y must be one-dimensional"),
    (lambda: GarchStateSpace(pd.DataFrame({"a": Y, "b": Y})), "DataFrame with 2 columns"),
    (lambda: GarchStateSpace(np.full(5, np.nan)), "no observed value"),
    (lambda: GarchStateSpace(np.r_[Y, np.inf]), r"y holds a non-finite value \(inf\) at index "
                                                "20"),
    (lambda: GarchStateSpace(Y, np.r_[np.ones(19), np.nan]), "x holds a non-finite value"),
    (lambda: GarchStateSpace(Y, -np.ones(20)), "x must be >= 0"),
    (lambda: GarchStateSpace(np.broadcast_to(1.0, 2**31)), "at most 2147483647 periods"),
    (lambda: GarchStateSpace(Y, init="approximate"), "init must be"),
    (lambda: GarchStateSpace(Y, mean="ar"), "mean must be"),
    (lambda: GarchStateSpace(Y, init="known", a0=0.0), "needs both a0 and p0"),
    (lambda: GarchStateSpace(Y, init="known", a0=0.0, p0=-1.0), "p0 must be"),
    (lambda: GarchStateSpace(Y, init="diffuse", a0=0.0), "only with init='known'"),
    (lambda: GarchStateSpace(Y).fit(start={"phi": 1.2}),
     r"start_params: phi must satisfy \|phi\| < 1"),
    (lambda: GarchStateSpace(Y).fit(start={"sigma_eta": 0}), "start_params: sigma_eta must be"),
    (lambda: GarchStateSpace(Y).fit(start={"alpha": 0.5, "beta": 0.6}),
     r"start_params: alpha \+ beta must be < 1, got 1.1"),
    (lambda: GarchStateSpace(Y).fit(start={"alpha": 0.5}, fixed={"beta": 0.6}),
     r"start_params: alpha \+ beta must be < 1, got 1.1 \(start alpha = 0.5, fixed beta"),
    (lambda: GarchStateSpace(Y).fit(start={"alpha": "0"}), "must be a real number, got '0'"),
    (lambda: GarchStateSpace(Y).fit(start=[0.5, 1, 1]), "as a vector must hold 6 values"),
    (lambda: GarchStateSpace(Y).fit(fixed={"alpha": 0.5, "beta": 0.5}),
     r"fixed: beta = 0.5 \+ alpha = 0.5 is outside the parameter space"),
    (lambda: GarchStateSpace(Y).fit(fixed={"alpha": 1.5}), "fixed: alpha must be < 1"),
    (lambda: GarchStateSpace(Y).fit(fixed={"gamma": 0}), "fixed names unknown parameters"),
    (lambda: GarchStateSpace(Y, mean="zero").fit(fixed={"mu": 0}), "mean='zero' has no mu"),
    (lambda: GarchStateSpace(Y).fit(fixed={"beta": -0.1}), "fixed: beta must be >= 0"),
    (lambda: GarchStateSpace(Y).fit(fixed={"beta": True}), "must be a real number"),
    (lambda: GarchStateSpace(Y).fit(start={"phi": 0.5}, fixed={"phi": 0.5}), "both name"),
    (lambda: GarchStateSpace(Y).fit(start={"phi": 0.5}, start_params={"phi": 0.5}), "not both"),
    (lambda: GarchStateSpace(Y).fit(cov_type="hac"), "cov_type must be"),
    (lambda: GarchStateSpace(Y).fit(method="cg"), "method must be"),
    (lambda: GarchStateSpace(Y).fit(maxiter=-1), "maxiter must be"),
    (lambda: GarchStateSpace(Y).fit(gradient="fd"), "gradient must be"),
    (lambda: GarchStateSpace(Y, init="diffuse").fit(fixed={"phi": 1}), "mu is not identified"),
])
def test_bad_input_is_a_clear_value_error(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize("y, x, message", [
    (np.zeros(5), np.ones(6), "x has 6 values but y has 5"),
    (np.zeros(5), np.ones(4), "x has 4 values but y has 5"),
])
def test_the_core_refuses_x_of_another_length(y, x, message):
    for call in (lambda: zantrel.filter(y, x, **TRUE, a0=0.0, p0=1.0),
                 lambda: zantrel.loglik(y, x, **TRUE, a0=0.0, p0=1.0),
                 lambda: zantrel._core.model_loglik(y, x, [0.9, 0.5, 1, 0.8, 0.1, 0, 1, 0]),
                 lambda: zantrel._core.model_filter(y, x, [0.9, 0.5, 1, 0.8, 0.1, 0, 1, 0])):
        with pytest.raises(ValueError, match=message):
            call()


# -- the plot -------------------------------------------------------------------

def test_plot_diagnostics_is_a_pyplot_figure_with_labels(garch_fit, tmp_path):
    import matplotlib.pyplot as plt

    out = tmp_path / "diag.png"
    fig = garch_fit.plot_diagnostics(out)
    try:
        assert fig.number in plt.get_fignums()
        assert len(fig.axes) == 6
        assert all(ax.get_xlabel() and ax.get_ylabel() for ax in fig.axes)
        title = fig._suptitle.get_text()
        assert "y" in title and "GarchStateSpace" in title and "mean='zero'" in title
        band = 1.96 / np.sqrt(garch_fit.nobs)
        for ax in fig.axes[3:5]:
            low, high = ax.get_ylim()
            assert high < 0.5 and high > band  # the band shows, not lost in +-1
        assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert sorted(os.listdir(tmp_path)) == ["diag.png"]
    finally:
        plt.close(fig)


@pytest.mark.parametrize("fixed", [dict(sigma_eta=1.0, sigma_eps=1.0),
                                   dict(phi=0.5, sigma_eta=1.0, sigma_eps=1.0, beta=0.0,
                                        alpha=0.0, mu=1.0)])
def test_plot_of_a_constant_series_stays_small(fixed):
    """Innovations that are all (nearly) the same: a bounded histogram, not
    one bin per rounding error."""
    import matplotlib.pyplot as plt

    y = np.ones(100)
    r = quiet(GarchStateSpace(y).fit, fixed=fixed)
    fig = r.plot_diagnostics()
    try:
        hist = fig.axes[1]
        assert 0 < len(hist.patches) <= 100
    finally:
        plt.close(fig)


def test_plot_diagnostics_keeps_user_files(garch_fit, tmp_path):
    import matplotlib.pyplot as plt

    data = tmp_path / "data.csv"
    data.write_text("kept")
    link = tmp_path / "link.png"
    link.symlink_to(data)
    for target, message in [(data, "is the input"), (link, "is the input"),
                            (tmp_path, "not a regular file")]:
        with pytest.raises(ValueError, match=message):
            garch_fit.plot_diagnostics(target, inputs=[data])
    plt.close("all")
    assert data.read_text() == "kept"
    assert sorted(os.listdir(tmp_path)) == ["data.csv", "link.png"]


# -- the README's examples run as pasted -----------------------------------------

def test_readme_python_examples_run(tmp_path, monkeypatch):
    import pathlib
    import shutil

    import matplotlib

    matplotlib.use("Agg")
    root = pathlib.Path(__file__).resolve().parents[2]
    text = (root / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert len(blocks) >= 3
    shutil.copytree(root / "examples", tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    for i, code in enumerate(blocks):
        quiet(exec, compile(code, f"README.md, Python block {i + 1}", "exec"), {})
    assert (tmp_path / "diag.png").exists() and (tmp_path / "inflation.png").exists()


def _optimum(llf, converged=True, phi=0.5):
    return {"llf": llf, "converged": converged, "params": [phi, 1.0, 1.0, 0.0, 0.0, 0.0]}


# The start search's notes print its log-likelihoods in the fewest decimals
# (3 at least) that keep different maxima apart.
@pytest.mark.parametrize("optima, best_start, default_llf, texts", [
    ([_optimum(-342.4341), _optimum(-342.4344)], 0, -342.4341,
     ["within 3 of the best log-likelihood -342.4341: -342.4344 (res.optima)"]),
    ([_optimum(-342.434), _optimum(-342.774)], 0, -342.434,
     ["within 3 of the best log-likelihood -342.434: -342.774 (res.optima)"]),
    ([_optimum(-10.5), _optimum(-10.5), _optimum(-10.5000002)], 0, -10.5,
     ["2 other local maxima within 3 of the best log-likelihood -10.5000000: -10.5000000, "
      "-10.5000002"]),
    ([_optimum(-100.0), _optimum(-101.0)], 1, -100.00000000001,
     ["the best maximum (-100.00000000000) is not the one the default start reaches "
      "(-100.00000000001)"]),
    ([_optimum(2e-20), _optimum(-1.0)], 1, 1e-20,
     ["the best maximum (2e-20) is not the one the default start reaches (1e-20)"]),
    ([_optimum(5.00001), _optimum(5.00002, converged=False, phi=0.25)], 0, 5.00001,
     ["a start ended higher (5.00002, at phi = 0.2500) without converging; the converged "
      "maximum 5.00001 is kept"]),
])
def test_maxima_notes_tell_the_maxima_apart(optima, best_start, default_llf, texts):
    from zantrel.model import _maxima_notes

    notes = _maxima_notes({"optima": optima, "best_start": best_start,
                           "default_llf": default_llf})
    assert all(category is zantrel.LocalMaximaWarning for category, _ in notes)
    messages = " | ".join(message for _, message in notes)
    for text in texts:
        assert text in messages
