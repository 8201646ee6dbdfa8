"""The law of the one-step innovation v_t given the periods before it:
normal with variance F_t, or Student's t with nu degrees of freedom scaled
so that its variance is F_t (scale sqrt((nu - 2) F_t / nu)). The filter's
v_t, F_t and the factor's recursion are the same under both; only the
density of v_t / sqrt(F_t) differs. Here that standardized law: its draws,
cdf, quantiles and density, with nu None standing for the normal (nu =
+inf, the t's limit, is the normal too)."""
import math
import numbers

import numpy as np
from scipy import stats

DISTS = ("normal", "t")


def check_nu(nu):
    """nu as a float: a real number > 2 (the t has a variance only there),
    or +inf; None for +inf, the normal limit."""
    if isinstance(nu, bool) or not isinstance(nu, numbers.Real):
        raise ValueError(f"nu must be a number > 2 (the degrees of freedom), got {nu!r}")
    nu = float(nu)
    if not nu > 2.0:
        raise ValueError(f"nu must be a number > 2 (the t has a variance only for nu > 2; "
                         f"+inf is the normal), got {nu!r}")
    return None if math.isinf(nu) else nu


def law(dist, nu):
    """nu for dist="t" (checked; None for nu = +inf), None for
    dist="normal"; nu is given with the t only."""
    if dist not in DISTS:
        raise ValueError(f"dist must be 'normal' or 't', got {dist!r}")
    if dist == "normal":
        if nu is not None:
            raise ValueError("nu is the t's degrees of freedom: give it with dist='t' only")
        return None
    if nu is None:
        raise ValueError("dist='t' needs nu, the degrees of freedom (> 2)")
    return check_nu(nu)


def of_results(res):
    """The degrees of freedom of a fit's innovations, None for normal ones
    (also for a t fit at nu = +inf)."""
    if getattr(res.model, "dist", "normal") != "t":
        return None
    return check_nu(float(res.params["nu"]))


def scale(nu):
    """The factor sqrt((nu - 2) / nu) that takes a standard t to unit variance."""
    return math.sqrt((nu - 2.0) / nu)


def draws(rng, shape, nu=None, out=None):
    """Draws of unit variance from rng: standard normal for nu None, else
    standard t's times scale(nu). out: an array to fill instead."""
    if nu is None:
        return rng.standard_normal(shape) if out is None else rng.standard_normal(out=out)
    if out is None:
        return rng.standard_t(nu, shape) * scale(nu)
    out[...] = rng.standard_t(nu, out.shape)
    out *= scale(nu)
    return out


def cdf(z, nu=None):
    """P(Z <= z) for the standardized innovation Z."""
    if nu is None:
        return stats.norm.cdf(z)
    return stats.t.cdf(np.asarray(z, dtype=float) / scale(nu), nu)


def sf(z, nu=None):
    """P(Z > z), exact in the upper tail where 1 - cdf would round to 0."""
    if nu is None:
        return stats.norm.sf(z)
    return stats.t.sf(np.asarray(z, dtype=float) / scale(nu), nu)


def ppf(q, nu=None):
    """The q quantile of the standardized innovation."""
    if nu is None:
        return stats.norm.ppf(q)
    return scale(nu) * stats.t.ppf(q, nu)


def pdf(z, nu=None):
    """The density of the standardized innovation."""
    if nu is None:
        return stats.norm.pdf(z)
    s = scale(nu)
    return stats.t.pdf(np.asarray(z, dtype=float) / s, nu) / s


def name(nu=None):
    """How the law is written in the outputs: N(0,1), or t(nu) scaled to variance 1."""
    return "N(0,1)" if nu is None else f"t({nu:.4g}), variance 1"
