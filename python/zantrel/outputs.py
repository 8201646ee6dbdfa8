"""What a fit answers: the filtered and smoothed state, the conditional
volatility, forecasts with intervals, in-sample predictions and simulation
from the fitted model.

Given the data up to t - 1 the variance factor h_t is known, so each period
is a linear Gaussian step with observation variance H_t = sigma_eps^2 h_t x_t:
the smoother over the filter's own rows is exact. Forecasts more than one step
ahead are not Gaussian (h and P ahead depend on future innovations): their
mean is exact, their spread comes from simulating the innovations form from
the state after the sample, in the core.

The methods are attached to GarchStateSpaceResults by attach().
"""
import math

import numpy as np
from scipy import stats

from . import _core
from .model import CORE_ORDER, _future_exog


# -- what the results object holds, whatever its version ---------------------

class _Fit:
    """The fitted model's numbers in plain form: y (NaN where missing), x,
    the five parameters, the mean, the start, the filter's rows and the
    state after the sample, and the data's index."""

    def __init__(self, res):
        model = res.model
        for name, value in zip(CORE_ORDER, res._core_params()):
            setattr(self, name, float(value))
        self.y = np.ascontiguousarray(np.asarray(model.y, dtype=float))
        self.T = self.y.size
        self.x = (np.ones(self.T) if model.x is None
                  else np.ascontiguousarray(np.asarray(model.x, dtype=float)))
        self.diffuse = model.init == "diffuse"
        self.index = model.index
        self.name = model.endog_name
        self.rows = np.asarray(res.rows)
        self.kinds = np.asarray(res.kinds)
        self.end = tuple(float(e) for e in res.filter_end)
        # The regressors' share of the mean, z_t'gamma, in the sample (None
        # without exog), and how to form it for other periods.
        self.model = model
        self.full = res._th
        self.effect = model.exog_effect(res._th)

    def level(self, a, effect):
        """The mean of y from the state's: mu + a, or (mu + z'gamma) + a."""
        return self.mu + a if effect is None else (self.mu + effect) + a

    def future_effect(self, exog, steps, what):
        """z'gamma of the `steps` periods given by exog (None without exog)."""
        z = _future_exog(self.model, exog, steps, what)
        return None if z is None else self.model.exog_effect(self.full, z)

    @property
    def H(self):
        """Observation-noise variance in force each period, sigma_eps^2 h_t x_t."""
        return (self.sigma_eps * self.sigma_eps * self.rows[3]) * self.x

    def wrap(self, values, name=None, index=None):
        """A Series over the data's index when the data had one."""
        index = self.index if index is None else index
        if self.index is None:
            return values
        import pandas as pd
        return pd.Series(values, index=index, name=name)

    def future_index(self, steps):
        """Index of the `steps` periods after the sample (None for numpy data)."""
        if self.index is None:
            return None
        import pandas as pd
        idx = self.index
        if isinstance(idx, (pd.DatetimeIndex, pd.PeriodIndex)) and idx.freq is not None:
            return pd.date_range(idx[-1], periods=steps + 1, freq=idx.freq)[1:] \
                if isinstance(idx, pd.DatetimeIndex) else \
                pd.period_range(idx[-1], periods=steps + 1, freq=idx.freq)[1:]
        if isinstance(idx, pd.RangeIndex) or (idx.dtype.kind in "iu" and idx.size and
                                              np.all(np.diff(idx.to_numpy()) == 1)):
            start = int(idx[-1]) + 1 if idx.size else 0
            return pd.RangeIndex(start, start + steps)
        return pd.RangeIndex(self.T, self.T + steps)


def _fit(res):
    cache = res.__dict__.setdefault("_outputs", {})
    if "fit" not in cache:
        cache["fit"] = _Fit(res)
    return cache["fit"]


def _smoothed(res):
    cache = res.__dict__.setdefault("_outputs", {})
    if "smooth" not in cache:
        f = _fit(res)
        cache["smooth"] = _core.smooth(f.rows, f.x, f.phi, f.sigma_eta, f.sigma_eps,
                                       kinds=f.kinds)
    return cache["smooth"]


# -- per-period outputs -------------------------------------------------------

