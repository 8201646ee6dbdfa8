"""The model's filter and log-likelihood written out in numpy from the
recursion in docs/GUIDE.md, for tests that need a value the package did
not compute: y_t = mu + z_t'gamma + a_t + e_t, Var(e_t) = sigma_eps^2 h_t x_t,
a_{t+1} = phi a_t + eta_t, h_{t+1} = (1 - beta - alpha) + beta h_t + alpha v_t^2 / sigma_eps^2.
A missing period advances h by its expectation (v_t^2 -> sigma_eps^2 h_t x_t);
under the diffuse start the first observed period fixes the state, adds no
term and advances h as a missing one."""
import math

import numpy as np

NAMES = ("phi", "sigma_eta", "sigma_eps", "beta", "alpha", "mu")


def filter_rows(y, p, x=None, z=None, init="stationary", a0=0.0, p0=1.0, h0=1):
    """(terms, v, F, h, a, P) per period: terms[t] is period t's log-likelihood
    term (0 where it has none). p: dict by name; effects as p['gamma'].
    h0="sample": the presample variance and squared residual both m, the mean
    of (y_t - mu - z_t'gamma)^2 over the observed periods, so that the first
    period's S h = (1 - beta - alpha) S + (beta + alpha) m."""
    y = np.asarray(y, dtype=float)
    T = y.size
    x = np.ones(T) if x is None else np.asarray(x, dtype=float)
    phi, seta, seps = float(p["phi"]), float(p["sigma_eta"]), float(p["sigma_eps"])
    beta, alpha, mu = float(p["beta"]), float(p["alpha"]), float(p.get("mu", 0.0))
    gamma = np.asarray(p.get("gamma", ()), dtype=float)
    Q, S, w = seta * seta, seps * seps, 1.0 - beta - alpha
    mean = np.full(T, mu)
    if z is not None and gamma.size:
        mean = mean + np.asarray(z, dtype=float).reshape(T, -1) @ gamma
    if init == "stationary":
        a, P = 0.0, Q / (1.0 - phi * phi)
    else:
        a, P = float(a0), float(p0)
    diffuse = init == "diffuse"
    h = 1.0
    if h0 == "sample":
        seen = ~np.isnan(y)
        m = float(np.mean((y[seen] - mean[seen]) ** 2))
        h = (w * S + (beta + alpha) * m) / S
    out = np.zeros((6, T))
    for t in range(T):
        if math.isnan(y[t]):
            out[:, t] = (0.0, math.nan, math.inf if diffuse else P, h, a, P)
            a, P = phi * a, phi * phi * P + Q
            h = beta * h + w + alpha * h * x[t]
            continue
        H = S * h * x[t]
        if diffuse:
            out[:, t] = (0.0, math.nan, math.inf, h, a, math.inf)
            a, P = phi * (y[t] - mean[t]), phi * phi * H + Q
            h = beta * h + w + alpha * h * x[t]
            diffuse = False
            continue
        v = y[t] - mean[t] - a
        F = H + P
        K = phi * P / F
        out[:, t] = (-0.5 * (math.log(2 * math.pi) + math.log(F) + v * v / F), v, F, h, a, P)
        a = phi * a + K * v
        P = phi * phi * P + Q - K * K * F
        h = beta * h + w + alpha * v * v / S
    return out


def loglik(y, p, **kw):
    return float(np.sum(filter_rows(y, p, **kw)[0]))


def simulate(T, p, x=None, seed=0, z=None):
    """A series drawn from the model (stationary start) by its own
    innovations: e_t ~ N(0, sigma_eps^2 h_t x_t), the state AR(1)."""
    rng = np.random.default_rng(seed)
    x = np.ones(T) if x is None else np.asarray(x, dtype=float)
    phi, seta, seps = p["phi"], p["sigma_eta"], p["sigma_eps"]
    beta, alpha, mu = p["beta"], p["alpha"], p.get("mu", 0.0)
    gamma = np.asarray(p.get("gamma", ()), dtype=float)
    state = rng.normal() * seta / math.sqrt(1 - phi * phi) if abs(phi) < 1 else 0.0
    h, y = 1.0, np.empty(T)
    for t in range(T):
        e = rng.normal() * seps * math.sqrt(h * x[t])
        y[t] = mu + state + e
        if z is not None and gamma.size:
            y[t] += np.asarray(z[t], dtype=float) @ gamma
        h = (1 - beta - alpha) + beta * h + alpha * e * e / (seps * seps)
        state = phi * state + rng.normal() * seta
    return y


def explosive_level(seed=4, T=150):
    """A state with phi = 1.02 observed with unit noise: under the diffuse
    start its maximum has phi above 1."""
    rng = np.random.default_rng(seed)
    a = np.zeros(T)
    for t in range(1, T):
        a[t] = 1.02 * a[t - 1] + 0.5 * rng.normal()
    return a + rng.normal(size=T)


def t_loglik(y, p, nu, **kw):
    """The log-likelihood with Student-t noise of nu degrees of freedom scaled to
    the variance F_t, from scipy's density over this module's v_t and F_t."""
    from scipy import stats
    terms, v, F = filter_rows(y, p, **kw)[:3]
    has = terms != 0.0
    return float(np.sum(stats.t.logpdf(v[has], df=nu, scale=np.sqrt((nu - 2) * F[has] / nu))))
