"""Profile-likelihood intervals: for each free parameter, the values where
twice the fall of the profile log-likelihood (the others maximised with it
held) reaches the chi2_1 quantile of the level.

The profile at a held value is the highest of the refits started from the
full fit's estimates, from the profile's neighbouring point (the last value
on the path outward, or the two ends of the bracket while an end is
refined) and from the fit's own start search. A warm start from the
neighbour alone follows whatever maximum the path is on, which far from
the estimate may be a lower one; the full fit's start alone misses the
ridge the profile moves along; on short series the profile can move to
another maximum neither reaches, which the search finds. Keeping the
highest keeps the profile a profile.

The intervals never leave the parameter space: where the profile stays
above the cut-off up to a bound, the interval ends at the bound and is
one-sided there, and a note says so; where a side has no bound and the
profile does not fall in _STEPS widening steps, that end is infinite,
with a note."""
import math
import warnings

import numpy as np
from scipy import stats

from . import _core
from .parameters import GARCH, IN_DATA_UNITS, Space, fixed_error, start_error

# How near an open bound a held value may go.
_INSIDE = 1e-9
# The path outward: the first step _STEP_SE standard errors, each next one
# _GROW times the last, at most _STEPS steps.
_STEP_SE = 0.5
_MIN_STEP = 1e-3
_GROW = 1.5
_STEPS = 60
# The refinement of an end: stop when the bracket is narrower than _XTOL
# (relative to max(1, |end|)) or after _REFINE steps.
_XTOL = 1e-7
_REFINE = 80
# How far inside its bounds a warm start is moved: a standard deviation to
# _WARM of the series' spread, a weight of beta and alpha to _WARM, phi to
# _WARM_PHI of its bound; beta + alpha to _WARM_ROOM of their room.
_WARM = 1e-6
_WARM_PHI = 1e-3
_WARM_ROOM = 0.999


class _Profile:
    """The profile log-likelihood of one parameter: at a held value, the
    highest of the refits from the full fit's estimates, from the given
    neighbours' maximisers and from the start search. problems() gives the
    core's problems of those refits, pick() the profile from their outcomes."""

    def __init__(self, res, name):
        self.res, self.name = res, name
        self.full = {n: float(res.params[n]) for n in res.free if n != name}
        self.scale = float(res.mle_retvals.get("scale", 1.0))
        self.at = [res.model.full_names.index(n) for n in self.full]
        self._plan = None  # the problem of the first held value's fit (see _searched)
        # The highest the profile reached (a point above res.llf means the
        # fit is not at the highest maximum).
        self.top = (res.llf, float(res.params[name]))

    def problems(self, value, *neighbours):
        """The core's problems of the refits at the held value, in order:
        from the full fit's estimates, the neighbours' maximisers (each
        start moved inside the space, none twice) and the start search; none
        where the fit refuses the held value."""
        model = self.res.model
        fixed = dict(self.res.fixed, **{self.name: float(value)})
        searched = self._searched(fixed)
        if searched is None:
            return []
        held = dict(fixed, **({"mu": 0.0} if model.mean == "zero" else {}))
        space = Space(model.init, fixed)
        out, tried = [], []
        for start in (self.full, *neighbours):
            if start is None:
                continue
            start = self._inside(start, fixed, space)
            if start in tried or start_error(start, held, model.init):
                continue
            tried.append(start)
            out.append(dict(searched, search=0, start=np.array(
                [start.get(n, math.nan) for n in model.full_names])))
        out.append(searched)
        return out

    def pick(self, value, outcomes):
        """(llf, maximiser by name) at the held value from the outcomes of
        problems(value, ...): the first of the highest finite maxima; llf
        -inf where every refit failed."""
        best = (-math.inf, None)
        for o in outcomes:
            if "error" in o or not math.isfinite(o["llf"]) or not o["llf"] > best[0]:
                continue
            best = (float(o["llf"]),
                    {n: float(o["params"][k]) for n, k in zip(self.full, self.at)})
        if best[0] > self.top[0]:
            self.top = (best[0], float(value))
        return best

    def _searched(self, fixed):
        """The checked problem of the fit with `fixed` held, from the start
        search; None where the fit refuses it. The fit's checks read the
        held value only through the space's rule on the held values
        together, and under the diffuse start through phi (the periods with
        a term): the first value's plan serves the others with their value
        set in it."""
        model = self.res.model
        if self._plan is None or (self.name == "phi" and model.init == "diffuse"):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    self._plan = model._plan(fixed=fixed, cov_type="none", threads=1).problem
                except (ValueError, ArithmeticError):
                    return None
            return self._plan
        held = dict(fixed, **({"mu": 0.0} if model.mean == "zero" else {}))
        if fixed_error(held, model.init):
            return None
        values = np.array(self._plan["fixed"])
        values[model.full_names.index(self.name)] = fixed[self.name]
        return dict(self._plan, fixed=values)

    def _inside(self, start, fixed, space=None):
        """The warm start moved into the space left by the held values
        (space: that space, when at hand)."""
        out = dict(start)
        space = Space(self.res.model.init, fixed) if space is None else space
        for n in out:
            lo, hi = space.bound(n)[:2]
            if lo == 0.0:
                out[n] = max(out[n], _WARM * (1.0 if n in GARCH else self.scale))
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


