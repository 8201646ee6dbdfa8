"""Student-t observation noise (dist="t", the parameter nu) and the variance
factor's start from the sample (h0="sample"): the value against scipy's t
density over the numpy recursion and against a 40-digit mpmath recursion,
the gradient against mpmath central differences, normal noise as it was to
the bit, the GARCH(1,1)(-t) special case against scipy, and the LR test of
normality on the closed end nu = inf."""
import math
import warnings

import mpmath
import numpy as np
import pytest
from scipy import optimize, signal, stats

import mp_model
import numpy_model as nm
from zantrel import GarchStateSpace

P = dict(phi=0.7, sigma_eta=0.5, sigma_eps=1.2, beta=0.5, alpha=0.2, mu=0.3)
SIX = [P[n] for n in nm.NAMES]


def series(kind):
    """(y, model keywords, x, z, gamma) of a case."""
    rng = np.random.default_rng(4)
    y = nm.simulate(160, P, seed=9)
    x = z = None
    gamma = []
    kw = {}
    if kind in ("gaps", "diffuse gaps", "regressors"):
        y[[0, 7, 30, 31, 90]] = np.nan
    if kind == "diffuse gaps":
        kw = dict(init="diffuse")
    if kind == "known":
        kw = dict(init="known", a0=0.5, p0=2.0)
    if kind == "regressors":
        x = 0.5 + rng.random(y.size)
        z = rng.standard_normal((y.size, 2))
        gamma = [0.8, -0.4]
        y = y + z @ gamma
        z[7] = np.nan  # never read: y is missing there
    return y, kw, x, z, gamma


KINDS = ["plain", "gaps", "diffuse gaps", "known", "regressors"]


def our_model(kind, dist="t", h0=1):
    y, kw, x, z, gamma = series(kind)
    return GarchStateSpace(y, x, exog=z, dist=dist, h0=h0, **kw), y, kw, x, z, gamma


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("h0", [1, "sample"])
@pytest.mark.parametrize("nu", [2.5, 5.0, 12.0, 30.0])
def test_value_is_scipys_t_density_over_the_numpy_recursion(kind, h0, nu):
    model, y, kw, x, z, gamma = our_model(kind, h0=h0)
    params = SIX + [nu] + gamma
    p = dict(P, gamma=gamma)
    want = nm.t_loglik(y, p, nu, x=x, z=z, h0=h0, **kw)
    assert model.loglike(params) == pytest.approx(want, rel=1e-13, abs=0)


# Beyond about 30 degrees of freedom scipy's log-gamma differences lose
# digits: the 40-digit recursion is the reference there.
@pytest.mark.parametrize("kind", ["gaps", "regressors"])
@pytest.mark.parametrize("nu", [31.9, 32.0, 64.0, 300.0, 1e5, 1e9])
def test_value_far_in_the_tails_is_the_mpmath_recursion(kind, nu):
    model, y, kw, x, z, gamma = our_model(kind)
    params = SIX + [nu] + gamma
    want = float(mp_model.loglik(y, SIX + gamma, nu, x=x, z=z, **kw))
    assert model.loglike(params) == pytest.approx(want, rel=2e-15, abs=0)


# nu = inf in a t model is the normal model: value and the six's derivatives
# to the bit (a second code path), and the per-period terms too.
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("h0", [1, "sample"])
def test_nu_at_inf_is_the_normal_model_to_the_bit(kind, h0):
    t_model, y, kw, x, z, gamma = our_model(kind, h0=h0)
    normal = GarchStateSpace(y, x, exog=z, h0=h0, **kw)
    at = SIX + gamma
    t_at = SIX + [math.inf] + gamma
    assert t_model.loglike(t_at) == normal.loglike(at)
    g_t = np.delete(t_model.score(t_at), 6)
    np.testing.assert_array_equal(g_t, normal.score(at))
    np.testing.assert_array_equal(np.delete(t_model.score_obs(t_at), 6, axis=1),
                                  normal.score_obs(at))


def mp_score(y, at, nu, k, x, z, kw, h0, step="1e-15"):
    step = mpmath.mpf(step)
    up = [mpmath.mpf(v) for v in at] + [mpmath.mpf(nu)]
    down = list(up)
    up[k] += step
    down[k] -= step
    f = lambda v: mp_model.loglik(y, v[:-1], v[-1], x=x, z=z, h0=h0, **kw)  # noqa: E731
    return float((f(up) - f(down)) / (2 * step))