def smoothed_state(self):
    """a_{t|T} = a_t + P_t r_{t-1}: the state given every observed period
    (without the mean mu). Shape (T,)."""
    return _fit(self).wrap(_smoothed(self)[0], "smoothed_state")


def smoothed_state_cov(self):
    """P_{t|T} = P_t - P_t^2 N_{t-1}: the smoothed state's variance. Shape (T,)."""
    return _fit(self).wrap(_smoothed(self)[1], "smoothed_state_cov")


def smoothed_measurement_disturbance(self):
    """E[e_t | y] = H_t (v_t / F_t - K_t r_t), the smoothed observation noise. Shape (T,)."""
    return _fit(self).wrap(_smoothed(self)[2], "smoothed_measurement_disturbance")


def smoothed_measurement_disturbance_cov(self):
    """Var[e_t | y] = H_t - H_t^2 (1/F_t + K_t^2 N_t). Shape (T,)."""
    return _fit(self).wrap(_smoothed(self)[3], "smoothed_measurement_disturbance_cov")


def _filtered(f):
    v, K, invF, h, a, P = f.rows
    H = f.H
    observed = f.kinds == _core.PERIOD_OBSERVED
    with np.errstate(invalid="ignore"):
        state = np.where(observed, a + P * (v * invF), a)
        var = np.where(observed, P - (P * P) * invF, P)
    # The diffuse period: the state is the observation less its noise.
    diffuse = f.kinds == _core.PERIOD_DIFFUSE
    state[diffuse] = v[diffuse] + a[diffuse]
    var[diffuse] = H[diffuse]
    return state, var


def filtered_state(self):
    """a_{t|t} = a_t + P_t v_t / F_t: the state given the periods up to t
    (a_t in a missing period; y_t - mu in the diffuse one). Shape (T,)."""
    f = _fit(self)
    return f.wrap(_filtered(f)[0], "filtered_state")


def filtered_state_cov(self):
    """P_{t|t} = P_t - P_t^2 / F_t (P_t when missing, H_t in the diffuse period). Shape (T,)."""
    f = _fit(self)
    return f.wrap(_filtered(f)[1], "filtered_state_cov")


def _prediction_variance(f):
    v, K, invF, h, a, P = f.rows
    with np.errstate(divide="ignore"):
        F = np.where(f.kinds == _core.PERIOD_OBSERVED, 1.0 / invF, f.H + P)
    return F


def forecasts(self):
    """mu + a_t (+ z_t'gamma with exog): the one-step-ahead prediction of y_t from the
    periods before it. Shape (T,)."""
    f = _fit(self)
    return f.wrap(f.level(f.rows[4], f.effect), "forecasts")


def forecasts_error(self):
    """v_t = y_t - mu - a_t (NaN in a missing period). Shape (T,)."""
    f = _fit(self)
    return f.wrap(np.array(f.rows[0]), "forecasts_error")


def forecasts_error_variance(self):
    """F_t = sigma_eps^2 h_t x_t + P_t (infinite in the diffuse stage). Shape (T,)."""
    f = _fit(self)
    return f.wrap(_prediction_variance(f), "forecasts_error_variance")


def conditional_volatility(self):
    """sqrt(sigma_eps^2 h_t x_t): the observation noise's standard deviation
    in force in each period. Shape (T,)."""
    f = _fit(self)
    return f.wrap(np.sqrt(f.H), "conditional_volatility")


def variance_factor(self):
    """h_t, the variance factor in force in each period. Shape (T,)."""
    f = _fit(self)
    return f.wrap(np.array(f.rows[3]), "variance_factor")


def end_state(self):
    """(a, P, h) predicted for period T, the period after the sample."""
    return _fit(self).end


# -- forecasts ---------------------------------------------------------------