def _held_range(res, name, scale):
    """The bounds (lo, hi) of the parameter and the closest values to them
    it can be held at: an open bound moved inside by _INSIDE (of the
    series' spread for a bound 0 of a standard deviation), a closed one
    itself."""
    lo, hi, lo_open, hi_open = Space(res.model.init, res.fixed).bound(name)
    held_lo, held_hi = lo, hi
    if lo_open and math.isfinite(lo):
        held_lo += _INSIDE * (scale if lo == 0.0 and math.isinf(hi) else 1.0)
    if hi_open and math.isfinite(hi):
        held_hi -= _INSIDE
    return (lo, hi), (held_lo, held_hi)


def _end(res, name, side, target, scale):
    """(end, note) of one side of the interval: the first value on the path
    outward from the estimate where the profile falls to the target, the
    bound where it does not before it (note: one-sided), +-inf where a side
    has no bound and the profile does not fall (note). A generator: it
    yields each point it needs, (held value, neighbours' maximisers), and is
    sent the profile there, (llf, maximiser); its value is (end, note)."""
    (lo, hi), (held_lo, held_hi) = _held_range(res, name, scale)
    edge, bound = (lo, held_lo) if side < 0 else (hi, held_hi)
    est = float(res.params[name])
    se = float(res.bse[name])
    size = scale if name in IN_DATA_UNITS else 1.0
    # Half a standard error, not less than _MIN_STEP of the parameter's size
    # (a standard error of a parameter on or near a bound can be nearly 0).
    least = _MIN_STEP * max(abs(est), size)
    step = max(_STEP_SE * se, least) if math.isfinite(se) and se > 0 else 50.0 * least
    if (bound - est) * side <= 0.0:
        return edge, f"the estimate is on the bound {edge:.6g}, the interval's end"
    inner, inner_params, f_inner = est, {n: float(res.params[n]) for n in res.free
                                         if n != name}, res.llf
    for _ in range(_STEPS):
        v = inner + side * step
        at_bound = (bound - v) * side <= 0.0
        if at_bound:
            v = bound
        f, params = yield v, (inner_params,)
        if not f > target:  # the end lies in (inner, v]
            end = yield from _refine((inner, inner_params, f_inner - target),
                                     (v, params, f - target), target)
            return end, None
        if at_bound:
            return edge, (f"the profile stays above the cut-off up to the bound "
                          f"{edge:.6g}; the interval is one-sided, ending at the bound")
        inner, inner_params, f_inner, step = v, params, f, _GROW * step
    end = -math.inf if side < 0 else math.inf
    return end, (f"the profile does not fall to the cut-off within "
                 f"{abs(inner - est):.6g} of the estimate; that end is open")


def _refine(inside, outside, target):
    """The held value between inside's and outside's (value, maximiser,
    profile less target) where the profile crosses the target, by regula
    falsi with the Illinois halving. The profile is above the target at
    inside and at or below it at outside; neither end is evaluated again,
    so a bracket stays a bracket. A generator as _end."""
    inner, inner_params, f_in = inside
    outer, outer_params, f_out = outside
    if not math.isfinite(f_out):
        f_out = -1.0
    last = 0
    for _ in range(_REFINE):
        if abs(outer - inner) <= _XTOL * max(1.0, abs(outer)):
            break
        v = inner + (outer - inner) * f_in / (f_in - f_out)
        width = outer - inner
        # Keep the trial point away from the ends (bisect if it would not).
        if not (abs(v - inner) > 1e-3 * abs(width) and abs(outer - v) > 1e-3 * abs(width)):
            v = 0.5 * (inner + outer)
        f, params = yield v, (inner_params, outer_params)
        g = f - target
        if g > 0.0:
            inner, inner_params, f_in = v, params, g
            if last > 0:
                f_out *= 0.5
            last = 1
        else:
            outer, outer_params, f_out = v, params, (g if math.isfinite(g) else -1.0)
            if last < 0:
                f_in *= 0.5
            last = -1
    return 0.5 * (inner + outer)


