"""The model's log-likelihood in mpmath, written out from the recursion of
docs/GUIDE.md, for tests that need a value (and central differences of it)
far beyond double precision: the stationary, known or diffuse start,
missing periods, multipliers x, regressors z, normal or Student-t noise
(nu degrees of freedom, scaled to the variance F_t) and the variance
factor's start h0 = 1 or "sample"."""
import math

import mpmath

NAMES = ("phi", "sigma_eta", "sigma_eps", "beta", "alpha", "mu")


def loglik(y, p, nu=None, x=None, z=None, init="stationary", a0=0.0, p0=1.0, h0=1,
           digits=40):
    """p: the six in NAMES' order, then the effects (numbers or mpf); nu None
    for normal noise."""
    mp = mpmath.mp
    mp.dps = digits
    phi, seta, seps, beta, alpha, mu = (mpmath.mpf(v) for v in p[:6])
    gamma = [mpmath.mpf(v) for v in p[6:]]
    T = len(y)
    x = [1] * T if x is None else x
    Q, S = seta * seta, seps * seps
    omega = 1 - beta - alpha

    def mean(t):
        return mu + sum(mpmath.mpf(float(z[t][j])) * gamma[j] for j in range(len(gamma)))

    observed = [t for t in range(T) if not math.isnan(y[t])]
    h = mpmath.mpf(1)
    if h0 == "sample":
        m = sum((mpmath.mpf(float(y[t])) - mean(t)) ** 2 for t in observed) / len(observed)
        h = (omega * S + (beta + alpha) * m) / S
    if init == "stationary":
        a, P = mpmath.mpf(0), Q / (1 - phi * phi)
    else:
        a, P = mpmath.mpf(a0), mpmath.mpf(p0)
    diffuse = init == "diffuse"
    if nu is not None:
        nu = mpmath.mpf(nu)
        const = (mpmath.loggamma((nu + 1) / 2) - mpmath.loggamma(nu / 2)
                 - mpmath.log(mpmath.pi * (nu - 2)) / 2)
    total = mpmath.mpf(0)
    for t in range(T):
        xt = mpmath.mpf(float(x[t]))
        if math.isnan(y[t]):
            a, P = phi * a, phi * phi * P + Q
            h = beta * h + omega + alpha * h * xt
            continue
        w = mpmath.mpf(float(y[t])) - mean(t)
        if diffuse:
            a, P = phi * w, phi * phi * S * h * xt + Q
            h = beta * h + omega + alpha * h * xt
            diffuse = False
            continue
        v = w - a
        F = S * h * xt + P
        K = phi * P / F
        if nu is None:
            total += -(mpmath.log(2 * mpmath.pi) + mpmath.log(F) + v * v / F) / 2
        else:
            total += const - mpmath.log(F) / 2 - (nu + 1) / 2 * mpmath.log(1 + v * v / ((nu - 2) * F))
        a = phi * a + K * v
        P = phi * phi * P + Q - K * K * F
        h = beta * h + omega + alpha * v * v / S
    return total