@pytest.mark.parametrize("kind, h0, nu", [
    ("plain", 1, 4.0), ("gaps", "sample", 7.0), ("diffuse gaps", 1, 3.0),
    ("diffuse gaps", "sample", 45.0), ("known", "sample", 9.0), ("regressors", 1, 6.0),
    ("regressors", "sample", 500.0)])
def test_gradient_is_the_derivative_of_the_value(kind, h0, nu):
    model, y, kw, x, z, gamma = our_model(kind, h0=h0)
    params = SIX + [nu] + gamma
    grad = model.score(params)
    # the mpmath vector: the six, the effects, nu last
    at = SIX + gamma
    order = list(range(6)) + [len(at)] + list(range(6, len(at)))
    for i, k in enumerate(order):
        fd = mp_score(y, at, nu, k, x, z, kw, h0)
        assert abs(grad[i] - fd) <= 1e-11 * (abs(fd) + 1e-3), model.param_names[i]
    # the per-period scores add up to it
    np.testing.assert_allclose(model.score_obs(params).sum(axis=0), grad, rtol=1e-10,
                               atol=1e-10)


def test_derivative_in_1_over_nu_at_normal_noise_is_the_limit():
    # The first-order test at the closed end 1/nu = 0 reads d llf / d(1/nu);
    # at nu = inf it is sum_t (q_t^2 - 6 q_t + 3)/4, q_t = v_t^2/F_t: against
    # the mpmath slope in 1/nu at 1/nu = 1e-12.
    model, y, kw, x, z, gamma = our_model("gaps")
    from zantrel import _core
    problem = model._problem({})
    _, natural = _core.fit_first_order(problem, SIX + [math.inf])
    lam = mpmath.mpf("1e-12")
    f0 = mp_model.loglik(y, SIX, None)
    f1 = mp_model.loglik(y, SIX, 1 / lam)
    assert natural[6] == pytest.approx(float((f1 - f0) / lam), rel=1e-8)


# -- normal noise as it was: values recorded from the build before Student-t
# noise (the same series, parameters and fits), to the bit.

def recorded_cases():
    y = nm.simulate(240, P, seed=12)
    y[[3, 50, 51, 52]] = np.nan
    rng = np.random.default_rng(3)
    x = 0.5 + rng.random(240)
    z = rng.standard_normal((240, 2))
    return [
        (GarchStateSpace(y), [0.6, 0.4, 1.1, 0.5, 0.25, 0.2],
         "-0x1.a05501d3d07f4p+8", ["-0x1.250edfeef05a6p-1", "0x1.9c032c21f47f7p+3",
                                   "0x1.2d334991af784p+4", "0x1.65cd53ba636b3p+0",
                                   "-0x1.e8912bae60a7fp+3", "0x1.85b3c88cc9ae6p+3"],
         "-0x1.9ce9bfabb5e39p+8"),
        (GarchStateSpace(y + z @ [0.5, -1.0], x, exog=z, init="diffuse"),
         [0.9, 0.4, 1.1, 0.5, 0.25, 0.2, 0.4, -0.9],
         "-0x1.ad0be621160b0p+8", ["-0x1.0d1f57ef309c2p+6", "-0x1.d9555ca6f7bdcp+3",
                                   "0x1.429c7df9ee31ap+4", "0x1.aea6494fe7cc3p+2",
                                   "-0x1.10dff95ced65bp+3", "-0x1.346275f2c78e1p-2",
                                   "0x1.16516e11c529ap+5", "-0x1.19c526c5d69e8p+3"],
         "-0x1.99c4f4d632707p+8"),
        (GarchStateSpace(y, init="known", a0=0.5, p0=2.0, mean="zero"),
         [0.6, 0.4, 1.1, 0.5, 0.25],
         "-0x1.a41b2c38a815bp+8", ["0x1.1a323560aa9dap+3", "0x1.36b0a29b58811p+4",
                                   "0x1.30fcfd351a168p+4", "0x1.727f3ce7ae320p+1",
                                   "-0x1.da22caa8b3d30p+3"],
         "-0x1.9ed208e6ce7ecp+8"),
    ]


@pytest.mark.parametrize("case", range(3))
def test_normal_noise_value_gradient_and_fit_are_as_before_to_the_bit(case):
    model, at, value, grad, fit_llf = recorded_cases()[case]
    assert model.dist == "normal" and "nu" not in model.param_names
    assert model.loglike(at).hex() == value
    assert [float(g).hex() for g in model.score(at)] == grad
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = model.fit()
    assert res.llf.hex() == fit_llf


# -- GARCH(1,1) and GARCH(1,1)-t with a constant mean ------------------------

