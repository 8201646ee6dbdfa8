"""The observed information (cov_type "oim" and "robust_oim"): its
per-period derivatives of v_t and F_t against central differences of the
numpy recursion, its standard errors against statsmodels' "oim" and
"robust_oim" at alpha = beta = 0 (after the delta method from the
variances statsmodels estimates to our standard deviations), and against
the inverse Hessian on long simulated series, where the two agree."""
import math
import warnings

import numpy as np
import pytest

import numpy_model as nm
import zantrel
from zantrel import _core

sm = pytest.importorskip("statsmodels.api")

GARCH = dict(phi=0.8, sigma_eta=0.4, sigma_eps=1.0, beta=0.6, alpha=0.25, mu=0.3)


def _problem(y, init, z=None, x=None):
    return dict(y=y, x=x, z=z, init=init, a0=0.5, p0=2.0, fixed=np.full(7 + (
        0 if z is None else z.shape[1]), np.nan))


@pytest.mark.parametrize("init, missing, params, k, varying_x", [
    ("stationary", [], GARCH, 0, False),
    ("stationary", [4, 30, 31], GARCH, 0, True),
    ("known", [0, 1, 50], GARCH, 0, False),
    ("diffuse", [0, 1, 2, 60], GARCH, 0, False),
    ("diffuse", [0, 1, 2, 60], GARCH, 0, True),
    ("diffuse", [], {**GARCH, "phi": 1.0}, 0, False),
    ("stationary", [7, 8], GARCH, 2, True),
    ("known", [], {**GARCH, "alpha": 0.0, "beta": 0.0}, 1, False),
])
def test_innovation_derivatives_are_the_recursions(init, missing, params, k, varying_x):
    rng = np.random.default_rng(21)
    T = 90
    z = rng.standard_normal((T, k)) if k else None
    # Multipliers other than 1 make h move in the missing periods too.
    x = rng.uniform(0.5, 2.0, T) if varying_x else None
    gamma = np.linspace(0.5, -0.4, k)
    y = nm.simulate(T, params, seed=3)
    if k:
        y = y + z @ gamma
    y[missing] = np.nan
    # nu = inf: normal noise, whose derivatives are 0
    th = np.array([params[n] for n in nm.NAMES] + [math.inf] + list(gamma))
    info, dv, dF = _core.fit_information(_problem(y, init, z, x), th)
    kw = dict(a0=0.5, p0=2.0) if init == "known" else {}

    def rows(t):
        p = dict(zip(nm.NAMES, t[:6]), gamma=t[7:])
        terms, v, F, *_ = nm.filter_rows(y, p, x=x, z=z, init=init, **kw)
        return v, F, terms

    _, _, terms = rows(th)
    has = terms != 0.0
    np.testing.assert_array_equal(np.isnan(dv[:, 0]), ~has)
    step = 1e-6
    for i in range(th.size):
        e = np.zeros(th.size)
        e[i] = step
        vp, Fp, _ = rows(th + e)
        vm, Fm, _ = rows(th - e)
        vp, Fp, vm, Fm = (w[has] for w in (vp, Fp, vm, Fm))
        np.testing.assert_allclose(dv[has, i], (vp - vm) / (2 * step), atol=1e-7)
        np.testing.assert_allclose(dF[has, i], (Fp - Fm) / (2 * step), atol=1e-7)
    want = sum(0.5 * np.outer(dF[t], dF[t]) / F ** 2 + np.outer(dv[t], dv[t]) / F
               for t, F in zip(np.flatnonzero(has), rows(th)[1][has]))
    np.testing.assert_allclose(info, want, rtol=1e-10)


def _ar_noise(T=300, seed=8):
    rng = np.random.default_rng(seed)
    a = np.zeros(T)
    for t in range(1, T):
        a[t] = 0.6 * a[t - 1] + 0.7 * rng.standard_normal()
    return a + rng.standard_normal(T)


NILE = sm.datasets.nile.load_pandas().data["volume"].to_numpy(dtype=float)


# Each case: our results, statsmodels' at our estimates, and the map from
# our parameters (a dict) to statsmodels' vector, through which our
# covariance goes by the delta method, J V J'.

def ar_stationary(cov_type):
    y = _ar_noise()
    res = _fit(y, cov_type, mean="zero")

    def theirs(p):  # sigma2.irregular, sigma2.ar, ar.L1
        return [p["sigma_eps"] ** 2, p["sigma_eta"] ** 2, p["phi"]]

    mod = sm.tsa.UnobservedComponents(y, "irregular", autoregressive=1)
    return res, mod.smooth(theirs(res.params), cov_type=cov_type), theirs


def nile_known(cov_type):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(NILE, mean="zero", init="known", a0=1000.0,
                                      p0=1e4).fit(fixed={"phi": 1.0, "alpha": 0.0, "beta": 0.0},
                                                  cov_type=cov_type)

    def theirs(p):  # sigma2.irregular, sigma2.level
        return [p["sigma_eps"] ** 2, p["sigma_eta"] ** 2]

    mod = sm.tsa.UnobservedComponents(NILE, "llevel")
    mod.ssm.initialize_known(np.array([1000.0]), np.array([[1e4]]))
    # The known start's first period has a term, as in ours.
    mod.loglikelihood_burn = 0
    return res, mod.smooth(theirs(res.params), cov_type=cov_type), theirs