class PredictionResults:
    """Predictions of y over a run of periods: the mean, its standard error,
    intervals, and for the volatility the expected variance factor and
    innovation variance. In statsmodels' manner: predicted_mean, se_mean,
    conf_int(alpha), summary_frame(alpha)."""

    def __init__(self, mean, var, h, F, index, name, method, paths=None, exact=None, first=0):
        self._first = first  # period number of the first prediction (numpy data)
        self._mean = np.asarray(mean, dtype=float)
        self._var = np.asarray(var, dtype=float)
        self._h = np.asarray(h, dtype=float)
        self._F = np.asarray(F, dtype=float)
        self._index = index
        self.name = name
        self.method = method
        # Simulated paths (paths x periods) for the periods that are not
        # exact (exact[i] False); None when every period is exact.
        self.simulated = paths
        self._exact = np.ones(self._mean.size, bool) if exact is None else np.asarray(exact)

    def _wrap(self, values, name):
        if self._index is None:
            return values
        import pandas as pd
        return pd.Series(values, index=self._index, name=name)

    @property
    def predicted_mean(self):
        """E[y_t | data], exact at every horizon."""
        return self._wrap(self._mean.copy(), "predicted_mean")

    @property
    def var_pred_mean(self):
        """Var[y_t | data]: exact where the period is (one step ahead, alpha = 0),
        else the simulated paths' mean square about the exact mean."""
        return self._wrap(self._var.copy(), "var_pred_mean")

    @property
    def se_mean(self):
        return self._wrap(np.sqrt(self._var), "se_mean")

    @property
    def predicted_variance_factor(self):
        """E[h_t | data]: exact one step ahead and with alpha = 0, else simulated."""
        return self._wrap(self._h.copy(), "predicted_variance_factor")

    @property
    def predicted_innovation_variance(self):
        """E[F_t | data], the expected one-step innovation variance."""
        return self._wrap(self._F.copy(), "predicted_innovation_variance")

    def _bounds(self, alpha):
        if not 0.0 < alpha < 1.0:
            raise ValueError(f"alpha must lie in (0, 1), got {alpha!r}")
        q = stats.norm.ppf(1.0 - alpha / 2.0)
        sd = np.sqrt(self._var)
        lo, hi = self._mean - q * sd, self._mean + q * sd
        if self.simulated is not None and not self._exact.all():
            cols = np.flatnonzero(~self._exact)
            qs = np.quantile(self.simulated, [alpha / 2.0, 1.0 - alpha / 2.0], axis=0)
            lo[cols], hi[cols] = qs[0, cols], qs[1, cols]
        return lo, hi

    def conf_int(self, alpha=0.05):
        """(1 - alpha) prediction intervals, periods x 2: mean -/+ z sd where
        the period is Gaussian, the simulated paths' alpha/2 and 1 - alpha/2
        quantiles elsewhere. A DataFrame for pandas data."""
        lo, hi = self._bounds(alpha)
        if self._index is None:
            return np.column_stack([lo, hi])
        import pandas as pd
        return pd.DataFrame({f"lower {self.name}": lo, f"upper {self.name}": hi},
                            index=self._index)

    def summary_frame(self, alpha=0.05):
        """DataFrame: mean, mean_se, mean_ci_lower, mean_ci_upper, and the
        expected variance factor and innovation variance."""
        import pandas as pd
        lo, hi = self._bounds(alpha)
        index = (self._index if self._index is not None else
                 pd.RangeIndex(self._first, self._first + self._mean.size))
        return pd.DataFrame({"mean": self._mean, "mean_se": np.sqrt(self._var),
                             "mean_ci_lower": lo, "mean_ci_upper": hi,
                             "variance_factor": self._h, "innovation_variance": self._F},
                            index=index)


def _future_x(f, steps, x):
    if x is None:
        return np.ones(steps)
    x = np.asarray(x, dtype=float)
    if x.ndim != 1 or x.size != steps:
        raise ValueError(f"x must hold one multiplier for each of the {steps} steps, "
                         f"got shape {x.shape}")
    if not np.all(np.isfinite(x)) or np.any(x < 0):
        raise ValueError("x must hold finite multipliers >= 0")
    return np.ascontiguousarray(x)


def _steps(steps, name="steps"):
    if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)) or steps < 1:
        raise ValueError(f"{name} must be a positive integer, got {steps!r}")
    return int(steps)


def _rng(seed):
    return seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)