def garch_series(T, mu, omega, alpha, beta, nu, seed):
    rng = np.random.default_rng(seed)
    u = omega / (1 - alpha - beta)
    y = np.empty(T)
    for t in range(T):
        d = rng.standard_normal() if nu is None else rng.standard_t(nu) * math.sqrt((nu - 2) / nu)
        e = math.sqrt(u) * d
        y[t] = mu + e
        u = omega + alpha * e * e + beta * u
    return y


def garch_loglik(y, mu, omega, alpha, beta, nu=None):
    """GARCH(1,1) in numpy from its textbook form: u_1 = omega + (alpha +
    beta) m, m the mean of (y - mu)^2, u_{t+1} = omega + alpha e_t^2 + beta u_t."""
    e = y - mu
    m = np.mean(e * e)
    u1 = omega + (alpha + beta) * m
    u = np.empty(y.size)
    u[0] = u1
    u[1:] = signal.lfilter([1.0], [1.0, -beta], omega + alpha * e[:-1] ** 2, zi=[beta * u1])[0]
    if nu is None:
        return float(np.sum(stats.norm.logpdf(e, scale=np.sqrt(u))))
    return float(np.sum(stats.t.logpdf(e, df=nu, scale=np.sqrt((nu - 2) * u / nu))))


def garch_model(y, dist):
    return GarchStateSpace(y, init="known", a0=0.0, p0=0.0, dist=dist, h0="sample")


HELD = {"phi": 0.0, "sigma_eta": 0.0}


def ours_from_garch(mu, omega, alpha, beta):
    return dict(phi=0.0, sigma_eta=0.0, sigma_eps=math.sqrt(omega / (1 - alpha - beta)),
                beta=beta, alpha=alpha, mu=mu)


@pytest.mark.parametrize("dist, nu", [("normal", None), ("t", 6.0)])
def test_garch_value_is_the_numpy_garch_recursion(dist, nu):
    y = garch_series(2000, 0.05, 0.05, 0.08, 0.9, nu, seed=1)
    model = garch_model(y, dist)
    for mu, omega, alpha, beta in [(0.05, 0.05, 0.08, 0.9), (-0.1, 0.3, 0.2, 0.5)]:
        p = ours_from_garch(mu, omega, alpha, beta)
        if nu is not None:
            p["nu"] = nu
        assert model.loglike(p) == pytest.approx(garch_loglik(y, mu, omega, alpha, beta, nu),
                                                 rel=1e-12, abs=0)


