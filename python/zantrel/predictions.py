"""What a fit predicts: one step ahead inside the sample (the core's fitted
values and innovation variances), forecasts after it from the state the
sample ends in (exact where the forecast is Gaussian, simulated where it is
not), and series drawn from the fitted model."""
import math
import warnings

import numpy as np
import pandas as pd
from scipy import stats

from ._core import forecast_ahead, simulate_paths
from .dating import locate
from .exceptions import MultiplierWarning
from .outputs import fit_of

# Below this many paths the simulated intervals' quantiles are not worth
# showing (at 95 % the tails would hold fewer than 2.5 paths each).
MIN_SIMULATIONS = 100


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
        return pd.DataFrame({f"lower {self.name}": lo, f"upper {self.name}": hi},
                            index=self._index)

    def summary_frame(self, alpha=0.05):
        """DataFrame: mean, mean_se, mean_ci_lower, mean_ci_upper, and the
        expected variance factor and innovation variance."""
        lo, hi = self._bounds(alpha)
        index = (self._index if self._index is not None else
                 pd.RangeIndex(self._first, self._first + self._mean.size))
        return pd.DataFrame({"mean": self._mean, "mean_se": np.sqrt(self._var),
                             "mean_ci_lower": lo, "mean_ci_upper": hi,
                             "variance_factor": self._h, "innovation_variance": self._F},
                            index=index)


def _future_x(steps, x):
    if x is None:
        return np.ones(steps)
    x = np.asarray(x, dtype=float)
    if x.ndim != 1 or x.size != steps:
        raise ValueError(f"x must hold one multiplier for each of the {steps} steps, "
                         f"got shape {x.shape}")
    if not np.all(np.isfinite(x)) or np.any(x < 0):
        raise ValueError("x must hold finite multipliers >= 0")
    return np.ascontiguousarray(x)


def _forecast_x(f, steps, x):
    """The future multipliers of a forecast: as given, else 1 in each step,
    with a warning when the fit's own x were not all 1."""
    if x is None and not np.all(f.x == 1.0):
        warnings.warn(f"the fit's variance multipliers x are not all 1 (the last is "
                      f"{f.x[-1]:g}); the forecast takes x = 1 in each of its {steps} "
                      "step(s): give x, the future multipliers", MultiplierWarning,
                      stacklevel=3)
    return _future_x(steps, x)


def _steps(steps, name="steps"):
    if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)) or steps < 1:
        raise ValueError(f"{name} must be a positive integer, got {steps!r}")
    return int(steps)


def _rng(seed):
    return seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)


def _exact(f, steps):
    """Whether a forecast `steps` ahead is Gaussian, its intervals exact: one
    step ahead, or any horizon when alpha = 0 (h ahead then does not depend
    on future innovations)."""
    return f.alpha == 0.0 or steps == 1


def _method(f, steps, method, simulations):
    """The forecast's method ("analytic" where it is exact and "simulation"
    elsewhere, when not given) and its paths (refusing too few where the
    intervals would come from them)."""
    exact = _exact(f, steps)
    if method is None:
        method = "analytic" if exact else "simulation"
    if method not in ("analytic", "simulation"):
        raise ValueError(f"method must be 'analytic' or 'simulation', got {method!r}")
    if method == "analytic" and not exact:
        raise ValueError("analytic intervals more than one step ahead are exact only with "
                         "alpha = 0 (h ahead then does not depend on future innovations); "
                         "use method='simulation'")
    if method == "simulation" and not exact:
        simulations = _steps(simulations, "simulations")
        if simulations < MIN_SIMULATIONS:
            raise ValueError(f"simulations={simulations}: intervals more than one step ahead "
                             f"come from the simulated paths' quantiles, which need at least "
                             f"{MIN_SIMULATIONS} paths")
    return method, simulations


def _ahead(f, steps, x, effect=None, method="analytic", simulations=0, seed=None):
    """Mean, variance, E h, E F over the `steps` periods after the sample,
    which are exact, and the simulated paths (or None) with the method."""
    a, P, h = f.end
    if not (math.isfinite(a) and math.isfinite(P)):
        raise ValueError("the state after the sample is not finite (every period missing "
                         "under the diffuse start?); no forecast")
    # The core: the exact part (step 1 always; every step when alpha = 0),
    # and for the rest the innovations form simulated from the state after
    # the sample, its moments taken about the exact mean.
    z = None
    if method == "simulation" and not _exact(f, steps):
        z = _rng(seed).standard_normal((simulations, steps))
    mean, var, hs, Fs, exact, paths = forecast_ahead(
        x, steps, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha, a, P, h, f.mu, z=z)
    if exact.all():
        method = "analytic"
    bad = np.flatnonzero(~(np.isfinite(mean) & np.isfinite(var)))
    if bad.size:
        i = int(bad[0])
        warnings.warn(f"the forecast is not finite from step {i + 1} on: with multipliers x up "
                      f"to {float(np.max(x[:i + 1])):g} its variance overflows a double",
                      RuntimeWarning, stacklevel=3)
    if effect is not None:
        # The core's mean and paths are mu + the state's; the regressors'
        # share is known and shifts both.
        mean = mean + effect
        if paths is not None:
            paths = paths + effect
    return mean, var, hs, Fs, exact, paths, method


def _position(f, where, default, name, last=False):
    """A period's position from a position, a label or a date (see
    zantrel.dating.locate); `default` when where is None."""
    if where is None:
        return default
    return locate(f.index, f.T, where, name, last)


