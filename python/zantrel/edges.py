"""Estimates on the edge of the parameter space, and what the results may
say about them.

A parameter on a bound of its space (a standard deviation at 0, beta or
alpha at 0, their sum at 1, |phi| at 1 under the stationary start) has no
Wald test: the estimate's distribution there is not normal, and an error
taken through a transform (a standard deviation's logarithm) shrinks with
the estimate, so z stays large however close to 0 it lies. A parameter the
likelihood cannot tell apart from others there (beta and alpha with
sigma_eps at 0: the factor then scales nothing; mu under the diffuse start
with phi near 1: the diffuse state takes up any constant) has none either.
For a variance at 0 the test that remains is the likelihood ratio of the
bound, whose null distribution is the mixture 1/2 chi2_0 + 1/2 chi2_1
(Self and Liang 1987)."""
import math

from scipy import stats

from .parameters import (_ALPHA, _BETA, _PHI, ALL_NAMES, EDGE, GARCH, GARCH_ROOM,
                         IN_DATA_UNITS)

# phi this close to 1 leaves mu under the diffuse start without information.
MU_UNIDENTIFIED = 1e-3


def at_bounds(params, free, space, scale):
    """{name: why} for the free parameters (names) whose estimate (the six,
    data units) lies on a bound of the space (a parameters.Space): within
    EDGE of the series' spread (scale) above a standard deviation's 0, of
    the room (space.budget) above a weight's 0 or below the room of their
    sum, of 1 below phi's bound."""
    th = dict(zip(ALL_NAMES, (float(v) for v in params)))
    # Each parameter's bounds read once (this runs twice for every fit).
    each = [(name, space.bound(name), space.boxed(name)) for name in ALL_NAMES]
    out = {}
    for name, (lo, *_), _ in each:
        unit = space.budget if name in GARCH else scale
        if name in free and lo == 0.0 and th[name] - lo < EDGE * unit:
            out[name] = f"at the bound {name} = {lo:g}"
    if integrated(params, free):
        for name in GARCH:
            if name in free:
                out.setdefault(name, f"at the bound alpha + beta = {GARCH_ROOM:g}")
    # A closed infinite end (nu's inf, normal noise): 1/nu within EDGE of 0.
    for name, (_, hi, _, hi_open), boxed in each:
        if (name in free and not boxed and math.isinf(hi) and not hi_open
                and 1.0 / th[name] < EDGE):
            out[name] = f"at the bound {name} = inf"
    hi = space.bound("phi")[1]
    if ("phi" in free and not space.boxed("phi") and math.isfinite(hi)
            and abs(th["phi"]) > hi - EDGE):
        out["phi"] = f"at the bound |phi| = {hi:g} of the stationary start"
    # The user's bounds, by the same measure as the space's own.
    for name, (lo, hi, *_), boxed in each:
        if name not in free or not boxed:
            continue
        unit = space.budget if name in GARCH else scale if name in IN_DATA_UNITS else 1.0
        if math.isfinite(lo) and th[name] - lo < EDGE * unit:
            out.setdefault(name, f"at the bound {name} = {lo:g}")
        elif math.isfinite(hi) and hi - th[name] < EDGE * unit:
            out.setdefault(name, f"at the bound {name} = {hi:g}")
    return out


# With x = 0 in every observed period the noise's variance sigma_eps^2 h_t x_t
# is 0 wherever y is seen: sigma_eps and the factor's weights are not in the
# likelihood at all, and the fit leaves them where they started.
X_ZERO = "not identified: x is 0 in every observed period"


def unidentified(params, free, bounds, diffuse, constant_mean, x_zero=False):
    """{name: why} for the free parameters the likelihood cannot identify at
    these estimates (x_zero: the multipliers are 0 wherever y is observed)."""
    out = {}
    if x_zero:
        for name in ("sigma_eps",) + tuple(GARCH):
            if name in free:
                out[name] = X_ZERO
    elif "sigma_eps" in bounds:
        for name in GARCH:
            if name in free:
                out[name] = "not identified with sigma_eps at 0"
    if (diffuse and constant_mean and "mu" in free
            and abs(float(params[_PHI])) > 1.0 - MU_UNIDENTIFIED):
        out["mu"] = "not identified: diffuse start with phi near 1"
    return out


def integrated(params, free):
    """Whether the estimates put the factor on alpha + beta = 1 (with one of
    them estimated)."""
    return bool(set(GARCH) & set(free)) and \
        float(params[_BETA]) + float(params[_ALPHA]) > GARCH_ROOM - EDGE


def mixture_pvalue(statistic):
    """P(T >= statistic) for T ~ 1/2 chi2_0 + 1/2 chi2_1, the likelihood
    ratio of a variance at its bound 0 under the null that it is 0: 1 for a
    statistic of 0 (the point mass counts), else 1/2 P(chi2_1 >= statistic)."""
    t = float(statistic)
    if math.isnan(t):
        return math.nan
    if t <= 0.0:
        return 1.0
    return 0.5 * float(stats.chi2.sf(t, 1))


def bound_lr_test(res, name):
    """The likelihood-ratio test of the bound name = 0 for a standard
    deviation: the model refitted with it held at 0 (as near as the space
    allows: 1e-9 of the series' spread, below any difference the data can
    show) against the fit; at the corner of the stationary start sigma_eta
    is 0 already. Returns (statistic, p-value)."""
    if name == "sigma_eta" and res.mle_retvals.get("corner"):
        # The corner has sigma_eta = 0 itself: the bound's maximum is the fit's.
        return 0.0, mixture_pvalue(0.0)
    model = res.model
    scale = float(res.mle_retvals.get("scale", 1.0))
    held = dict(res.fixed, **{name: 1e-9 * scale})
    start = {n: float(res.params[n]) for n in res.free
             if n != name and n not in res._no_test}
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        restricted = model.fit(start_params=start, fixed=held, cov_type="none")
    statistic = max(0.0, 2.0 * (res.llf - restricted.llf))
    return statistic, mixture_pvalue(statistic)


def corner_note(res):
    """What the estimates mean at the corner of the stationary start (|phi|
    = 1, sigma_eta = 0: mle_retvals["corner"]), or None elsewhere."""
    corner = res.mle_retvals.get("corner") or 0
    if not corner:
        return None
    state_var = float(res.mle_retvals["state_var"])
    path = ("alternates in sign, a_t = -a_{t-1}" if corner < 0
            else "stays constant, a_t = a_{t-1}")
    return (f"phi = {corner:g} with sigma_eta = 0: the corner of the stationary start. The "
            f"state is deterministic after a random start, a_1 ~ N(0, {state_var:.6g}) (its "
            f"stationary variance sigma_eta^2 / (1 - phi^2), the limit 0/0 there, estimated), "
            f"and then {path}.")
