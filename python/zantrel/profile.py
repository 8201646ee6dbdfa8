"""Profile-likelihood intervals: for each free parameter, the values where
twice the fall of the profile log-likelihood (the others maximised with it
held) reaches the chi2_1 quantile of the level. They never leave the
parameter space: where the profile stays above that height up to a bound,
the interval ends at the bound."""
import math
import warnings

from scipy import optimize, stats

from .parameters import GARCH, IN_DATA_UNITS, Space

# How near a bound a held value may go (the space is open there).
_INSIDE = 1e-9
_DOUBLINGS = 40
# How far inside its bounds a warm start is moved: a standard deviation to
# _WARM of the series' spread, a weight of beta and alpha to _WARM, phi to
# _WARM_PHI of its bound; beta + alpha to _WARM_ROOM of their room.
_WARM = 1e-6
_WARM_PHI = 1e-3
_WARM_ROOM = 0.999


def _space(res, name):
    """The open interval of values the parameter can be held at."""
    return Space(res.model.init, res.fixed).bound(name)[:2]


def _clamp(v, lo, hi, scale):
    """v moved inside (lo, hi) by a small margin."""
    margin_lo = _INSIDE * (scale if lo == 0.0 and math.isinf(hi) else 1.0)
    if v <= lo + margin_lo:
        return lo + margin_lo, True
    if v >= hi - _INSIDE:
        return hi - _INSIDE, True
    return v, False


class _Profile:
    """The profile log-likelihood of one parameter, warm-started from the
    last point evaluated on the same side."""

    def __init__(self, res, name):
        self.res, self.name = res, name
        self.start = {n: float(res.params[n]) for n in res.free if n != name}

    def __call__(self, value):
        res = self.res
        fixed = dict(res.fixed, **{self.name: float(value)})
        start = self._inside(self.start, fixed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = res.model.fit(start_params=start or None, fixed=fixed, cov_type="none",
                                search=not start)
        if math.isfinite(fit.llf):
            self.start = {n: float(fit.params[n]) for n in fit.free}
        return fit.llf

    def _inside(self, start, fixed):
        """The warm start moved into the space left by the held values."""
        out = dict(start)
        space = Space(self.res.model.init, fixed)
        scale = float(self.res.mle_retvals.get("scale", 1.0))
        for n in out:
            lo, hi = space.bound(n)[:2]
            if lo == 0.0:
                out[n] = max(out[n], _WARM * (1.0 if n in GARCH else scale))
            elif math.isfinite(lo):
                out[n] = max(out[n], lo + _WARM_PHI)
            if math.isfinite(hi) and n not in GARCH:
                out[n] = min(out[n], hi - _WARM_PHI)
        room = space.budget
        garch = [n for n in GARCH if n in out]
        total = sum(out[n] for n in garch)
        if garch and total >= _WARM_ROOM * room:
            for n in garch:
                out[n] *= 0.99 * room / total
        return out


def _end(res, name, side, target, scale):
    lo, hi = _space(res, name)
    est = float(res.params[name])
    profile = _Profile(res, name)
    se = float(res.bse[name])
    size = scale if name in IN_DATA_UNITS else 0.1
    step = se if math.isfinite(se) and se > 0 else 0.1 * max(abs(est), size)
    prev = est
    for _ in range(_DOUBLINGS):
        v, edge = _clamp(prev + side * step, lo, hi, scale)
        f = profile(v)
        if not f > target:  # below the height (or not finite): the end lies in (prev, v]
            inner = _Profile(res, name)
            inner.start = dict(profile.start)
            g = lambda u: inner(u) - target  # noqa: E731
            if prev == est:
                return optimize.brentq(g, v, est, xtol=1e-10 * max(1.0, abs(est)))\
                    if g(est) > 0 else est
            return optimize.brentq(g, prev, v, xtol=1e-10 * max(1.0, abs(v)))
        if edge:
            return lo if side < 0 else hi
        prev, step = v, 2.0 * step
    return -math.inf if side < 0 else math.inf


def profile_intervals(res, alpha=0.05):
    """{name: (lower, upper)} for the free parameters at level 1 - alpha."""
    target = res.llf - 0.5 * float(stats.chi2.ppf(1.0 - alpha, 1))
    scale = float(res.mle_retvals.get("scale", 1.0))
    out = {}
    for name in res.free:
        out[name] = (_end(res, name, -1.0, target, scale), _end(res, name, 1.0, target, scale))
    return out