def ar_with_mean(cov_type):
    """SARIMAX's AR(1) with a constant and measurement error: y - mu is the
    AR(1) plus noise, statsmodels' intercept c = mu (1 - phi)."""
    y = _ar_noise(seed=4) + 2.0
    res = _fit(y, cov_type, mean="constant")

    def theirs(p):  # intercept, ar.L1, var.measurement_error, sigma2
        return [p["mu"] * (1 - p["phi"]), p["phi"], p["sigma_eps"] ** 2, p["sigma_eta"] ** 2]

    mod = sm.tsa.SARIMAX(y, order=(1, 0, 0), trend="c", measurement_error=True)
    return res, mod.smooth(theirs(res.params), cov_type=cov_type), theirs


def _fit(y, cov_type, **model):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zantrel.GarchStateSpace(y, **model).fit(fixed={"alpha": 0.0, "beta": 0.0},
                                                       cov_type=cov_type)


@pytest.mark.parametrize("case", [ar_stationary, nile_known, ar_with_mean])
@pytest.mark.parametrize("cov_type", ["oim", "robust_oim"])
def test_standard_errors_are_statsmodels_oim(case, cov_type):
    res, ref, theirs = case(cov_type)
    assert res.cov_type == cov_type
    assert res.llf == pytest.approx(ref.llf, rel=1e-9)
    free = list(res.free)
    p = {n: float(v) for n, v in res.params.items()}
    # The map's Jacobian over our free parameters, by central differences.
    J = np.empty((len(theirs(p)), len(free)))
    for j, n in enumerate(free):
        step = 1e-6 * max(1.0, abs(p[n]))
        up, down = dict(p), dict(p)
        up[n] += step
        down[n] -= step
        J[:, j] = (np.array(theirs(up)) - np.array(theirs(down))) / (2 * step)
    V = res.cov_params().loc[free, free].to_numpy()
    ours = np.sqrt(np.diag(J @ V @ J.T))
    np.testing.assert_allclose(ours, np.asarray(ref.bse), rtol=1e-5)


@pytest.mark.parametrize("seed, params", [
    (1, dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.2, mu=0.3)),
    (2, dict(phi=0.5, sigma_eta=0.8, sigma_eps=0.7, beta=0.7, alpha=0.15, mu=-1.0)),
    (3, dict(phi=0.95, sigma_eta=0.3, sigma_eps=1.2, beta=0.3, alpha=0.3, mu=0.0)),
])
def test_information_matches_the_inverse_hessian_on_long_series(seed, params):
    y = nm.simulate(20000, params, seed=seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y).fit(cov_type="classic")
    assert res.converged
    oim = res.model.covariance(res.params, "oim")[0]
    ratio = res.bse.to_numpy() / np.sqrt(res.model.own_values(np.diag(oim)))
    assert np.all(np.abs(ratio - 1.0) < 0.05), ratio


def test_information_at_the_corner_of_the_stationary_start():
    """A fit ending at the corner phi = -1, sigma_eta = 0 (the state a random
    start N(0, sigma_a^2) that alternates in sign): its "oim" standard
    errors are the inverse of Harvey's information built here from central
    differences of the numpy recursion's v_t and F_t over (sigma_a and the
    others free), the known start with p0 = sigma_a^2."""
    from test_closed_space import gdp_first_54

    y = gdp_first_54()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y).fit(cov_type="oim")
    assert res.mle_retvals["corner"] == -1
    p = {n: float(v) for n, v in res.params.items()}
    names = ["sigma_a", "sigma_eps", "beta", "alpha", "mu"]
    at = [math.sqrt(res.mle_retvals["state_var"])] + [p[n] for n in names[1:]]

    def rows(t):
        q = {**p, **dict(zip(names[1:], t[1:]))}
        terms, v, F, *_ = nm.filter_rows(y, q, init="known", a0=0.0, p0=t[0] ** 2)
        return terms != 0.0, v, F

    has, _, F = rows(np.array(at))
    dv = np.empty((y.size, len(at)))
    dF = np.empty_like(dv)
    for i in range(len(at)):
        step = 1e-6 * max(1.0, abs(at[i]))
        up, down = np.array(at), np.array(at)
        up[i] += step
        down[i] -= step
        (_, vu, Fu), (_, vd, Fd) = rows(up), rows(down)
        dv[:, i], dF[:, i] = (vu - vd) / (2 * step), (Fu - Fd) / (2 * step)
    info = sum(0.5 * np.outer(dF[t], dF[t]) / F[t] ** 2 + np.outer(dv[t], dv[t]) / F[t]
               for t in np.flatnonzero(has))
    want = np.sqrt(np.diag(np.linalg.inv(info)))[1:]
    got = [float(res.bse[n]) for n in names[1:]]
    np.testing.assert_allclose(got, want, rtol=1e-5)
    assert math.isnan(float(res.bse["sigma_eta"]))
