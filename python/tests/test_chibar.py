"""The chi-bar-squared weights of several parameters on their bounds, from
the covariance of their estimates: against the brute-force projection of
normal draws on the orthant (scipy's nnls), the mixture's tail against the
likelihood ratio of those draws, and the covariance itself against the
information written out from the numpy filter."""
import math
import warnings

import numpy as np
import pytest
from scipy import optimize, stats

import numpy_model as nm
import zantrel
from zantrel.restricted import (chibar_pvalue, chibar_weights, estimate_correlation,
                                orthant_probability)

DRAWS = 20000


def correlated(rho):
    """A covariance with unit variances and these correlations (upper
    triangle, row by row)."""
    q = int(round((1 + math.sqrt(1 + 8 * len(rho))) / 2))
    c = np.eye(q)
    c[np.triu_indices(q, 1)] = rho
    return c + np.triu(c, 1).T


# q x q covariances of the bounded estimates: uncorrelated, strongly
# correlated either way, unequal variances, three and four dimensions
COVARIANCES = {
    "one": np.array([[2.0]]),
    "two uncorrelated": np.eye(2),
    "two, rho 0.7": correlated([0.7]),
    "two, rho -0.8, unequal": np.diag([1.0, 3.0]) @ correlated([-0.8]) @ np.diag([1.0, 3.0]),
    "three uncorrelated": np.eye(3),
    "three mixed": correlated([0.6, -0.3, 0.4]),
    "three negative": correlated([-0.45, -0.45, -0.2]),
    "four": correlated([0.5, 0.2, -0.3, 0.1, 0.4, -0.2]),
}


def projected(v, seed):
    """Draws of N(0, V) and their projections on the orthant in the metric
    V^-1, by nnls on the Cholesky factor of V^-1."""
    rng = np.random.default_rng(seed)
    z = rng.multivariate_normal(np.zeros(len(v)), v, size=DRAWS)
    upper = np.linalg.cholesky(np.linalg.inv(v)).T
    theta = np.array([optimize.nnls(upper, upper @ zi)[0] for zi in z])
    return z, theta, upper


@pytest.mark.parametrize("name", COVARIANCES)
def test_the_weights_are_the_projections_share_of_positive_entries(name):
    v = COVARIANCES[name]
    _, theta, _ = projected(v, seed=len(name))
    counts = np.bincount(np.sum(theta > 1e-12, axis=1), minlength=len(v) + 1)
    seen = counts / DRAWS
    w = np.array(chibar_weights(v))
    assert w.sum() == pytest.approx(1.0, abs=1e-12)
    se = np.sqrt(w * (1 - w) / DRAWS)
    assert np.all(np.abs(seen - w) < 4.5 * se + 1e-3), (seen, w)


@pytest.mark.parametrize("name", [n for n in COVARIANCES if len(COVARIANCES[n]) > 1])
def test_the_weights_keep_the_orthants_symmetries(name):
    """Scaling an estimate leaves the orthant as it is; with V^-1 the
    weights come in the opposite order (the dual cone's)."""
    v = COVARIANCES[name]
    w = np.array(chibar_weights(v))
    d = np.diag(np.linspace(0.3, 4.0, len(v)))
    assert chibar_weights(d @ v @ d) == pytest.approx(w, abs=2e-3)
    assert chibar_weights(np.linalg.inv(v)) == pytest.approx(w[::-1], abs=2e-3)
    # an odd and an even number of positive entries are equally likely
    assert sum(w[1::2]) == pytest.approx(0.5, abs=2e-3)


@pytest.mark.parametrize("k", [2, 3, 4])
def test_orthant_probability_of_equicorrelated_normals(k):
    """Equal correlations 1/2: P(all k > 0) = 1/(k + 1), the chance the
    first of k + 1 exchangeable draws is the smallest."""
    c = np.full((k, k), 0.5) + 0.5 * np.eye(k)
    assert orthant_probability(c) == pytest.approx(1.0 / (k + 1), abs=1.5e-3)


@pytest.mark.parametrize("interior", [0, 1, 2])
@pytest.mark.parametrize("name", ["two, rho 0.7", "three negative"])
def test_the_mixture_is_the_tail_of_the_projections_likelihood_ratio(name, interior):
    """The statistic the projection gives, Z'V^-1 Z less the squared
    distance to the orthant, plus chi2_d for d restrictions inside the
    space, has the tail chibar_pvalue puts on it."""
    v = COVARIANCES[name]
    z, theta, upper = projected(v, seed=7 + interior)
    lr = np.sum((upper @ z.T) ** 2, axis=0) - np.sum((upper @ (z - theta).T) ** 2, axis=0)
    lr = lr + stats.chi2.rvs(interior, size=DRAWS, random_state=3) if interior else lr
    w = chibar_weights(v)
    for t in (0.5, 2.0, 4.0, 7.0):
        p = chibar_pvalue(t, interior, w)
        assert np.mean(lr >= t) == pytest.approx(p, abs=4.5 * math.sqrt(p * (1 - p) / DRAWS))


