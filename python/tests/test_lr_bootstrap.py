"""The parametric-bootstrap p-value of lr_test against a brute-force
recomputation: the same seeded draws from the restricted fit, each
refitted one at a time through GarchStateSpace(...).fit without and with
the restrictions held."""
import warnings

import numpy as np
import pytest

import numpy_model as nm
import zantrel

NULL = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.0, alpha=0.0, mu=0.5)
GARCHY = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.15, mu=0.5)
T = 150
DRAWS = 15


def quiet(fn, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kw)


@pytest.fixture(scope="module")
def series():
    return {"null": nm.simulate(T, NULL, seed=21), "garchy": nm.simulate(T, GARCHY, seed=22)}


def best_of(fits):
    """The refit lr_test keeps: converged ones first, then the highest maximum."""
    return max(fits, key=lambda r: (bool(r.converged), r.llf))


def brute_force_lr(y, model_kw, fixed, held):
    """2 (llf - llf_held) of one draw, fitted as a user would: fit() with
    the fit's own held values, then fit(fixed=held) from the start search
    and from the first fit's estimates."""
    model = zantrel.GarchStateSpace(y, **model_kw)
    full = quiet(model.fit, fixed=fixed or None)
    refits = [quiet(model.fit, fixed=held)]
    warm = {n: float(full.params[n]) for n in full.free if n not in held}
    try:
        refits.append(quiet(model.fit, fixed=held, start_params=warm))
    except ValueError:  # the estimates lie where a start may not (on a bound)
        pass
    return max(0.0, 2.0 * (full.llf - best_of(refits).llf))


# data, the fit's held values, the model's start, the null, the held values of the refits
CASES = [
    ("null", {"alpha": 0.0, "beta": 0.0}, {}, "phi = 0.5",
     {"alpha": 0.0, "beta": 0.0, "phi": 0.5}),
    ("null", {"alpha": 0.0, "beta": 0.0}, {}, "phi = 0.8, mu = 0.5",
     {"alpha": 0.0, "beta": 0.0, "phi": 0.8, "mu": 0.5}),
    ("garchy", {}, {"init": "known", "a0": 0.0, "p0": 1.0}, "sigma_eta = 0",
     {"sigma_eta": 0.0}),
]


@pytest.mark.parametrize("data, fixed, model_kw, restriction, held", CASES)
def test_the_bootstrap_pvalue_is_the_brute_force_one(series, data, fixed, model_kw,
                                                     restriction, held):
    y = series[data]
    fit = quiet(zantrel.GarchStateSpace(y, **model_kw).fit, fixed=fixed or None)
    lr = quiet(fit.lr_test, restriction, bootstrap=DRAWS, seed=5)
    # the same draws: the restricted fit's simulation from its start, seeded alike
    ys = quiet(lr.restricted.simulate, T, repetitions=DRAWS, anchor="start", x=fit.model.x,
               seed=np.random.default_rng(5))
    ys = np.array(ys, dtype=float).reshape(T, -1)
    expected = np.array([brute_force_lr(ys[:, b], model_kw, fixed, held)
                         for b in range(DRAWS)])
    assert lr.n_used == DRAWS
    np.testing.assert_allclose(lr.bootstrap_statistics, expected, rtol=1e-5, atol=1e-5)
    # no draw's LR lies so near the statistic that the tolerance could flip the count
    assert np.min(np.abs(expected - lr.statistic)) > 1e-4
    p = (1.0 + np.sum(expected >= lr.statistic)) / (1.0 + DRAWS)
    assert lr.bootstrap_pvalue == p
    assert 0.0 < lr.bootstrap_pvalue <= 1.0
    # the summary shows both p-values
    text = repr(lr)
    assert f"p {lr.pvalue:.4g}" in text and f"bootstrap p {lr.bootstrap_pvalue:.4g}" in text


def test_the_seed_repeats_the_draws_and_no_bootstrap_shows_none(series):
    fit = quiet(zantrel.GarchStateSpace(series["null"]).fit, fixed={"alpha": 0.0, "beta": 0.0})
    a = quiet(fit.lr_test, "phi = 0.5", bootstrap=5, seed=9)
    b = quiet(fit.lr_test, "phi = 0.5", bootstrap=5, seed=9)
    c = quiet(fit.lr_test, "phi = 0.5", bootstrap=5, seed=10)
    np.testing.assert_array_equal(a.bootstrap_statistics, b.bootstrap_statistics)
    assert not np.array_equal(a.bootstrap_statistics, c.bootstrap_statistics)
    plain = quiet(fit.lr_test, "phi = 0.5")
    assert np.isnan(plain.bootstrap_pvalue) and "bootstrap" not in repr(plain)
    assert plain.pvalue == a.pvalue and plain.statistic == a.statistic


@pytest.mark.parametrize("bootstrap", [-1, 2.5, True, "10", None])
def test_a_bad_number_of_draws_is_refused(series, bootstrap):
    fit = quiet(zantrel.GarchStateSpace(series["null"]).fit, fixed={"alpha": 0.0, "beta": 0.0})
    with pytest.raises(ValueError, match="bootstrap must be an integer"):
        fit.lr_test("phi = 0.5", bootstrap=bootstrap)
