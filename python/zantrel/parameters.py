"""The model's parameters as every part of the package names them: their
names and order, the parameter space (bounds, the room beta and alpha share,
the checks of given values), the convergence tolerance, the core's order of
its eight values, the stationary start, and what the core's covariance
status means. All of it is read from the core's parameter space
(estimation/space.h), the one owner of these rules; no other module states
them. Imports nothing of the package but the core, so that the model, its
results and the simulation all build on it."""
import math

import zantrel._core as _core

# The seven, in the core's order; a model's regression effects follow them.
ALL_NAMES = tuple(_core.FIT_PARAM_NAMES)


def index(name):
    """The position of a parameter among the seven (the core's order)."""
    try:
        return ALL_NAMES.index(name)
    except ValueError:
        raise ValueError(f"{name!r} is not one of the parameters {list(ALL_NAMES)}") from None


# Each parameter's position, looked up by its name in the core's order.
_PHI, _SETA, _SEPS, _BETA, _ALPHA, _MU, _NU = (
    index(n) for n in ("phi", "sigma_eta", "sigma_eps", "beta", "alpha", "mu", "nu"))
# The constant mean (left out under mean='zero'), the degrees of freedom of
# Student-t noise (left out under dist='normal', where the core holds nu at
# +inf), and the five every model has.
MEAN_NAME = ALL_NAMES[_MU]
NU_NAME = ALL_NAMES[_NU]
PARAM_NAMES = tuple(n for n in ALL_NAMES if n not in (MEAN_NAME, NU_NAME))
# The observation noise, and the variance factor's start.
DISTS = ("normal", "t")
H0S = (1, "sample")
# The two weights of the variance factor that share the room 1 - (the held ones).
GARCH = (ALL_NAMES[_BETA], ALL_NAMES[_ALPHA])
# The seven in the data's units (the regression effects are too, per unit of
# their regressor); the others have none.
IN_DATA_UNITS = tuple(_core.SPACE_IN_DATA_UNITS)
# What beta + alpha stays below.
GARCH_ROOM = _core.SPACE_GARCH_ROOM
# The starts of the state.
INITS = tuple(_core.FIT_INITS)
# A fit has converged when the largest entry of the projected gradient of the
# mean negative log-likelihood, in the natural parameters, is at most GTOL.
GTOL = _core.FIT_GTOL
# The most regressors in the mean.
MAX_EFFECTS = _core.FIT_MAX_EFFECTS
# The core's eight values (its params and derivatives), in the core's order:
# the six parameters less mu, then a0, p0, mu.
CORE_ORDER = _core.MODEL_PARAM_ORDER
# How close to a bound of the space an estimate counts as on it, relative to the
# bound's scale (the series' spread for a standard deviation, the room fixed GARCH
# parameters leave for beta and alpha, 1 for phi).
EDGE = 1e-4
# What the core's covariance status means for the user.
COV_TROUBLE = {
    "not finite": "the log-likelihood is not finite at the estimates; no covariance",
    "singular": "the Hessian is singular at the estimates; no standard errors",
    "indefinite": "the Hessian is not negative definite at the estimates (not a strict "
                  "maximum); standard errors unreliable"}


def _six(values):
    """The seven as the core takes them from a dict by name (NaN for those absent)."""
    return [float(values.get(n, math.nan)) for n in ALL_NAMES]


def box(bounds):
    """The user's box as the core takes it, (lower, upper) over the seven (NaN
    for no bound), from a dict {name: (lo, hi)} with None for an open side."""
    lower, upper = [math.nan] * len(ALL_NAMES), [math.nan] * len(ALL_NAMES)
    for name, (lo, hi) in (bounds or {}).items():
        k = index(name)
        lower[k] = math.nan if lo is None else float(lo)
        upper[k] = math.nan if hi is None else float(hi)
    return lower, upper


def box_error(bounds, fixed, init):
    """Why the user's bounds (a dict {name: (lo, hi)}) cannot narrow the space
    the held values (a dict by name) leave, or None: a bound outside the
    space's range (the reason names the parameter and that range), lower not
    below upper, a bound on a held parameter."""
    lower, upper = box(bounds)
    return _core.space_check_box(init, _six(fixed), lower, upper)


class Space:
    """The parameter space of a fit with this init and these held values (a
    dict by name): the room they leave for the free ones of beta and alpha,
    and each parameter's range as a free one, the core's, narrowed by the
    user's bounds ({name: (lo, hi)}) where given."""

    def __init__(self, init, fixed=None, bounds=None):
        self.init = init
        lower, upper = box(bounds) if bounds else (None, None)
        space = _core.space(init, _six(fixed or {}), lower, upper)
        self.budget = space["budget"]
        self._bounds = dict(zip(ALL_NAMES, space["bounds"]))
        self._boxed = dict(zip(ALL_NAMES, space["boxed"]))

    def boxed(self, name):
        """Whether the user's bounds narrow this parameter's range."""
        return self._boxed.get(name, False)

    def bound(self, name):
        """(lo, hi, lo_open, hi_open) of a parameter; a regression effect has none."""
        return self._bounds.get(name, (-math.inf, math.inf, True, True))

    def clip(self, name, lo, hi):
        """The interval (lo, hi) cut at the parameter's bounds."""
        b_lo, b_hi = self.bound(name)[:2]
        return max(lo, b_lo), min(hi, b_hi)


def budget(init, fixed):
    """The room the held beta and alpha (a dict by name) leave the free ones."""
    return Space(init, fixed).budget


def value_error(name, value, init, held):
    """Why one value of a parameter (a regression effect by its name too) is
    outside the space, or None; held: a value held by the fit or given to
    the model (sigma_eta may be 0 there), else a start."""
    k = ALL_NAMES.index(name) if name in ALL_NAMES else len(ALL_NAMES)
    return _core.space_check_value(init, k, float(value), bool(held), str(name))


def fixed_error(fixed, init):
    """Why the held values (a dict by name, each already inside its range)
    are outside the space together, or None: beta and alpha with no room
    left, sigma_eta at 0 where phi would have no information, mu under the
    diffuse start with phi at 1."""
    return _core.space_check_fixed(init, _six(fixed))


def start_error(start, fixed, init):
    """Why the starts (a dict by name) of the free parameters are outside
    the space the held values (a dict by name) leave, or None."""
    return _core.space_check_start(init, _six(fixed), _six(start))


def point_error(params, init):
    """Why the given values (in ALL_NAMES' order) are outside the space, or None;
    without a value of nu the point has normal noise (nu = inf)."""
    values = [float(v) for v in params[:len(ALL_NAMES)]]
    if len(values) == _NU:
        values.append(math.inf)
    return _core.space_check_point(init, values)


def stationary_p0(phi, sigma_eta):
    """The state's stationary variance, sigma_eta^2 / (1 - phi^2) (|phi| < 1),
    as the core's fit takes it."""
    return _core.stationary_p0(float(phi), float(sigma_eta))


def at_corner(params):
    """Whether the six (in ALL_NAMES' order) stand at the corner of the
    stationary start: |phi| = 1 with sigma_eta = 0, the state's stationary
    variance sigma_eta^2 / (1 - phi^2) a limit of 0/0 there, which a fit
    estimates as the state's first variance (space.h)."""
    return abs(float(params[_PHI])) == 1.0 and float(params[_SETA]) == 0.0


def core_values(params, a0, p0):
    """The core's eight values, in CORE_ORDER, from the six parameters (in
    ALL_NAMES' order) and the start (a0, p0)."""
    named = dict(zip(ALL_NAMES, params), a0=a0, p0=p0)
    return [named[n] for n in CORE_ORDER]
