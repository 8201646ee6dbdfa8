"""The warnings a fit can raise.

Non-convergence is statsmodels' own ConvergenceWarning, so that code which
filters or escalates it for statsmodels' models does the same for these.
The others say why a converged fit's numbers still need care.
"""
from statsmodels.tools.sm_exceptions import ConvergenceWarning


class ZantrelWarning(UserWarning):
    """Base class of the model's own warnings."""


class BoundaryWarning(ZantrelWarning):
    """An estimate lies at the edge of the parameter space (a standard
    deviation near 0, alpha or beta near 0, alpha + beta near 1, |phi|
    near 1 under the stationary start): its standard error and test are not
    those of an interior maximum."""


class HessianWarning(ZantrelWarning):
    """The Hessian at the estimates is not negative definite (or cannot be
    inverted): not a strict maximum, and the standard errors are unreliable."""


class IdentificationWarning(ZantrelWarning):
    """At the estimates the likelihood cannot tell some parameters apart
    (beta and alpha with sigma_eps at 0; mu under the diffuse start with phi
    near 1): they get no test."""


class LocalMaximaWarning(ZantrelWarning):
    """The start search found local maxima of the log-likelihood within a few
    units of the best, or the best was not the one the default start leads
    to: the estimates depend on where the optimiser starts."""


class MultiplierWarning(ZantrelWarning):
    """A forecast after a fit whose variance multipliers x are not all 1 was
    asked for without the future x: it takes x = 1, which the fit's periods
    did not."""


class FewObservationsWarning(ZantrelWarning):
    """Fewer observed periods per free parameter than the fit is reliable
    with (fewer than ten per parameter)."""


__all__ = ["ConvergenceWarning", "ZantrelWarning", "BoundaryWarning", "HessianWarning",
           "FewObservationsWarning", "IdentificationWarning", "LocalMaximaWarning", "MultiplierWarning"]
