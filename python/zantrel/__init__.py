"""zantrel: a Kalman filter for a scalar AR(1) state whose observation-noise
variance is scaled by a GARCH(1,1)-type factor driven by the filter's own
innovations, with its exact-gradient log-likelihood, estimation and
diagnostics.

    y_t     = mu + a_t + e_t,      Var(e_t)   = sigma_eps^2 * h_t * x_t
    a_{t+1} = phi * a_t + eta_t,   Var(eta_t) = sigma_eta^2
    h_{t+1} = (1 - beta - alpha) + beta * h_t + alpha * v_t^2 / sigma_eps^2,  h_0 = 1

filter() and loglik() are the shipped native libraries' pass (no mean, no
missing values; the filter's parameters by name) and give their bits; GarchStateSpace is the estimable model
(a constant mean, missing values as NaN, a stationary, known or exact
diffuse start). fit_many() fits many series at once, on the local cores or
on a Dask cluster.
"""
from ._version import __version__
from .exceptions import (BoundaryWarning, ConvergenceWarning, FewObservationsWarning,
                         HessianWarning, IdentificationWarning, LocalMaximaWarning,
                         MultiplierWarning, ZantrelWarning)
from .many import fit_many
from .model import PARAM_NAMES, GarchStateSpace, load
from .passes import filter_rows, loglik
from .results import GarchStateSpaceResults
from .simulate import simulate

__all__ = ["filter", "loglik", "simulate", "load", "fit_many", "GarchStateSpace",
           "GarchStateSpaceResults", "PARAM_NAMES", "ConvergenceWarning", "ZantrelWarning",
           "BoundaryWarning", "HessianWarning", "FewObservationsWarning", "IdentificationWarning",
           "LocalMaximaWarning", "MultiplierWarning"]


def __getattr__(name):
    # zantrel.filter is the pass of filter_rows: the name is the shipped
    # entry's, kept out of this module's globals, where it would hide the
    # builtin filter.
    if name == "filter":
        return filter_rows
    raise AttributeError(f"module 'zantrel' has no attribute {name!r}")


def __dir__():
    return sorted([*globals(), "filter"])