@pytest.mark.parametrize("cov", [np.array([[1.0, 1.0], [1.0, 1.0]]), np.array([[1.0, 2.0]]),
                                 np.array([[1.0, math.nan], [math.nan, 1.0]])])
def test_the_weights_refuse_a_covariance_they_cannot_take(cov):
    with pytest.raises(ValueError, match="chibar_weights takes"):
        chibar_weights(cov)


# -- the bounded estimates' covariance in a fit ------------------------------------

def numpy_information(y, p, names, step=1e-5):
    """sum_t [F^-2 dF dF' / 2 + F^-1 dv dv'] from the numpy filter, by
    second-order forward differences over `names`, with sigma_eta^2 in
    place of sigma_eta (its bound 0 is the point)."""
    def rows(q):
        params = dict(p)
        for n, value in zip(names, q):
            params[n] = math.sqrt(value) if n == "sigma_eta" else value
        out = nm.filter_rows(y, params)
        return out[1], out[2]

    q0 = np.array([p[n] ** 2 if n == "sigma_eta" else p[n] for n in names])
    v0, f0 = rows(q0)
    dv, df = [], []
    for j in range(len(names)):
        e = np.zeros(len(names))
        e[j] = step
        v1, f1 = rows(q0 + e)
        v2, f2 = rows(q0 + 2 * e)
        dv.append((-3 * v0 + 4 * v1 - v2) / (2 * step))
        df.append((-3 * f0 + 4 * f1 - f2) / (2 * step))
    dv, df = np.array(dv), np.array(df)
    return 0.5 * (df / f0 ** 2) @ df.T + (dv / f0) @ dv.T


def correlation(c):
    s = np.sqrt(np.diag(c))
    return c / np.outer(s, s)


@pytest.mark.parametrize("truth, fixed, restriction", [
    (dict(phi=0.8, sigma_eta=0.0, sigma_eps=1.0, beta=0.0, alpha=0.3, mu=0.5), {"phi": 0.8},
     "sigma_eta = 0, beta = 0"),
    (dict(phi=0.6, sigma_eta=0.0, sigma_eps=1.0, beta=0.5, alpha=0.0, mu=0.5),
     {"phi": 0.6, "beta": 0.5}, "sigma_eta = 0, alpha = 0"),
])
def test_the_estimates_correlations_are_the_numpy_information_inverted(truth, fixed, restriction):
    """The correlations of every free estimate at the restricted fit, with
    sigma_eta^2 standing for sigma_eta: the package's information (taken in
    sigma_eta, near 0) against the numpy filter's differences at 0."""
    y = nm.simulate(400, truth, seed=21)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y).fit(fixed=fixed)
        lr = res.lr_test(restriction)
    at = dict(zip(res.model.full_names, lr.restricted._full_params))
    at["sigma_eta"] = 0.0
    want = correlation(np.linalg.inv(numpy_information(y, at, res.free)))
    got = estimate_correlation(res, lr.restricted, res.free)
    assert got == pytest.approx(want, abs=2e-5)
    # the test takes the bounded names' block, and its weights from it
    pos = [res.free.index(n) for n in lr.bounded]
    assert lr.bounded_correlation == pytest.approx(want[np.ix_(pos, pos)], abs=2e-5)
    assert lr.weights == pytest.approx(chibar_weights(want[np.ix_(pos, pos)]), abs=1e-5)
    assert lr.pvalue == pytest.approx(chibar_pvalue(lr.statistic, 0, lr.weights), rel=1e-12)


@pytest.mark.parametrize("restriction", ["sigma_eta = 0, beta = 0",
                                         {"nu": math.inf, "beta": 0.0}])
def test_t_noise_keeps_the_weights_of_uncorrelated_estimates_and_says_so(restriction):
    """The information's form is the normal likelihood's: under t noise, or
    with nu on its end, the test takes the binomial weights and names why."""
    truth = dict(phi=0.8, sigma_eta=0.0, sigma_eps=1.0, beta=0.0, alpha=0.3, mu=0.5)
    y = nm.simulate(400, truth, seed=23)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y, dist="t").fit(fixed={"phi": 0.8})
        lr = res.lr_test(restriction)
    assert lr.bounded_correlation is None and lr.weights == [0.25, 0.5, 0.25]
    assert "the weights of uncorrelated estimates" in lr.distribution
    assert lr.pvalue == pytest.approx(chibar_pvalue(lr.statistic, 0, 2), rel=1e-12)
