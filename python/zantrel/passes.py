"""The shipped native libraries' pass over numpy arrays: the filter's six
rows and its Gaussian log-likelihood with the exact gradient (no mean, no
missing values; the libraries' bits). The filter's seven parameters are
given by name; the older form with them in order after y and x still works,
with a DeprecationWarning."""
import warnings

from ._core import filter as core_filter
from ._core import loglik as core_loglik

FILTER_PARAMS = ("phi", "sigma_eta", "sigma_eps", "beta", "alpha", "a0", "p0")


def _named(what, args, given, order=FILTER_PARAMS):
    """The parameters by name from the keywords `given` (None where not
    given) and, in the deprecated form, the values `args` in `order`."""
    given = {n: v for n, v in given.items() if v is not None}
    if args:
        if len(args) > len(order):
            raise TypeError(f"{what}() takes at most {len(order) + 2} positional arguments "
                            f"({len(args) + 2} given)")
        warnings.warn(f"{what}(): give the filter's parameters by name "
                      f"({', '.join(FILTER_PARAMS)}); in order after y and x they are "
                      "deprecated", DeprecationWarning, stacklevel=3)
        twice = sorted(set(order[:len(args)]) & set(given))
        if twice:
            raise TypeError(f"{what}() got multiple values for {twice}")
        given.update(zip(order, args))
    missing = [n for n in FILTER_PARAMS if n not in given]
    if missing:
        raise TypeError(f"{what}() needs the filter's parameters {missing} (by name)")
    return given


def filter_rows(y, x=None, *args, phi=None, sigma_eta=None, sigma_eps=None, beta=None,
                alpha=None, a0=None, p0=None, out=None):
    """One filter pass: the 6 x T float64 array of rows v, K, 1/F, h, a, P
    (rows h, a, P hold the values before each period's update). x = None
    means a multiplier of 1 in every period. out: None, or a writeable
    C-contiguous float64 array of shape (6, T) sharing no memory with y or x,
    which is written and returned (no new array: a loop over many passes of
    one length reuses it). Non-finite inputs are not
    rejected: they give the infinities and NaNs of IEEE arithmetic, as the
    shipped libraries do. Exported as zantrel.filter."""
    p = _named("filter", args, dict(phi=phi, sigma_eta=sigma_eta, sigma_eps=sigma_eps,
                                    beta=beta, alpha=alpha, a0=a0, p0=p0))
    return core_filter(y, x, **p, out=out)


def loglik(y, x=None, *args, phi=None, sigma_eta=None, sigma_eps=None, beta=None, alpha=None,
           a0=None, p0=None, gradient=None):
    """Gaussian log-likelihood of one pass, -1/2 sum_t (log 2pi + log F_t +
    v_t^2/F_t). With gradient=True returns (value, derivatives), the
    derivatives with respect to phi, sigma_eta, sigma_eps, beta, alpha, a0,
    p0 in that order."""
    p = _named("loglik", args, dict(phi=phi, sigma_eta=sigma_eta, sigma_eps=sigma_eps,
                                    beta=beta, alpha=alpha, a0=a0, p0=p0, gradient=gradient),
               FILTER_PARAMS + ("gradient",))
    return core_loglik(y, x, **{"gradient": False, **p})
