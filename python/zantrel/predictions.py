"""What a fit predicts: one step ahead inside the sample (the core's fitted
values and innovation variances), forecasts after it from the state the
sample ends in (exact where the forecast's law is known: one step ahead,
and with normal innovations any horizon when alpha = 0; simulated where it
is not), and series drawn from the fitted model, with the fit's innovations
(normal, or scaled t under dist="t": zantrel.noise)."""
import math
import warnings

import numpy as np
import pandas as pd

from . import noise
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
    conf_int(alpha), summary_frame(alpha). nu: the degrees of freedom of
    the one-step predictive's scaled t (None: normal), whose quantiles give
    the exact periods' intervals."""

    def __init__(self, mean, var, h, F, index, name, method, paths=None, exact=None, first=0,
                 nu=None):
        self._first = first  # period number of the first prediction (numpy data)
        self.nu = nu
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
        q = noise.ppf(1.0 - alpha / 2.0, self.nu)
        sd = np.sqrt(self._var)
        lo, hi = self._mean - q * sd, self._mean + q * sd
        if self.simulated is not None and not self._exact.all():
            cols = np.flatnonzero(~self._exact)
            qs = np.quantile(self.simulated, [alpha / 2.0, 1.0 - alpha / 2.0], axis=0)
            lo[cols], hi[cols] = qs[0, cols], qs[1, cols]
        return lo, hi

    def conf_int(self, alpha=0.05):
        """(1 - alpha) prediction intervals, periods x 2: mean -/+ q sd where
        the period's law is known (q the normal quantile at 1 - alpha/2, or
        the unit-variance t's under dist="t"), the simulated paths' alpha/2
        and 1 - alpha/2 quantiles elsewhere. A DataFrame for pandas data."""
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
    """Whether a forecast `steps` ahead has intervals of a known law: one
    step ahead (the one-step predictive, normal or scaled t), or with normal
    innovations any horizon when alpha = 0 (h ahead then does not depend on
    future innovations, and a sum of normal innovations is normal; a sum of
    t's is not a t)."""
    return steps == 1 or (f.alpha == 0.0 and f.nu is None)


def _method(f, steps, method, simulations):
    """The forecast's method ("analytic" where it is exact and "simulation"
    elsewhere, when not given) and its paths (refusing too few where the
    intervals would come from them)."""
    exact = _exact(f, steps)
    if method is None:
        method = "analytic" if exact else "simulation"
    if method not in ("analytic", "simulation", "bootstrap"):
        raise ValueError(f"method must be 'analytic', 'simulation' or 'bootstrap', "
                         f"got {method!r}")
    if method == "bootstrap":
        simulations = _steps(simulations, "simulations")
        if simulations < MIN_SIMULATIONS:
            raise ValueError(f"simulations={simulations}: bootstrap intervals come from the "
                             f"paths' quantiles, which need at least {MIN_SIMULATIONS} paths")
        if np.count_nonzero(np.isfinite(f.pass_["standardized"])) < 2:
            raise ValueError("the bootstrap resamples the sample's standardized innovations, "
                             "and the sample has fewer than 2")
        return method, simulations
    if method == "analytic" and not exact:
        if f.nu is not None:
            raise ValueError("analytic intervals more than one step ahead are exact only "
                             "with normal innovations (under dist='t' a sum of future t "
                             "innovations is not a t); use method='simulation'")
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


def _ahead(f, steps, x, effect=None, method="analytic", simulations=0, seed=None,
           state=None):
    """Mean, variance, E h, E F over the `steps` periods after the sample
    (or after the state `state`, (a, P, h) predicted for a period of it),
    which are exact, whether each period's intervals are of a known law,
    and the simulated paths (or None) with the method. Under dist="t" the
    paths are drawn with unit-variance t's and only the first step's
    intervals are exact; the mean, and with alpha = 0 the variance, E h and
    E F, stay exact at every horizon (they depend on the draws' mean and
    variance only)."""
    a, P, h = f.end if state is None else state
    if not (math.isfinite(a) and math.isfinite(P)):
        raise ValueError("the predicted state is not finite (the periods before it all "
                         "missing or diffuse?); no forecast from it")
    # The core: the exact part (step 1 always; every step when alpha = 0),
    # and for the rest the innovations form simulated from the state after
    # the sample, its moments taken about the exact mean.
    z = None
    if method == "simulation" and not _exact(f, steps):
        z = noise.draws(_rng(seed), (simulations, steps), f.nu)
    if method == "bootstrap":
        return _bootstrap_ahead(f, steps, x, effect, simulations, seed, (a, P, h))
    mean, var, hs, Fs, exact, paths = forecast_ahead(
        x, steps, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha, a, P, h, f.mu, z=z)
    if f.nu is not None:
        # The moments the core gives as exact are; the intervals past the
        # first step are the t paths' (with alpha = 0 the core draws none).
        exact = exact & (np.arange(steps) == 0)
        if z is not None and paths is None:
            paths = simulate_paths(z, x, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha,
                                   a, P, h, f.mu)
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


