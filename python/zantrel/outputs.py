"""What the core's pass of the model gives a fitted model, and the numbers
every part of its results reads: the per-period outputs (the filter's rows,
each period's kind and whether it has a term, the filtered state, F, H, the
level with the regression effects and the fitted values, each period's
log-likelihood term), the state after the sample, the standardized
innovations, and the Ljung-Box statistic over them. The bottom layer of the
results: it imports none of their modules."""
import math

import numpy as np
import pandas as pd
from scipy import stats

from ._core import autocorrelations as core_autocorrelations
from ._core import model_outputs, smooth
from . import noise
from .dating import span
from .inputs import _future_exog
from .parameters import ALL_NAMES, CORE_ORDER, core_values


def core_params(model, full, state_var=None):
    """The core's eight values for the model's parameters `full` (its 6 + k
    over full_names): the start of the state is the model's ((0, 0) under
    the diffuse start, which does not read them); state_var: the state's
    variance at the corner of the stationary start (model.start_values)."""
    a0, p0 = model.start_values(full, state_var)
    a0, p0 = (0.0, 0.0) if a0 is None else (a0, p0)
    return core_values(full, a0, p0)


def model_pass(model, full, start=None, state_var=None):
    """The core's pass of the model at `full` (6 + k, data units): a dict of
    the per-period outputs (rows, kinds, term, filtered_state,
    filtered_state_var, F, H, level, fitted, llf_obs), the end state `end`
    and the number of periods with a term `terms`; with regressors the pass
    runs on y less z'gamma and the level and fitted values carry z'gamma.
    start: (a, P, h) predicted for the first period, a known state (the
    periods continue a sample from its end), or None for the model's start;
    state_var: as core_params."""
    z = gamma = None
    if model.exog is not None:
        z, gamma = model.exog, np.asarray(full[len(ALL_NAMES):], dtype=float)
    out = model_outputs(model.y, model.x, core_params(model, full, state_var), z=z,
                        gamma=gamma, diffuse=model.init == "diffuse", start=start,
                        nu=float(full[ALL_NAMES.index("nu")]), sample_h0=model.h0 == "sample")
    v, inv_f = out["rows"][0], out["rows"][2]
    with np.errstate(invalid="ignore"):
        innovations = v * np.sqrt(inv_f)
    # No innovation where a period tells nothing: missing or diffuse.
    innovations[~out["term"]] = np.nan
    out["standardized"] = innovations
    return out


# The tests of the innovations take at most this many lags, and at most one
# per this many innovations (statsmodels' default); below that many there are
# no tests.
DIAGNOSTIC_LAGS = 10
PER_LAG = 5


def default_lags(n, lags=None):
    """The lags the tests of n innovations use: min(10, n // 5) by default,
    never more than n // 5."""
    most = n // PER_LAG
    return min(DIAGNOSTIC_LAGS, most) if lags is None else min(int(lags), most)


def autocorrelations(z, lags):
    """r_1 .. r_lags of z about its mean (the biased estimator), summed by
    the core in the order of the periods (no BLAS: the same bits with any)."""
    return core_autocorrelations(np.ascontiguousarray(z, dtype=float), int(lags))


def ljung_box(z, lags, model_df=0, method="ljungbox"):
    """The Ljung-Box (or Box-Pierce) statistics of no autocorrelation in z at
    each lag in `lags` (increasing, from 1), from the autocorrelations about
    z's mean (statsmodels' acf, biased form), with their chi-squared
    p-values on lag - model_df degrees of freedom (NaN where that is not
    positive or an autocorrelation is not finite)."""
    n, wanted = z.size, list(lags)
    r = autocorrelations(z, wanted[-1])
    if method == "ljungbox":
        terms = r * r / (n - np.arange(1, r.size + 1)) * n * (n + 2.0)
    else:
        terms = n * r * r
    q = np.array([math.fsum(terms[:k]) for k in wanted])
    df = np.array(wanted) - model_df
    with np.errstate(invalid="ignore"):
        p = np.where(df > 0, stats.chi2.sf(q, np.maximum(df, 1)), np.nan)
    return q, p