def _ahead(f, steps, x, method, simulations, seed, effect=None):
    """Mean, variance, E h, E F over the `steps` periods after the sample,
    which are exact, and the simulated paths (or None)."""
    a, P, h = f.end
    if not (math.isfinite(a) and math.isfinite(P)):
        raise ValueError("the state after the sample is not finite (every period missing "
                         "under the diffuse start?); no forecast")
    analytic_ok = f.alpha == 0.0 or steps == 1
    if method is None:
        method = "analytic" if analytic_ok else "simulation"
    if method not in ("analytic", "simulation"):
        raise ValueError(f"method must be 'analytic' or 'simulation', got {method!r}")
    if method == "analytic" and not analytic_ok:
        raise ValueError("analytic intervals more than one step ahead are exact only with "
                         "alpha = 0 (h ahead then does not depend on future innovations); "
                         "use method='simulation'")
    # The core: the exact part (step 1 always; every step when alpha = 0),
    # and for the rest the innovations form simulated from the state after
    # the sample, its moments taken about the exact mean.
    z = None
    if method == "simulation" and not analytic_ok:
        z = _rng(seed).standard_normal((_steps(simulations, "simulations"), steps))
    mean, var, hs, Fs, exact, paths = _core.forecast_ahead(
        x, steps, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha, a, P, h, f.mu, z=z)
    if exact.all():
        method = "analytic"
    if effect is not None:
        # The core's mean and paths are mu + the state's; the regressors'
        # share is known and shifts both.
        mean = mean + effect
        if paths is not None:
            paths = paths + effect
    return mean, var, hs, Fs, exact, paths, method


def get_forecast(self, steps=1, x=None, method=None, simulations=10000, seed=None, exog=None):
    """Forecasts of y for the `steps` periods after the sample.

    x: the future variance multipliers (default 1), one per step. exog: the
    regressors of those periods (steps x k), needed when the model has exog.
    method: "analytic" (exact Gaussian intervals; one step ahead, or any
    horizon when alpha = 0), "simulation" (the innovations form simulated
    `simulations` times from the state after the sample, seeded by `seed`;
    the mean stays exact and periods that are exact stay analytic), or None
    for "analytic" where it is exact and "simulation" elsewhere.
    Returns a PredictionResults."""
    steps = _steps(steps)
    f = _fit(self)
    x = _future_x(f, steps, x)
    effect = f.future_effect(exog, steps, "get_forecast")
    mean, var, hs, Fs, exact, paths, method = _ahead(f, steps, x, method, simulations, seed,
                                                     effect)
    return PredictionResults(mean, var, hs, Fs, f.future_index(steps), f.name, method,
                             paths, exact, first=f.T)


def forecast(self, steps=1, x=None, exog=None):
    """The exact forecast mean of y for the `steps` periods after the sample
    (exog: their regressors, when the model has exog)."""
    steps = _steps(steps)
    f = _fit(self)
    x = _future_x(f, steps, x)
    effect = f.future_effect(exog, steps, "forecast")
    a, P, h = f.end
    mean = _core.forecast_ahead(x, steps, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha,
                                a, P, h, f.mu)[0]
    if effect is not None:
        mean = mean + effect
    index = f.future_index(steps)
    if index is None:
        return mean
    import pandas as pd
    return pd.Series(mean, index=index, name="predicted_mean")


def _position(f, where, default, name):
    if where is None:
        return default
    if isinstance(where, (int, np.integer)) and not isinstance(where, bool):
        return int(where) + (f.T if where < 0 else 0)
    if f.index is not None:
        try:
            return int(f.index.get_loc(where))
        except KeyError:
            pass
    raise ValueError(f"{name}={where!r} is neither a period number nor a label of the data")