class Predictions:
    """The predictions, forecasts and simulations of GarchStateSpaceResults."""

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
        f = fit_of(self)
        x = _forecast_x(f, steps, x)
        method, simulations = _method(f, steps, method, simulations)
        effect = f.future_effect(exog, steps, "get_forecast")
        mean, var, hs, Fs, exact, paths, method = _ahead(f, steps, x, effect, method,
                                                         simulations, seed)
        return PredictionResults(mean, var, hs, Fs, f.future_index(steps), f.name, method,
                                 paths, exact, first=f.T)

    def forecast(self, steps=1, x=None, exog=None):
        """The exact forecast mean of y for the `steps` periods after the sample
        (exog: their regressors, when the model has exog)."""
        steps = _steps(steps)
        f = fit_of(self)
        effect = f.future_effect(exog, steps, "forecast")
        mean = _ahead(f, steps, _future_x(steps, x), effect)[0]
        index = f.future_index(steps)
        if index is None:
            return mean
        return pd.Series(mean, index=index, name="predicted_mean")

    def get_prediction(self, start=None, end=None, x=None, method=None, simulations=10000,
                       seed=None, exog=None):
        """Predictions of y over periods start .. end (inclusive; default the
        whole sample): one step ahead from the filter inside the sample (mean
        mu + a_t (+ z_t'gamma), variance F_t), forecasts (get_forecast's) past
        it. start and end: positions (negative from the end), labels, or dates
        at the index's resolution ("2008" is its first period for start, its
        last for end), past the sample too, as in statsmodels. x and exog: the
        multipliers and the regressors of the periods after the sample up to
        end."""
        f = fit_of(self)
        start = _position(f, start, 0, "start")
        end = _position(f, end, max(start, f.T - 1), "end", last=True)
        if end < start:
            raise ValueError(f"end ({end}) comes before start ({start})")
        stop = min(end, f.T - 1) + 1
        sl = slice(start, max(stop, start))
        mean = np.array(f.pass_["fitted"][sl])
        var = np.array(f.pass_["F"][sl])
        hs, Fs = f.rows[3][sl], var
        inside = mean.size
        paths, exact = None, np.ones(inside, bool)
        used = "analytic"
        if end >= f.T:
            steps = end - f.T + 1
            xf = _forecast_x(f, steps, x)
            method, simulations = _method(f, steps, method, simulations)
            effect = f.future_effect(exog, steps, "get_prediction past the sample")
            m2, v2, h2, F2, e2, p2, used = _ahead(f, steps, xf, effect, method, simulations,
                                                  seed)
            # Forecasts of periods before a start past the sample are dropped.
            skip = max(start - f.T, 0)
            mean, var = np.concatenate([mean, m2[skip:]]), np.concatenate([var, v2[skip:]])
            hs, Fs = np.concatenate([hs, h2[skip:]]), np.concatenate([Fs, F2[skip:]])
            exact = np.concatenate([exact, e2[skip:]])
            if p2 is not None:
                paths = np.full((p2.shape[0], exact.size), np.nan)
                paths[:, inside:] = p2[:, skip:]
        index = f.span(start, end)
        return PredictionResults(mean, var, hs, Fs, index, f.name, used, paths, exact, first=start)

    def predict(self, start=None, end=None, x=None, **kwargs):
        """get_prediction(start, end, x, ...).predicted_mean, as statsmodels'
        predict (one-step-ahead inside the sample; dynamic prediction is not
        offered)."""
        return self.get_prediction(start, end, x, **kwargs).predicted_mean

    def simulate(self, nsimulations, repetitions=1, anchor="start", x=None, seed=None, exog=None):
        """Series drawn from the fitted model's innovations form: from its start
        (a0, p0 and h = 1, or the state a pass continued from; not for the
        diffuse start) with anchor="start", or from the state after the sample
        with anchor="end". x: the multipliers of the simulated periods (default
        1). exog: their regressors, when the model has exog (with
        anchor="start" and nsimulations the sample's length, the sample's own
        by default). Returns nsimulations values, or nsimulations x
        repetitions; for pandas data a Series (a DataFrame) over the sample's
        index from its start, or over the periods after it."""
        n = _steps(nsimulations, "nsimulations")
        reps = _steps(repetitions, "repetitions")
        f = fit_of(self)
        x = _future_x(n, x)
        if exog is None and anchor == "start" and f.model.exog is not None and n == f.T:
            effect = f.model.exog_effect(f.full)
        else:
            effect = f.future_effect(exog, n, f"simulate(anchor={anchor!r})")
        if anchor == "start":
            if f.diffuse:
                raise ValueError("the diffuse start has no distribution to draw from; "
                                 "use anchor='end' or fit with a stationary or known start")
            a, P, h = f.start
            index = f.span(0, n - 1)
        elif anchor == "end":
            a, P, h = f.end
            index = f.future_index(n)
        else:
            raise ValueError(f"anchor must be 'start' or 'end', got {anchor!r}")
        z = _rng(seed).standard_normal((reps, n))
        y = simulate_paths(z, x, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha, a, P, h,
                                 f.mu).T
        if effect is not None:
            y = y + effect[:, None]
        out = y[:, 0] if reps == 1 else y
        if index is None:
            return np.array(out)
        return pd.Series(out, index=index, name=f.name) if reps == 1 else pd.DataFrame(out, index=index)