def _bootstrap_ahead(f, steps, x, effect, simulations, seed, state):
    """Filtered historical simulation: the innovations form run from the
    state, its standard normal draws replaced by draws with replacement
    from the sample's standardized one-step innovations v_t / sqrt(F_t).
    The mean stays exact (it does not depend on the draws' distribution,
    only on their mean 0); the variance, E h and E F are the paths' where
    they are not exact, and every period's intervals are the paths'
    quantiles (not exact anywhere: the draws are not normal)."""
    a, P, h = state
    mean, var, hs, Fs, exact, _ = forecast_ahead(
        x, steps, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha, a, P, h, f.mu)
    pool = f.pass_["standardized"]
    pool = np.asarray(pool[np.isfinite(pool)], dtype=float)
    z = np.ascontiguousarray(_rng(seed).choice(pool, size=(simulations, steps), replace=True))
    paths, hp, Fp, _ = simulate_paths(z, x, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha,
                                      a, P, h, f.mu, states=True)
    paths = np.asarray(paths)
    later = ~np.asarray(exact, bool)
    var = np.where(later, np.mean((paths - mean) ** 2, axis=0), var)
    hs = np.where(later, np.mean(hp, axis=0), hs)
    Fs = np.where(later, np.mean(Fp, axis=0), Fs)
    if effect is not None:
        mean, paths = mean + effect, paths + effect
    return mean, var, hs, Fs, np.zeros(steps, bool), paths, "bootstrap"


def _horizon(f, steps):
    """The number of periods a forecast covers: `steps` itself when it is a
    count, else the periods up to the one it names (a date or a label past
    the sample)."""
    if isinstance(steps, (int, np.integer)) and not isinstance(steps, (bool, np.bool_)):
        return _steps(steps)
    end = locate(f.index, f.T, steps, "end", True)
    if end < f.T:
        last = f.T - 1 if f.index is None else f.index[-1]
        raise ValueError(f"end={steps!r} is not after the sample's last period ({last}); "
                         "a forecast's end must be a step count or a period after it")
    return end - f.T + 1


def _dynamic(f, dynamic, start, end):
    """The first period predicted without its own and later observations:
    for dynamic=False none inside the sample is (the first after the sample,
    or end + 1), start for True, start + dynamic for an integer offset, the
    period named by a label or a date; never past the sample's end, after
    which every prediction is a forecast."""
    if dynamic is False or dynamic is None:
        return min(end + 1, f.T)
    if dynamic is True:
        return start
    if isinstance(dynamic, (int, np.integer)) and not isinstance(dynamic, np.bool_):
        if dynamic < 0:
            raise ValueError(f"dynamic={dynamic!r}: the offset from start must be >= 0")
        d = start + int(dynamic)
    else:
        d = locate(f.index, f.T, dynamic, "dynamic", False)
    if d < start:
        raise ValueError(f"dynamic={dynamic!r} comes before start ({start})")
    return min(d, end + 1, f.T)


def _position(f, where, default, name, last=False):
    """A period's position from a position, a label or a date (see
    zantrel.dating.locate); `default` when where is None."""
    if where is None:
        return default
    return locate(f.index, f.T, where, name, last)


