"""fit_many with regressors in the mean, and the observation count a fit
needs per free parameter, the effects included: the table's numbers
against a numpy likelihood of each series with its own regressors."""
import warnings

import numpy as np
import pandas as pd
import pytest

import numpy_model as nm
import zantrel

P = dict(phi=0.6, sigma_eta=0.5, sigma_eps=0.8, beta=0.0, alpha=0.0)
FIXED = {"alpha": 0.0, "beta": 0.0}


def _step(T, at):
    return (np.arange(T) >= at).astype(float)


def _series(T, at, gamma, seed, mu=0.0):
    z = np.column_stack([_step(T, at), np.sin(np.arange(T) / (3.0 + at / 50))])
    y = nm.simulate(T, dict(P, mu=mu, gamma=gamma), seed=seed, z=z)
    return y, pd.DataFrame(z, columns=["step", "wave"])


def _row(table, key, names):
    return {n: float(table.loc[key, ("params", n)]) for n in names}


def _numpy_params(row):
    p = dict(P, **{n: row[n] for n in ("phi", "sigma_eta", "sigma_eps") if n in row})
    p.update(beta=row.get("beta", 0.0), alpha=row.get("alpha", 0.0), mu=row.get("mu", 0.0),
             gamma=[row["step"], row["wave"]])
    return p


def _hessian_bse(y, z, row, free):
    """Classic standard errors from central second differences of the numpy
    log-likelihood in the data's units."""
    x0 = np.array([row[n] for n in free])

    def f(v):
        return nm.loglik(y, _numpy_params(dict(row, **dict(zip(free, v)))), z=z)

    k = x0.size
    h = 1e-4 * np.maximum(np.abs(x0), 1e-2)
    H = np.empty((k, k))
    for i in range(k):
        for j in range(k):
            e_i, e_j = np.eye(k)[i] * h[i], np.eye(k)[j] * h[j]
            H[i, j] = (f(x0 + e_i + e_j) - f(x0 + e_i - e_j) - f(x0 - e_i + e_j)
                       + f(x0 - e_i - e_j)) / (4 * h[i] * h[j])
    return dict(zip(free, np.sqrt(np.diag(np.linalg.inv(-H)))))


@pytest.fixture(scope="module")
def panel():
    ya, za = _series(240, 80, [3.0, 1.0], seed=51)
    yb, zb = _series(240, 170, [-2.0, 0.5], seed=52)
    return {"a": (ya, za), "b": (yb, zb)}


@pytest.mark.parametrize("mean", ["zero", "constant"])
def test_standard_errors_are_those_of_each_series_own_parameters(panel, mean):
    ys = {k: v[0] + (0.0 if mean == "zero" else 1.5) for k, v in panel.items()}
    zs = {k: v[1] for k, v in panel.items()}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table = zantrel.fit_many(ys, exog=zs, mean=mean, fixed=FIXED, cov_type="classic",
                                 scheduler="sync")
    free = ["phi", "sigma_eta", "sigma_eps"] + (["mu"] if mean == "constant" else []) + \
        ["step", "wave"]
    for key in ys:
        row = _row(table, key, free)
        assert float(table.loc[key, ("llf", "")]) == pytest.approx(
            nm.loglik(ys[key], _numpy_params(row), z=zs[key]), rel=1e-10)
        want = _hessian_bse(ys[key], zs[key], row, free)
        for n in free:
            assert float(table.loc[key, ("bse", n)]) == pytest.approx(want[n], rel=2e-3), n


@pytest.mark.parametrize("order", [["a", "b"], ["b", "a"]])
def test_a_mapping_of_regressors_is_paired_by_key(panel, order):
    ys = {k: panel[k][0] for k in ("a", "b")}
    zs = {k: panel[k][1] for k in order}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table = zantrel.fit_many(ys, exog=zs, mean="zero", fixed=FIXED, scheduler="sync")
    names = ["phi", "sigma_eta", "sigma_eps", "step", "wave"]
    for key in ys:
        row = _row(table, key, names)
        assert float(table.loc[key, ("llf", "")]) == pytest.approx(
            nm.loglik(ys[key], _numpy_params(row), z=panel[key][1]), rel=1e-10)
    # each series's own step: +3 after period 80, -2 after period 170
    assert float(table.loc["a", ("params", "step")]) == pytest.approx(3.0, abs=1.0)
    assert float(table.loc["b", ("params", "step")]) == pytest.approx(-2.0, abs=1.0)


@pytest.mark.parametrize("n_exog", [1, 2, 4])
def test_a_list_of_regressors_must_cover_every_series(panel, n_exog):
    ys = [panel["a"][0], panel["b"][0], panel["a"][0][::-1].copy()]
    zs = [panel["a"][1], panel["b"][1], panel["a"][1], panel["b"][1]][:n_exog]
    with pytest.raises(ValueError, match=rf"exog holds regressors for {len(zs)} series but "
                                         rf"y holds 3"):
        zantrel.fit_many(ys, exog=zs, mean="zero", fixed=FIXED, scheduler="sync")


# regressors, fixed, mean: the free parameters counted by hand
COUNTS = [
    (0, {}, "constant", 6),
    (3, {}, "constant", 9),
    (3, {}, "zero", 8),
    (2, {"alpha": 0.0, "beta": 0.0}, "constant", 6),
    (4, {"alpha": 0.0, "beta": 0.0, "phi": 0.5}, "zero", 6),
]


@pytest.mark.parametrize("k, fixed, mean, free", COUNTS)
def test_the_fewest_observations_count_the_regressors(k, fixed, mean, free):
    rng = np.random.default_rng(53)
    need = 2 * free  # two observed periods per free parameter

    def fit(T):
        y = rng.normal(size=T)
        z = rng.normal(size=(T, k)) if k else None
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return zantrel.GarchStateSpace(y, exog=z, mean=mean).fit(fixed=fixed, maxiter=5)

    with pytest.raises(ValueError, match=rf"{need - 1} observed periods .* too few for "
                                         rf"{free} free parameters"):
        fit(need - 1)
    assert fit(need).nobs == need