@pytest.mark.parametrize("dist, nu", [("normal", None), ("t", 6.0)])
def test_garch_fit_reaches_scipys_maximum(dist, nu):
    y = garch_series(2000, 0.05, 0.05, 0.08, 0.9, nu, seed=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = garch_model(y, dist).fit(fixed=HELD)
    assert res.converged

    def negative(v):  # mu, log omega, alpha, beta (, 1/nu)
        mu, omega, alpha, beta = v[0], math.exp(v[1]), v[2], v[3]
        if alpha < 0 or beta < 0 or alpha + beta >= 1:
            return 1e10
        if nu is None:
            return -garch_loglik(y, mu, omega, alpha, beta)
        if not 0 < v[4] < 0.5:
            return 1e10
        return -garch_loglik(y, mu, omega, alpha, beta, 1 / v[4])

    start = [np.mean(y), math.log(0.1 * np.var(y)), 0.1, 0.8] + ([] if nu is None else [0.1])
    best = optimize.minimize(negative, start, method="Nelder-Mead",
                             options=dict(xatol=1e-10, fatol=1e-12, maxiter=40000,
                                          maxfev=40000))
    best = optimize.minimize(negative, best.x, method="Nelder-Mead",
                             options=dict(xatol=1e-10, fatol=1e-12, maxiter=40000,
                                          maxfev=40000))
    assert res.llf >= -best.fun - 1e-9 * abs(best.fun)
    mu, omega, alpha, beta = best.x[0], math.exp(best.x[1]), best.x[2], best.x[3]
    want = ours_from_garch(mu, omega, alpha, beta)
    for name in ("mu", "sigma_eps", "alpha", "beta"):
        assert res.params[name] == pytest.approx(want[name], abs=1e-4), name
    if nu is not None:
        assert 1 / res.params["nu"] == pytest.approx(best.x[4], abs=1e-4)


# -- the test of normal noise ------------------------------------------------

def test_normality_lr_test_is_the_refit_with_normal_noise():
    y = garch_series(1500, 0.0, 0.05, 0.08, 0.9, 5.0, seed=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t_res = GarchStateSpace(y, init="known", a0=0.0, p0=0.0, dist="t").fit(fixed=HELD)
        normal = GarchStateSpace(y, init="known", a0=0.0, p0=0.0).fit(fixed=HELD)
    lr = t_res.lr_test("nu = inf")
    assert lr.statistic == pytest.approx(2 * (t_res.llf - normal.llf), rel=1e-9)
    # 1/2 chi2_0 + 1/2 chi2_1
    assert lr.pvalue == pytest.approx(0.5 * stats.chi2.sf(lr.statistic, 1), rel=1e-12)
    assert t_res.normality_test().statistic == lr.statistic
    assert "LR test of normal noise (nu = inf)" in str(t_res.summary())
    assert "GarchStateSpace-t" in str(t_res.summary())


def test_normal_data_take_nu_to_its_closed_end():
    # This series's maximum lies on the end 1/nu = 0 (a draw where the
    # innovations' kurtosis falls below 3).
    y = garch_series(1500, 0.0, 0.05, 0.08, 0.9, None, seed=6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t_res = GarchStateSpace(y, init="known", a0=0.0, p0=0.0, dist="t").fit(fixed=HELD)
        normal = GarchStateSpace(y, init="known", a0=0.0, p0=0.0).fit(fixed=HELD)
    assert t_res.converged and 1 / t_res.params["nu"] < 1e-6
    assert t_res.llf == pytest.approx(normal.llf, abs=1e-6)
    for name in ("sigma_eps", "beta", "alpha", "mu"):
        assert t_res.params[name] == pytest.approx(normal.params[name], rel=1e-5, abs=1e-7)
    # no Wald test on the bound; the LR test of normality there is 0
    assert math.isnan(t_res.tvalues["nu"])
    assert any("edge nu = inf" in str(m) for _, m in t_res.warning_list)
    lr = t_res.normality_test()
    assert lr.statistic == pytest.approx(0.0, abs=1e-6) and lr.pvalue > 0.99


@pytest.mark.parametrize("bad, why", [
    (dict(dist="student"), "dist must be"), (dict(h0=2), "h0 must be"),
    (dict(h0="data"), "h0 must be")])
def test_refuses_unknown_noise_or_start(bad, why):
    with pytest.raises(ValueError, match=why):
        GarchStateSpace(np.arange(10.0), **bad)


def test_nu_must_be_above_2():
    model = GarchStateSpace(nm.simulate(50, P, seed=1), dist="t")
    with pytest.raises(ValueError, match="nu must be > 2"):
        model.filter(dict(P, nu=2.0))
    with pytest.raises(ValueError, match="nu must be > 2"):
        model.fit(fixed={"nu": 1.5})


@pytest.mark.parametrize("kind", ["gaps", "diffuse gaps", "regressors"])
@pytest.mark.parametrize("dist, h0", [("t", "sample"), ("t", 1), ("normal", "sample")])
def test_results_pass_has_the_models_noise_and_start(kind, dist, h0):
    model, y, kw, x, z, gamma = our_model(kind, dist=dist, h0=h0)
    p = dict(zip(nm.NAMES, SIX), **({"nu": 5.0} if dist == "t" else {}))
    p.update({f"exog{j}": g for j, g in enumerate(gamma)})
    res = model.filter(p)
    rows = nm.filter_rows(y, dict(P, gamma=gamma), x=x, z=z, h0=h0, **kw)
    np.testing.assert_allclose(np.asarray(res.variance_factor), rows[3], rtol=1e-13)
    assert res.llf == model.loglike(p)
    assert np.sum(res.llf_obs) == pytest.approx(res.llf, rel=1e-13)
    if dist == "t":
        has = rows[0] != 0.0
        want = stats.t.logpdf(rows[1][has], df=5.0, scale=np.sqrt(3.0 * rows[2][has] / 5.0))
        np.testing.assert_allclose(np.asarray(res.llf_obs)[has], want, rtol=1e-12)


def test_fit_many_and_save_keep_the_noise_and_the_start(tmp_path):
    import zantrel
    from zantrel import bootstrap

    ys = [garch_series(400, 0.0, 0.05, 0.08, 0.9, 5.0, seed=s) for s in (11, 12)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table = zantrel.fit_many(np.column_stack(ys), scheduler="sync",
                                 dist="t", h0="sample")
        one = GarchStateSpace(ys[1], dist="t", h0="sample").fit()
    assert ("params", "nu") in table.columns
    assert table[("params", "nu")].iloc[1] == one.params["nu"]
    assert table["llf"].iloc[1] == one.llf
    path = tmp_path / "t.json"
    one.save(path)
    back = zantrel.load(path)
    assert (back.model.dist, back.model.h0) == ("t", "sample")
    assert back.llf == one.llf and back.params["nu"] == one.params["nu"]
    model_kw, _ = bootstrap._refit_args(one)
    assert model_kw["dist"] == "t" and model_kw["h0"] == "sample"


# The term's constant and its slope in 1/nu (digamma from Boost.Math below
# nu = 32, the series in 1/nu from there): against scipy's log-gamma and
# digamma where they keep their digits, and mpmath beyond.
@pytest.mark.parametrize("nu", [2.001, 2.5, 3.0, 4.5, 8.0, 15.0, 31.9])
def test_t_constants_are_scipys_log_gamma_and_digamma(nu):
    from scipy import special
    from zantrel import _core

    c, dc = _core.model_t_constants(nu)
    want_c = special.gammaln((nu + 1) / 2) - special.gammaln(nu / 2) - 0.5 * math.log(
        math.pi * (nu - 2))
    slope = 0.5 * (special.digamma((nu + 1) / 2) - special.digamma(nu / 2)) - 0.5 / (nu - 2)
    assert c == pytest.approx(want_c, rel=1e-14, abs=1e-15)
    assert dc == pytest.approx(-nu * nu * slope, rel=1e-12)


@pytest.mark.parametrize("nu", [32.0, 50.0, 1e3, 1e8, math.inf])
def test_t_constants_far_in_the_tails_are_mpmaths(nu):
    from zantrel import _core

    c, dc = _core.model_t_constants(nu)
    if math.isinf(nu):
        assert c == pytest.approx(-0.5 * math.log(2 * math.pi), rel=1e-15) and dc == 0.75
        return
    mpmath.mp.dps = 40
    v = mpmath.mpf(nu)
    want_c = mpmath.loggamma((v + 1) / 2) - mpmath.loggamma(v / 2) - mpmath.log(mpmath.pi * (v - 2)) / 2
    slope = (mpmath.digamma((v + 1) / 2) - mpmath.digamma(v / 2)) / 2 - 1 / (2 * (v - 2))
    assert c == pytest.approx(float(want_c), rel=1e-15)
    assert dc == pytest.approx(float(-v * v * slope), rel=1e-14)


@pytest.mark.parametrize("nu", [2.0, 1.0, math.nan, -math.inf])
def test_t_constants_refuse_nu_not_above_2(nu):
    from zantrel import _core

    with pytest.raises(ValueError, match="nu must be > 2"):
        _core.model_t_constants(nu)


def innovations_series(T, nu, seed):
    """The model's series through its innovations form, t noise of nu degrees
    scaled to unit variance: its exact likelihood is the model's."""
    rng = np.random.default_rng(seed)
    phi, Q, S = P["phi"], P["sigma_eta"] ** 2, P["sigma_eps"] ** 2
    a, Pv, h, y = 0.0, Q / (1 - phi * phi), 1.0, np.empty(T)
    for t in range(T):
        F = S * h + Pv
        v = math.sqrt(F) * rng.standard_t(nu) * math.sqrt((nu - 2) / nu)
        y[t] = P["mu"] + a + v
        K = phi * Pv / F
        a, Pv = phi * a + K * v, phi * phi * Pv + Q - K * K * F
        h = (1 - P["beta"] - P["alpha"]) + P["beta"] * h + P["alpha"] * v * v / S
    return y


@pytest.mark.parametrize("cov_type", ["robust", "classic", "opg"])
def test_t_fit_searches_nu_and_gives_its_errors(cov_type):
    y = innovations_series(2000, 5.0, seed=21)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y, dist="t").fit(cov_type=cov_type)
        from_start = GarchStateSpace(y, dist="t").fit(start_params=dict(res.params),
                                                      cov_type=cov_type)
    assert res.converged and res.model.param_names[6] == "nu"
    # the maximum: no point of the search does better, and a refit from it stays
    assert from_start.llf == pytest.approx(res.llf, abs=1e-8)
    assert all(o["llf"] <= res.llf + 1e-9 for o in res.mle_retvals["optima"])
    se = res.bse["nu"]
    assert 0 < se < 3 and abs(res.params["nu"] - 5.0) < 3 * se
    cov = res.cov_params()
    assert np.all(np.isfinite(cov.to_numpy())) and np.all(np.diag(cov.to_numpy()) > 0)


def test_the_gaussian_observed_information_is_refused_with_t_noise():
    model = GarchStateSpace(innovations_series(300, 5.0, seed=2), dist="t")
    with pytest.raises(ValueError, match="Gaussian observed information"):
        model.fit(cov_type="oim")