class Predictions:
    """The predictions, forecasts and simulations of GarchStateSpaceResults."""

    def get_forecast(self, steps=1, x=None, method=None, simulations=10000, seed=None, exog=None):
        """Forecasts of y for the periods after the sample: `steps` of them,
        or up to the period `steps` names when it is a date or a label past
        the sample ("2012Q4" on a quarterly index), as statsmodels.

        x: the future variance multipliers (default 1), one per step. exog: the
        regressors of those periods (steps x k), needed when the model has exog.
        method: "analytic" (exact intervals: one step ahead, normal or under
        dist="t" the scaled t's; with normal innovations any horizon when
        alpha = 0), "simulation" (the innovations form simulated
        `simulations` times from the state after the sample, seeded by `seed`,
        with the fit's innovations, normal or unit-variance t draws; the mean
        stays exact and periods that are exact stay analytic),
        "bootstrap" (filtered historical simulation: the same paths with the
        normal draws replaced by draws with replacement from the sample's
        standardized one-step innovations; intervals from the paths at every
        horizon), or None for "analytic" where it is exact and "simulation"
        elsewhere. Returns a PredictionResults."""
        f = fit_of(self)
        steps = _horizon(f, steps)
        x = _forecast_x(f, steps, x)
        method, simulations = _method(f, steps, method, simulations)
        effect = f.future_effect(exog, steps, "get_forecast")
        mean, var, hs, Fs, exact, paths, method = _ahead(f, steps, x, effect, method,
                                                         simulations, seed)
        return PredictionResults(mean, var, hs, Fs, f.future_index(steps), f.name, method,
                                 paths, exact, first=f.T, nu=f.nu)

    def forecast(self, steps=1, x=None, exog=None):
        """The exact forecast mean of y for the periods after the sample, up to
        `steps` (a count, or a date or label past the sample; exog: their
        regressors, when the model has exog)."""
        f = fit_of(self)
        steps = _horizon(f, steps)
        effect = f.future_effect(exog, steps, "forecast")
        mean = _ahead(f, steps, _future_x(steps, x), effect)[0]
        index = f.future_index(steps)
        if index is None:
            return mean
        return pd.Series(mean, index=index, name="predicted_mean")

    def get_prediction(self, start=None, end=None, dynamic=False, x=None, method=None,
                       simulations=10000, seed=None, exog=None):
        """Predictions of y over periods start .. end (inclusive; default the
        whole sample): one step ahead from the filter inside the sample (mean
        mu + a_t (+ z_t'gamma), variance F_t), forecasts (get_forecast's) past
        it. start and end: positions (negative from the end), labels, or dates
        at the index's resolution ("2008" is its first period for start, its
        last for end), past the sample too, as in statsmodels.

        dynamic: False (one step ahead throughout), True (from start on), an
        integer offset from start, or a period (position, label, date): from
        that period d on the predictions are forecasts from the state
        predicted for d, the observations from d on not used, as
        statsmodels' dynamic prediction; where alpha > 0 their variance more
        than one step on is simulated (method, simulations and seed as in
        get_forecast). x and exog: the multipliers and the regressors of the
        periods after the sample up to end."""
        f = fit_of(self)
        start = _position(f, start, 0, "start")
        end = _position(f, end, max(start, f.T - 1), "end", last=True)
        if end < start:
            raise ValueError(f"end ({end}) comes before start ({start})")
        d = _dynamic(f, dynamic, start, end)
        # One step ahead over start .. d - 1 (the sample's part of it).
        stop = min(d, f.T)
        sl = slice(start, max(stop, start))
        mean = np.array(f.pass_["fitted"][sl])
        var = np.array(f.pass_["F"][sl])
        hs, Fs = f.rows[3][sl], var
        inside = mean.size
        paths, exact = None, np.ones(inside, bool)
        used = "analytic"
        if end >= d:
            # Forecasts from the state predicted for d: the sample's own
            # multipliers and regressors while inside it, the given ones after.
            first = max(d, start)
            steps = end - d + 1
            within = max(min(f.T, end + 1) - d, 0)
            later = steps - within
            xf = f.x[d:d + within]
            ef = None if f.effect is None else np.asarray(f.effect[d:d + within])
            if later:
                xf = np.concatenate([xf, _forecast_x(f, later, x)])
                e2 = f.future_effect(exog, later, "get_prediction past the sample")
                ef = None if e2 is None else np.concatenate([ef, e2])
            state = None if d >= f.T else (float(f.rows[4][d]), float(f.rows[5][d]),
                                           float(f.rows[3][d]))
            method, simulations = _method(f, steps, method, simulations)
            m2, v2, h2, F2, e2, p2, used = _ahead(f, steps, np.ascontiguousarray(xf), ef,
                                                  method, simulations, seed, state)
            # Forecasts of periods before a start past d are dropped.
            skip = first - d
            mean, var = np.concatenate([mean, m2[skip:]]), np.concatenate([var, v2[skip:]])
            hs, Fs = np.concatenate([hs, h2[skip:]]), np.concatenate([Fs, F2[skip:]])
            exact = np.concatenate([exact, e2[skip:]])
            if p2 is not None:
                paths = np.full((p2.shape[0], exact.size), np.nan)
                paths[:, inside:] = p2[:, skip:]
        index = f.span(start, end)
        return PredictionResults(mean, var, hs, Fs, index, f.name, used, paths, exact, first=start,
                                 nu=f.nu)

    def predict(self, start=None, end=None, dynamic=False, x=None, **kwargs):
        """get_prediction(start, end, dynamic, x, ...).predicted_mean, as
        statsmodels' predict."""
        return self.get_prediction(start, end, dynamic, x, **kwargs).predicted_mean

    def simulate(self, nsimulations, repetitions=1, anchor="start", x=None, seed=None, exog=None):
        """Series drawn from the fitted model's innovations form: from its start
        (a0, p0 and h = 1, or the state a pass continued from; not for the
        diffuse start) with anchor="start", from the state after the sample
        with anchor="end", or from the state the filter predicts for a period
        of the sample with anchor a position, a label or a date (the draws
        then follow from that period on, as statsmodels' anchor). x: the
        multipliers of the simulated periods (default 1). exog: their
        regressors, when the model has exog (the sample's own by default for
        periods inside it). The innovations are the fit's: normal, or under
        dist="t" scaled t's of variance F_t. Returns nsimulations values, or nsimulations x
        repetitions; for pandas data a Series (a DataFrame) over the periods
        from the anchor on."""
        n = _steps(nsimulations, "nsimulations")
        reps = _steps(repetitions, "repetitions")
        f = fit_of(self)
        x = _future_x(n, x)
        first = _anchor(f, anchor)
        if exog is None and f.model.exog is not None and first + n <= f.T:
            effect = np.asarray(f.effect[first:first + n])
        else:
            effect = f.future_effect(exog, n, f"simulate(anchor={anchor!r})")
        if first == 0 and f.diffuse:
            raise ValueError("the diffuse start has no distribution to draw from; "
                             "use anchor='end' or fit with a stationary or known start")
        if first == 0:
            a, P, h = f.start
        elif first == f.T:
            a, P, h = f.end
        else:
            a, P, h = (float(f.rows[4][first]), float(f.rows[5][first]),
                       float(f.rows[3][first]))
            if not (math.isfinite(a) and math.isfinite(P)):
                raise ValueError(f"anchor={anchor!r}: the state predicted for that period is "
                                 "not finite (still diffuse); anchor later")
        index = f.span(first, first + n - 1)
        z = noise.draws(_rng(seed), (reps, n), f.nu)
        y = simulate_paths(z, x, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha, a, P, h,
                                 f.mu).T
        if effect is not None:
            y = y + effect[:, None]
        out = y[:, 0] if reps == 1 else y
        if index is None:
            return np.array(out)
        return pd.Series(out, index=index, name=f.name) if reps == 1 else pd.DataFrame(out, index=index)


def _anchor(f, anchor):
    """The period simulate() draws from: 0 for "start", the first after the
    sample for "end", else the period a position, label or date names (at
    most the first after the sample)."""
    if isinstance(anchor, str) and anchor in ("start", "end"):
        return 0 if anchor == "start" else f.T
    try:
        first = locate(f.index, f.T, anchor, "anchor", False)
    except ValueError as e:
        raise ValueError(f"{e}; anchor is 'start', 'end' or a period of the sample") from None
    if first > f.T:
        raise ValueError(f"anchor={anchor!r} lies past the first period after the sample "
                         f"({f.T}); anchor at 'end' or a period of the sample")
    return first