def _run(ends, threads):
    """Drives every end's generator (each with its _Profile) side by side:
    each round, the refits of every point the ends ask for in one batch of
    the core. Returns the ends' values in order."""
    out = [None] * len(ends)
    asked = {}
    for k, (gen, _) in enumerate(ends):
        try:
            asked[k] = next(gen)
        except StopIteration as stop:
            out[k] = stop.value
    while asked:
        jobs = {k: ends[k][1].problems(v, *near) for k, (v, near) in asked.items()}
        flat = [p for job in jobs.values() for p in job]
        # The start searches, the longest refits, first: none is left to
        # start when the others are done.
        order = sorted(range(len(flat)), key=lambda i: flat[i]["search"] == 0)
        got = [None] * len(flat)
        for i, outcome in zip(order, _core.fit_many([flat[i] for i in order],
                                                    threads=threads)):
            got[i] = outcome
        outcomes = iter(got)
        again = {}
        for k, job in jobs.items():
            gen, profile = ends[k]
            try:
                again[k] = gen.send(profile.pick(asked[k][0], [next(outcomes) for _ in job]))
            except StopIteration as stop:
                out[k] = stop.value
        asked = again
    return out


def profile_intervals(res, alpha=0.05, threads=0):
    """({name: (lower, upper)}, {name: note}) for the free parameters at
    level 1 - alpha: the ends, and a note for each parameter with an end
    that is a bound (one-sided there) or open, or whose profile rose above
    the fit's maximum. Every parameter's two ends run side by side, their
    refits in batches on the core's threads (threads: 0, every processor)."""
    cut = 0.5 * float(stats.chi2.ppf(1.0 - alpha, 1))
    target = res.llf - cut
    scale = float(res.mle_retvals.get("scale", 1.0))
    names = list(res.free)
    profiles = {name: _Profile(res, name) for name in names}
    ends = [(_end(res, name, side, target, scale), profiles[name])
            for name in names for side in (-1.0, 1.0)]
    found = iter(_run(ends, threads))
    ends_out, notes = {}, {}
    for name in names:
        profile = profiles[name]
        (lower, note_lo), (upper, note_hi) = next(found), next(found)
        ends_out[name] = (lower, upper)
        said = [n for n in (note_lo, note_hi) if n]
        if profile.top[0] > res.llf + 1e-6 * max(1.0, abs(res.llf)):
            said.append(f"the profile reaches {profile.top[0]:.6g} at {profile.top[1]:.6g}, "
                        f"above the fit's {res.llf:.6g}: the fit is not at the highest maximum")
        if said:
            notes[name] = "; ".join(said)
    return ends_out, notes


# What the coverage study found (python/study/coverage_study.py; its table is
# docs/estimation.md, its coverage section), for each series length it ran: the 95 %
# interval whose coverage over its three settings and six parameters was
# nearest the level at its worst, that worst coverage, and the worst of the
# Wald robust intervals.
STUDIED = {200: ("profile", 0.916, 0.236), 1000: ("profile", 0.908, 0.400)}
_HOW = {"profile": 'the profile intervals (conf_int(method="profile"))',
        "bootstrap": "the bootstrap's percentile intervals (res.bootstrap().conf_int())",
        "robust": "the Wald robust intervals (conf_int())",
        "classic": 'the Wald classic intervals (a fit with cov_type="classic")'}


def study_note(nobs):
    """The summary's line on which interval the coverage study supports at
    the length it ran nearest nobs (on a log scale)."""
    T = min(STUDIED, key=lambda t: (abs(math.log(max(nobs, 1) / t)), t))
    method, worst, wald = STUDIED[T]
    return (f"Intervals: at T = {T}, the length the coverage study ran nearest this sample's "
            f"(docs/estimation.md, coverage), supports {_HOW[method]}: their 95 % "
            f"intervals held the true value in at least {100 * worst:.0f} % of replications "
            f"for every setting and parameter, the Wald robust ones shown here in as few as "
            f"{100 * wald:.0f} %.")
