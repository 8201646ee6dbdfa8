"""The names users of statsmodels and arch reach for: info_criteria by
name (against statsmodels' own at the same model), std_resid (against the
numpy recursion), and the bootstrap's summary as statsmodels' Summary
(against numpy's spread and quantiles of the same refits)."""
import warnings

import numpy as np
import pytest

import numpy_model as nm
import zantrel

sm = pytest.importorskip("statsmodels.api")


def _ar_noise(T=160, seed=8):
    rng = np.random.default_rng(seed)
    a = np.zeros(T)
    for t in range(1, T):
        a[t] = 0.6 * a[t - 1] + 0.7 * rng.standard_normal()
    return a + rng.standard_normal(T)


@pytest.fixture(scope="module")
def linear_pair():
    """A fit with alpha = beta = 0 held, and statsmodels' AR(1)-plus-noise
    at its estimates (three parameters both)."""
    y = _ar_noise()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y, mean="zero").fit(fixed={"alpha": 0.0, "beta": 0.0})
    p = res.params
    uc = sm.tsa.UnobservedComponents(y, "irregular", autoregressive=1)
    ref = uc.smooth([p["sigma_eps"] ** 2, p["sigma_eta"] ** 2, p["phi"]])
    return res, ref


@pytest.mark.parametrize("criterion", ["aic", "bic", "hqic", "AIC", "Bic"])
def test_info_criteria_are_statsmodels_at_the_same_model(linear_pair, criterion):
    res, ref = linear_pair
    assert res.llf == pytest.approx(ref.llf, rel=1e-10)
    assert res.info_criteria(criterion) == pytest.approx(
        ref.info_criteria(criterion.lower()), rel=1e-10)


@pytest.mark.parametrize("criterion, method, message", [
    ("aicc", "standard", "criterion must be"), ("aic", "lutkepohl", "method must be"),
    ("", "standard", "criterion must be")])
def test_info_criteria_refuse_what_they_do_not_know(linear_pair, criterion, method, message):
    with pytest.raises(ValueError, match=message):
        linear_pair[0].info_criteria(criterion, method)


GARCH = dict(phi=0.8, sigma_eta=0.4, sigma_eps=1.0, beta=0.6, alpha=0.25, mu=0.3)


@pytest.mark.parametrize("init, missing, params", [
    ("stationary", [], GARCH),
    ("stationary", [0, 17, 18, 90], GARCH),
    ("known", [5, 6, 7], GARCH),
    ("diffuse", [0, 1, 40], GARCH),
    ("diffuse", [], {**GARCH, "alpha": 0.0, "beta": 0.0}),
])
def test_std_resid_is_the_innovation_over_its_standard_deviation(init, missing, params):
    y = nm.simulate(120, params, seed=3)
    y[missing] = np.nan
    kw = dict(a0=0.5, p0=2.0) if init == "known" else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y, init=init, **kw).fit(fixed=params)
    terms, v, F, *_ = nm.filter_rows(y, params, init=init, **kw)
    want = v / np.sqrt(F)
    want[terms == 0.0] = np.nan  # no term: missing, or the diffuse period
    got = np.asarray(res.std_resid)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got[~np.isnan(got)], want[~np.isnan(want)], rtol=1e-10)


@pytest.fixture(scope="module")
def boot():
    y = nm.simulate(150, {**GARCH, "beta": 0.5, "alpha": 0.2}, seed=12)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y).fit(fixed={"beta": 0.5})
        return res.bootstrap(24, seed=9, scheduler="sync")


@pytest.mark.parametrize("alpha", [0.05, 0.2])
def test_bootstrap_summary_is_a_summary_of_the_refits(boot, alpha):
    from statsmodels.iolib.summary import Summary

    s = boot.summary(alpha)
    assert isinstance(s, Summary)
    assert str(s) == s.as_text() and "Parametric bootstrap" in str(s)
    ok = boot.table["converged"].to_numpy() & (boot.table["error"] == "").to_numpy()
    params = s.tables[1]
    rows = {str(r[0].data).strip(): [str(c.data).strip() for c in r[1:]] for r in params[1:]}
    for name in boot.params.index:
        row = rows[name]
        assert float(row[0]) == pytest.approx(float(boot.fit.params[name]), abs=5e-5)
        if name not in boot.free:
            assert row[1] == "(fixed)"
            continue
        draws = boot.table[("params", name)].to_numpy(float)[ok]
        lo, hi = np.quantile(draws, [alpha / 2, 1 - alpha / 2])
        assert float(row[1]) == pytest.approx(np.std(draws, ddof=1), abs=5e-5)
        assert float(row[2]) == pytest.approx(float(boot.fit.bse[name]), abs=5e-5)
        assert (float(row[3]), float(row[4])) == pytest.approx((lo, hi), abs=5e-5)
    for shown in (s.as_csv(), s.as_html(), s.as_latex()):
        assert str(boot.repetitions) in shown and "boot s.e." in shown
    assert repr(boot) == boot.summary().as_text()