def get_prediction(self, start=None, end=None, x=None, method=None, simulations=10000,
                   seed=None, exog=None):
    """One-step-ahead predictions of y over periods start .. end (inclusive;
    default the whole sample) from the filter: mean mu + a_t (+ z_t'gamma),
    variance F_t. An `end` past the sample continues with forecasts
    (get_forecast, with x the multipliers and exog the regressors of the
    periods after the sample)."""
    f = _fit(self)
    start = _position(f, start, 0, "start")
    end = _position(f, end, f.T - 1, "end")
    if not 0 <= start < f.T:
        raise ValueError(f"start must be a period of the sample (0 .. {f.T - 1}), got {start}")
    if end < start:
        raise ValueError(f"end ({end}) comes before start ({start})")
    stop = min(end, f.T - 1) + 1
    sl = slice(start, stop)
    mean = f.level(f.rows[4][sl], None if f.effect is None else f.effect[sl])
    var = _prediction_variance(f)[sl]
    hs, Fs = f.rows[3][sl], var
    paths, exact = None, np.ones(stop - start, bool)
    index = None if f.index is None else f.index[sl]
    used = "analytic"
    if end >= f.T:
        steps = end - f.T + 1
        xf = _future_x(f, steps, x)
        effect = f.future_effect(exog, steps, "get_prediction past the sample")
        m2, v2, h2, F2, e2, p2, used = _ahead(f, steps, xf, method, simulations, seed, effect)
        mean, var = np.concatenate([mean, m2]), np.concatenate([var, v2])
        hs, Fs = np.concatenate([hs, h2]), np.concatenate([Fs, F2])
        exact = np.concatenate([exact, e2])
        if p2 is not None:
            paths = np.full((p2.shape[0], exact.size), np.nan)
            paths[:, stop - start:] = p2
        if index is not None:
            index = index.append(f.future_index(steps))
    return PredictionResults(mean, var, hs, Fs, index, f.name, used, paths, exact, first=start)


# -- simulation from the fit ------------------------------------------------

def simulate(self, nsimulations, repetitions=1, anchor="start", x=None, seed=None, exog=None):
    """Series drawn from the fitted model's innovations form: from its start
    (a0, p0 and h = 1; not for the diffuse start) with anchor="start", or
    from the state after the sample with anchor="end". x: the multipliers of
    the simulated periods (default 1). exog: their regressors, when the
    model has exog (with anchor="start" and nsimulations the sample's
    length, the sample's own by default). Returns nsimulations values, or
    nsimulations x repetitions; pandas for pandas data with anchor="end"."""
    n = _steps(nsimulations, "nsimulations")
    reps = _steps(repetitions, "repetitions")
    f = _fit(self)
    x = _future_x(f, n, x)
    if exog is None and anchor == "start" and f.effect is not None and n == f.T:
        effect = f.model.exog_effect(f.full)
    else:
        effect = f.future_effect(exog, n, f"simulate(anchor={anchor!r})")
    if anchor == "start":
        if f.diffuse:
            raise ValueError("the diffuse start has no distribution to draw from; "
                             "use anchor='end' or fit with a stationary or known start")
        a, P, h = f.a0, f.p0, 1.0
        index = None
    elif anchor == "end":
        a, P, h = f.end
        index = f.future_index(n)
    else:
        raise ValueError(f"anchor must be 'start' or 'end', got {anchor!r}")
    z = _rng(seed).standard_normal((reps, n))
    y = _core.simulate_paths(z, x, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha, a, P, h,
                             f.mu).T
    if effect is not None:
        y = y + effect[:, None]
    out = y[:, 0] if reps == 1 else y
    if index is None:
        return np.array(out)
    import pandas as pd
    return pd.Series(out, index=index, name=f.name) if reps == 1 else pd.DataFrame(out, index=index)


_PROPERTIES = ("smoothed_state", "smoothed_state_cov", "smoothed_measurement_disturbance",
               "smoothed_measurement_disturbance_cov", "filtered_state", "filtered_state_cov",
               "forecasts", "forecasts_error", "forecasts_error_variance",
               "conditional_volatility", "variance_factor", "end_state")
_METHODS = ("get_forecast", "forecast", "get_prediction", "simulate")


def attach(cls):
    """Gives the results class the attributes and methods above (an
    attribute the class defines itself is kept)."""
    from . import plots
    g = globals()
    for name in _PROPERTIES:
        if name not in cls.__dict__:
            setattr(cls, name, property(g[name], doc=g[name].__doc__))
    for name in _METHODS:
        if name not in cls.__dict__:
            setattr(cls, name, g[name])
    for name in ("plot_components", "plot_forecast"):
        if name not in cls.__dict__:
            setattr(cls, name, getattr(plots, name))