class Fit:
    """The fitted model's numbers in plain form: y (NaN where missing), x,
    the parameters by name, the mean, the start, the core's pass outputs
    (pass_) and the state after the sample, and the data's index."""

    def __init__(self, res):
        model = res.model
        for name, value in zip(CORE_ORDER, res._core_params()):
            setattr(self, name, float(value))
        self.y = np.ascontiguousarray(np.asarray(model.y, dtype=float))
        self.T = self.y.size
        self.x = (np.ones(self.T) if model.x is None
                  else np.ascontiguousarray(np.asarray(model.x, dtype=float)))
        self.diffuse = model.init == "diffuse" and res._start is None
        self.index = model.index
        self.name = model.endog_name
        self.pass_ = res._pass
        self.rows = np.asarray(res.rows)
        self.kinds = np.asarray(res.kinds)
        self.end = tuple(float(e) for e in res.filter_end)
        # (a, P, h) the pass started from: the model's start (h = 1, or under
        # h0="sample" the first period's factor from the sample), or a given state.
        h1 = float(self.rows[3][0]) if getattr(model, "h0", 1) == "sample" else 1.0
        self.start = (self.a0, self.p0, h1) if res._start is None else tuple(res._start)
        self.model = model
        # The one-step innovations' t degrees of freedom, None for normal ones.
        self.nu = noise.of_results(res)
        self.full = res._full_params
        # The regressors' share of the mean in the sample, z_t'gamma as the
        # core sums it (None without exog).
        self.effect = model.exog_effect(res._full_params)

    @property
    def H(self):
        """Observation-noise variance in force each period, sigma_eps^2 h_t x_t."""
        return self.pass_["H"]

    def future_effect(self, exog, steps, what):
        """z'gamma of the `steps` periods given by exog (None without exog)."""
        z = _future_exog(self.model, exog, steps, what)
        return None if z is None else self.model.exog_effect(self.full, z)

    def wrap(self, values, name=None, index=None):
        """A Series over the data's index when the data had one."""
        index = self.index if index is None else index
        if self.index is None:
            return values
        return pd.Series(values, index=index, name=name)

    def future_index(self, steps, warn=True):
        """Index of the `steps` periods after the sample (None for numpy
        data): dated by the index's frequency, a RangeIndex or stepped
        integer index continued with its step, else numbered by position
        T, T + 1, ... (with statsmodels' ValueWarning)."""
        return self.span(self.T, self.T + steps - 1, warn)

    def span(self, start, end, warn=True):
        """Index of positions start .. end, which may run past the sample."""
        return span(self.index, self.T, start, end, warn)


def fit_of(res):
    """The results' Fit, made once."""
    cache = res.__dict__.setdefault("_outputs", {})
    if "fit" not in cache:
        cache["fit"] = Fit(res)
    return cache["fit"]


def smoothed(res):
    """The smoother's (state, state_var, noise, noise_var) over the results'
    rows, made once."""
    cache = res.__dict__.setdefault("_outputs", {})
    if "smooth" not in cache:
        f = fit_of(res)
        cache["smooth"] = smooth(f.rows, f.x, f.phi, f.sigma_eta, f.sigma_eps,
                                       kinds=f.kinds)
    return cache["smooth"]


def time_axis(index, size):
    """What to plot the periods against, and its label: y's dates or
    numbers when it has them, else the period's position."""
    if isinstance(index, pd.PeriodIndex):
        return index.to_timestamp(), index.name or "date"
    if isinstance(index, pd.DatetimeIndex):
        return index, index.name or "date"
    if index is not None and not isinstance(index, pd.RangeIndex) and \
            pd.api.types.is_numeric_dtype(index.dtype):
        return np.asarray(index), index.name or "index"
    return np.arange(size), (index.name if index is not None and index.name else "period")
