"""The model's parameters as every part of the package names them: their
names and order, the core's order of its eight values, the stationary start,
and what the core's covariance status means. Imports nothing of the package
but the core, so that the model, its results and the simulation all build on
it."""
from . import _core

PARAM_NAMES = ("phi", "sigma_eta", "sigma_eps", "beta", "alpha")
MEAN_NAME = "mu"
ALL_NAMES = PARAM_NAMES + (MEAN_NAME,)
_PHI, _SETA, _SEPS, _BETA, _ALPHA, _MU = range(6)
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


def stationary_p0(phi, sigma_eta):
    """The state's stationary variance, sigma_eta^2 / (1 - phi^2) (|phi| < 1),
    as the core's fit takes it."""
    return _core.stationary_p0(float(phi), float(sigma_eta))


def core_values(params, a0, p0):
    """The core's eight values, in CORE_ORDER, from the six parameters (in
    ALL_NAMES' order) and the start (a0, p0)."""
    named = dict(zip(ALL_NAMES, params), a0=a0, p0=p0)
    return [named[n] for n in CORE_ORDER]
