"""The fitted model: estimates, standard errors by a chosen covariance
type, the filter at the estimates, diagnostics, the summary table and the
diagnostics plot. Names follow statsmodels' MLEResults and, for the
volatility, arch's results."""

import functools
import math
import numbers
import numpy as np
import pandas as pd
import textwrap
import warnings
from scipy import stats
from statsmodels.tools.sm_exceptions import ValueWarning

from . import _core, bootstrap, dating, edges
from . import plots
from .components import components as _components
from .exceptions import HessianWarning, MultiplierWarning
from .inputs import _future_exog, _values
from .parameters import _MU, _SEPS, CORE_ORDER, COV_TROUBLE, Space, core_values


COV_LABELS = {"robust": "robust (sandwich)", "classic": "classic (inverse Hessian)",
              "opg": "outer product of scores", "none": "none"}


def _ljung_box(z, lags):
    """Ljung-Box Q over lags 1..lags and its chi-squared p-value, from the
    autocorrelations of z about its mean (statsmodels' acf, biased form).
    Costs lags passes over z, so any length is cheap."""
    n = z.size
    r = autocorrelations(z, lags)
    if not np.isfinite(r).all():
        return math.nan, math.nan
    q = n * (n + 2.0) * math.fsum(float(r[k - 1]) ** 2 / (n - k) for k in range(1, lags + 1))
    return q, float(stats.chi2.sf(q, lags))


def autocorrelations(z, lags):
    """r_1 .. r_lags of z about its mean (the biased estimator), summed by
    the core in the order of the periods (no BLAS: the same bits with any)."""
    return _core.autocorrelations(np.ascontiguousarray(z, dtype=float), int(lags))


def _cell(value, width, decimals, small=True):
    """value right-aligned in width characters, one of them a space before
    it: fixed notation with up to `decimals` decimals while it fits, else
    exponent notation (also, with small, for a value that would show as 0)."""
    if value is None or math.isnan(value):
        return "nan".rjust(width)
    if not (small and value != 0 and abs(value) < 0.5 * 10.0 ** -decimals):
        for digits in range(decimals, -1, -1):
            text = f"{value:.{digits}f}"
            if len(text) <= width - 1:
                return text.rjust(width)
    for digits in range(max(decimals - 1, 1), -1, -1):
        text = f"{value:.{digits}e}"
        if len(text) <= width - 1:
            break
    return text.rjust(width)


def _time_axis(index, size):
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
        self.full = res._full_params
        self.effect = model.exog_effect(res._full_params)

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

    def future_index(self, steps, warn=True):
        """Index of the `steps` periods after the sample (None for numpy
        data): dated by the index's frequency, a RangeIndex or stepped
        integer index continued with its step, else numbered by position
        T, T + 1, ... (with statsmodels' ValueWarning)."""
        return self.span(self.T, self.T + steps - 1, warn)

    def span(self, start, end, warn=True):
        """Index of positions start .. end, which may run past the sample."""
        return dating.span(self.index, self.T, start, end, warn)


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


def _prediction_variance(f):
    v, K, invF, h, a, P = f.rows
    with np.errstate(divide="ignore"):
        F = np.where(f.kinds == _core.PERIOD_OBSERVED, 1.0 / invF, f.H + P)
    return F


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


def _forecast_x(f, steps, x):
    """The future multipliers of a forecast: as given, else 1 in each step,
    with a warning when the fit's own x were not all 1."""
    if x is None and not np.all(f.x == 1.0):
        warnings.warn(f"the fit's variance multipliers x are not all 1 (the last is "
                      f"{f.x[-1]:g}); the forecast takes x = 1 in each of its {steps} "
                      "step(s): give x, the future multipliers", MultiplierWarning,
                      stacklevel=3)
    return _future_x(f, steps, x)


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
    return dating.locate(f.index, f.T, where, name, last)


# Below this many paths the simulated intervals' quantiles are not worth
# showing (at 95 % the tails would hold fewer than 2.5 paths each).
MIN_SIMULATIONS = 100


def _simulations(f, steps, method, simulations):
    """Refuses too few paths where the intervals would come from them."""
    if method == "analytic" or f.alpha == 0.0 or steps <= 1:
        return simulations
    if isinstance(simulations, (int, np.integer)) and not isinstance(simulations, bool) \
            and 0 < simulations < MIN_SIMULATIONS:
        raise ValueError(f"simulations={simulations}: intervals more than one step ahead come "
                         f"from the simulated paths' quantiles, which need at least "
                         f"{MIN_SIMULATIONS} paths")
    return simulations


class GarchStateSpaceResults:
    """The fitted model. Made by GarchStateSpace.fit()."""

    def __init__(self, model, params, *, fixed, free, cov_type, mle_retvals, notes=(),
                 cov=None, llf=None, estimated=True):
        self.model = model
        # Parameters given (model.filter) rather than estimated: no Hessian
        # is needed for the OPG covariance, nor a maximum to check.
        self._estimated = estimated
        names = list(model.param_names)
        self.param_names = tuple(names)
        self._full_params = np.asarray(params, dtype=float)  # the six and the effects, data's units
        # One index for every Series over the parameters: building one costs more
        # than the fit of a short series.
        self._names = pd.Index(names, dtype=object)
        self.params = pd.Series(model._named(self._full_params), index=self._names, name="params")
        self.fixed = dict(fixed)
        # Indices (into the six) of the estimated parameters; mu under
        # mean='zero' is neither estimated nor a parameter.
        self._free = list(free)
        self.free = [model.full_names[k] for k in self._free]
        self.k_params = len(self._free)
        self.nobs = model.nobs
        self.nobs_missing = model.nobs_missing
        self.nobs_diffuse = model.nobs_diffuse
        # As statsmodels: the diffuse periods count as observations, and a
        # diffuse state counts as a parameter (Durbin and Koopman 2012, 7.4).
        self.nobs_effective = model.nobs
        self.df_model = self.k_params + model.nobs_diffuse
        self.mle_retvals = dict(mle_retvals)
        self.converged = bool(self.mle_retvals.get("converged", True))
        self.message = self.mle_retvals.get("message", "")
        self.iterations = self.mle_retvals.get("iterations", 0)
        self.cov_type = cov_type
        self.llf = model.loglike(self._full_params) if llf is None else float(llf)
        self.warning_list = list(notes)
        self._cov = self._covariance(cov)
        self._no_test = self._untested()
        self.warnings = [message for _, message in self.warning_list]

        # With regressors, the model's rows are the filter's on y - z'gamma.
        self._endog = model.adjusted_endog(self._full_params)
        self.rows, self.filter_end, self.kinds = _core.model_filter(
            self._endog, model.x, self._core_params(), diffuse=model.init == "diffuse",
            kinds=True)
        v, inv_f = self.rows[0], self.rows[2]
        with np.errstate(invalid="ignore"):
            z = v * np.sqrt(inv_f)
        # No innovation where a period tells nothing: missing or diffuse.
        z[self.kinds != _core.PERIOD_OBSERVED] = np.nan
        self._z = z

    @functools.cached_property
    def optima(self):
        """Every distinct local maximum the start search reached, best first:
        a DataFrame of llf, the parameters, converged and the start it came
        from (0 the default start). Built when asked for: a DataFrame costs
        more than the fit of a short series."""
        names = list(self.param_names)
        return pd.DataFrame(
            [dict(llf=o["llf"], **dict(zip(names, o["params"][:len(names)])),
                  converged=o["converged"], start=o["start"])
             for o in (self.mle_retvals.get("optima") or [])],
            columns=["llf", *names, "converged", "start"])

    # -- helpers -------------------------------------------------------------

    def _core_params(self):
        th = self._full_params
        a0, p0 = self.model.start_values(th)
        a0, p0 = (0.0, 0.0) if a0 is None else (a0, p0)
        return core_values(th, a0, p0)

    def _per_period(self, values, name=None):
        """A per-period output: a Series over y's index when y came with
        one, else the numpy array itself."""
        if self.model.index is None:
            return values
        return pd.Series(values, index=self.model.index, name=name)

    def _by_param(self, values, name):
        return pd.Series(np.asarray(values, dtype=float), index=self._names, name=name)

    def _covariance(self, given=None):
        """Covariance over all six parameters in the data's units (NaN rows
        and columns for the fixed ones): the fit's (given; its warnings are
        the fit's notes), or the core's at these estimates."""
        if len(self._free) == 0 or self.cov_type == "none":
            n = len(self.model.full_names)
            return np.full((n, n), np.nan)
        if given is None:
            given, status = self.model.covariance(self._full_params, self.cov_type, fixed=list(self.fixed))
            why = COV_TROUBLE.get(status)
            # At given parameters there is no maximum to miss.
            if why and (self._estimated or status != "indefinite"):
                self.warning_list.append((HessianWarning, why))
        return np.array(given)

    def _untested(self):
        """{name: why} for the free parameters with no Wald test: on a bound
        of the space, or not identified there."""
        m = self.model
        scale = float(self.mle_retvals.get("scale", 1.0))
        free = set(self.free)
        bounds = edges.at_bounds(self._full_params, free, Space(m.init, self.fixed), scale)
        lost = edges.unidentified(self._full_params, free, bounds, m.init == "diffuse",
                                  m.mean == "constant", x_zero=m.x_zero())
        return {**lost, **bounds}

    def bound_tests(self):
        """The likelihood-ratio test of the bound 0 for each free standard
        deviation estimated at 0: {name: (statistic, p-value)}, the p-value
        from 1/2 chi2_0 + 1/2 chi2_1."""
        cache = self.__dict__.setdefault("_bound_tests", {})
        for name in ("sigma_eta", "sigma_eps"):
            if name not in cache and self._no_test.get(name, "").endswith(f"{name} = 0"):
                cache[name] = edges.bound_lr_test(self, name)
        return dict(cache)

    # -- statsmodels' results attributes -------------------------------------

    def cov_params(self):
        """Covariance of the estimates, a DataFrame over the parameter names
        (NaN for fixed parameters)."""
        own = self.model._named_index
        names = list(self.param_names)
        return pd.DataFrame(self._cov[np.ix_(own, own)], index=names, columns=names)

    @property
    def bse(self):
        with np.errstate(invalid="ignore"):
            return self._by_param(self.model._named(np.sqrt(np.diag(self._cov))), "bse")

    @property
    def tvalues(self):
        with np.errstate(divide="ignore", invalid="ignore"):
            z = self.params.to_numpy() / self.bse.to_numpy()
        z[[i for i, n in enumerate(self.param_names) if n in self._no_test]] = np.nan
        return self._by_param(z, "tvalues")

    @property
    def zvalues(self):
        return self.tvalues

    @property
    def pvalues(self):
        return self._by_param(2.0 * stats.norm.sf(np.abs(self.tvalues.to_numpy())), "pvalues")

    def conf_int(self, alpha=0.05, method="wald"):
        """Intervals at level 1 - alpha, a DataFrame with columns 0 (lower)
        and 1 (upper); NaN for fixed parameters. method "wald": estimate
        +- the normal quantile times the standard error, cut at the bounds
        of the space, NaN for the parameters with no test (on a bound, or
        not identified). "profile": where twice the fall of the profile
        log-likelihood reaches the chi2_1 quantile (each free parameter held
        on a path of values and the others refitted), ending at a bound of
        the space where the profile does not fall that far before it (a
        one-sided interval); the result's attrs["notes"] ({name: text})
        says which ends are bounds or open, and where the profile rose
        above the fit's maximum."""
        if not 0 < alpha < 1:
            raise ValueError(f"alpha must lie in (0, 1), got {alpha!r}")
        if method not in ("wald", "profile"):
            raise ValueError(f"method must be 'wald' or 'profile', got {method!r}")
        if method == "profile":
            from .profile import profile_intervals
            ends, notes = profile_intervals(self, alpha)
            nan = (math.nan, math.nan)
            rows = [ends.get(n, nan) for n in self.param_names]
            out = pd.DataFrame({0: [r[0] for r in rows], 1: [r[1] for r in rows]},
                               index=list(self.param_names))
            out.attrs["notes"] = notes
            return out
        q = stats.norm.ppf(1.0 - alpha / 2.0)
        p, se = self.params.to_numpy(), self.bse.to_numpy()
        lo, hi = p - q * se, p + q * se
        space = Space(self.model.init, self.fixed)
        for i, n in enumerate(self.param_names):
            if n in self._no_test:
                lo[i] = hi[i] = np.nan
            else:
                lo[i], hi[i] = space.clip(n, lo[i], hi[i])
        return pd.DataFrame({0: lo, 1: hi}, index=list(self.param_names))

    def bootstrap(self, repetitions=200, client=None, seed=None, shrink=True, **kwargs):
        """Parametric bootstrap: draws from the fitted model (a parameter
        near a bound drawn at the bound unless shrink=False), refits each,
        standard errors and percentile intervals from their spread. On the
        local cores, or on a Dask cluster given its client; see
        zantrel.bootstrap.bootstrap."""
        return bootstrap.bootstrap(self, repetitions, client=client, seed=seed, shrink=shrink,
                                   **kwargs)

    # -- the same parameters on more data or other data (statsmodels' names) --

    def _like(self, y, x, quiet=True, z=None):
        """A model as this one (mean, start, regressors' names) over other
        data, with z its regressors' values (T x k) when it has them; quiet:
        its index is this one's continued, whose warnings were given already."""
        m = self.model
        exog = None
        if z is not None:
            exog = pd.DataFrame(z, columns=list(m.exog_names),
                                index=y.index if isinstance(y, pd.Series) else None)
        with warnings.catch_warnings():
            if quiet:
                warnings.simplefilter("ignore", ValueWarning)
            return type(m)(y, x, exog, mean=m.mean, init=m.init, a0=m.a0, p0=m.p0)

    def _carried(self, model, note, refit=False, fit_kwargs=None):
        """Results over `model` at these parameters, with this fit's
        covariance (statsmodels' 'custom' covariance); with refit, a new fit
        from these estimates, the same parameters held."""
        if refit:
            kw = dict(fit_kwargs or {})
            kw.setdefault("start_params", {n: float(self.params[n]) for n in self.free})
            kw.setdefault("fixed", dict(self.fixed) or None)
            kw.setdefault("cov_type", self.cov_type)
            return model.fit(**kw)
        if fit_kwargs:
            raise ValueError("fit_kwargs is for refit=True only: without it the parameters "
                             "and their covariance are this fit's")
        res = GarchStateSpaceResults(model, self._full_params, fixed=self.fixed, free=self._free,
                                     cov_type="none", mle_retvals=self.mle_retvals)
        res._cov, res.cov_type = self._cov.copy(), self.cov_type
        res._origin_notes = [note]
        return res

    def _new_data(self, endog, x, what):
        """(y values, x values or None, the index of the new periods) of data
        that continues this sample; a pandas endog must carry the index the
        sample's would continue with (statsmodels' check)."""
        y_new, index, _ = _values("y", endog, missing=True)
        if y_new.size == 0:
            raise ValueError(f"{what}: endog holds no period")
        m, T, n = self.model, self.model.y.size, y_new.size
        expected = None
        if m.index is not None:
            expected = dating.span(m.index, T, T, T + n - 1, warn_numbered=False)
            if index is not None and not dating.extendable(m.index):
                expected = index
            if index is not None and not index.equals(expected):
                raise ValueError(f"{what}: the given endog does not have an index that extends "
                                 f"the index of the model: expected {expected[0]} .. "
                                 f"{expected[-1]}, got {index[0]} .. {index[-1]}")
        if (x is None) != (m.x is None):
            raise ValueError(f"{what}: " + ("x for the new periods is needed (the model has x)"
                                            if x is None else "the model has no x"))
        x_new = None
        if x is not None:
            x_new, _, _ = _values("x", x, missing=False)
            if x_new.size != n:
                raise ValueError(f"{what}: x has {x_new.size} values for {n} new periods")
        return y_new, x_new, expected

    def _series(self, y, x, index):
        m = self.model
        if index is None:
            return y, x
        return (pd.Series(y, index=index, name=m.endog_name),
                None if x is None else pd.Series(x, index=index, name=m.exog_name))

    def append(self, endog, x=None, refit=False, fit_kwargs=None, exog=None):
        """These parameters over the sample with `endog` (the periods right
        after it) appended, as statsmodels' MLEResults.append; refit=True
        fits again from these estimates. x and exog: the new periods'
        multipliers and regressors (needed when the model has them)."""
        y_new, x_new, later = self._new_data(endog, x, "append")
        m = self.model
        z_new = _future_exog(m, exog, y_new.size, "append")
        z = None if z_new is None else np.concatenate([np.asarray(m.exog), z_new])
        y = np.concatenate([m.y, y_new])
        xs = None if m.x is None else np.concatenate([m.x, x_new])
        index = None if m.index is None else (
            dating.span(m.index, m.y.size, 0, y.size - 1, warn_numbered=False)
            if dating.extendable(m.index) else m.index.append(later))
        return self._carried(self._like(*self._series(y, xs, index), z=z),
                             "Parameters from a fit to the sample before the appended periods.",
                             refit, fit_kwargs)

    def apply(self, endog, x=None, refit=False, fit_kwargs=None, exog=None):
        """These parameters over a new sample unrelated to this one, as
        statsmodels' MLEResults.apply (the same mean and start); refit=True
        fits again from these estimates. exog: the new sample's regressors
        (needed when the model has them)."""
        z = _future_exog(self.model, exog, len(endog), "apply")
        return self._carried(self._like(endog, x, quiet=False, z=z),
                             "Parameters from a fit to another sample.", refit, fit_kwargs)

    def extend(self, endog, x=None, exog=None):
        """Results over the new periods `endog` only, which follow this sample,
        starting from the state after it (a, P and the variance factor h), as
        statsmodels' MLEResults.extend: the filter, log-likelihood, smoother and
        forecasts of the new periods given this sample's end state."""
        y_new, x_new, index = self._new_data(endog, x, "extend")
        a, P, _ = (float(v) for v in self.filter_end)
        m = self.model
        z_new = _future_exog(m, exog, y_new.size, "extend")
        y_s, x_s = self._series(y_new, x_new, index)
        exog_new = None if z_new is None else pd.DataFrame(
            z_new, columns=list(m.exog_names),
            index=y_s.index if isinstance(y_s, pd.Series) else None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ValueWarning)
            model = type(m)(y_s, x_s, exog_new, mean=m.mean, init="known", a0=a, p0=P)
        res = self._carried(model, "Parameters from a fit to the sample these periods "
                            "continue; the filter starts from its end state.")
        # The core starts h at 1; the new periods' filter from the end state
        # (h included) is the whole sample's filter over them.
        whole = self.append(endog, x, exog=exog)
        T = m.y.size
        res.rows = np.ascontiguousarray(np.asarray(whole.rows)[:, T:])
        res.filter_end = whole.filter_end
        terms = np.asarray(whole._periods[2])[T:]
        res.llf = math.fsum(terms)
        # llf_obs reads the per-period terms (the third entry) of this cache.
        res.__dict__["_periods"] = (res.llf, None, terms, None)
        res._z = np.asarray(whole._z)[T:].copy()
        res.__dict__.pop("_outputs", None)
        res.__dict__.pop("_diagnostics_cache", None)
        return res

    @property
    def aic(self):
        return -2.0 * self.llf + 2.0 * self.df_model

    @property
    def aicc(self):
        n, k = self.nobs_effective, self.df_model
        return self.aic + 2.0 * k * (k + 1) / (n - k - 1) if n - k - 1 > 0 else math.nan

    @property
    def bic(self):
        return -2.0 * self.llf + math.log(self.nobs_effective) * self.df_model

    @property
    def hqic(self):
        n = self.nobs_effective
        return (-2.0 * self.llf + 2.0 * math.log(math.log(n)) * self.df_model
                if n > 1 else math.nan)

    # -- per-period outputs --------------------------------------------------

    @property
    def standardized_innovations(self):
        """v_t sqrt(1/F_t); NaN in missing and diffuse periods."""
        return self._per_period(self._z, "standardized_innovations")

    @property
    def resid(self):
        """The innovations v_t = y_t - mu - a_t (NaN where y is missing)."""
        return self._per_period(self.rows[0].copy(), "resid")

    @property
    def fittedvalues(self):
        """One-step predictions of y: mu + a_t (mu + z_t'gamma + a_t with exog)."""
        effect = self.model.exog_effect(self._full_params)
        if effect is None:
            return self._per_period(self._full_params[_MU] + self.rows[4], "fittedvalues")
        return self._per_period((self._full_params[_MU] + effect) + self.rows[4], "fittedvalues")

    @property
    def predicted_state(self):
        return self._per_period(self.rows[4].copy(), "predicted_state")

    @property
    def predicted_state_var(self):
        return self._per_period(self.rows[5].copy(), "predicted_state_var")

    @property
    def variance_factor(self):
        """h_t, the GARCH factor in force in each period."""
        return self._per_period(self.rows[3].copy(), "variance_factor")

    @property
    def conditional_volatility(self):
        """The observation noise's standard deviation sigma_eps sqrt(h_t x_t)."""
        x = 1.0 if self.model.x is None else self.model.x
        s = self._full_params[_SEPS]
        return self._per_period(np.sqrt((s * s * self.rows[3]) * x), "conditional_volatility")

    @functools.cached_property
    def _periods(self):
        return _core.model_loglik(self._endog, self.model.x, self._core_params(),
                                  diffuse=self.model.init == "diffuse", gradient=True,
                                  periods=True)

    @property
    def llf_obs(self):
        """Each period's term of the log-likelihood (0 where it has none)."""
        return self._per_period(np.array(self._periods[2]), "llf_obs")

    # -- diagnostics ---------------------------------------------------------

    def diagnostics(self, lags=None):
        """Ljung-Box on the standardized innovations and on their squares
        (McLeod-Li), and Jarque-Bera, as a dict of plain numbers; over the
        periods with an innovation (missing and diffuse ones left out).
        lags defaults to min(10, n // 5), as statsmodels'; with fewer than 5
        innovations there are no tests (None)."""
        if lags is not None and (isinstance(lags, bool) or not isinstance(lags, numbers.Integral)
                                 or lags < 1):
            raise ValueError(f"lags must be a positive integer or None, got {lags!r}")
        cache = self.__dict__.setdefault("_diagnostics_cache", {})
        if lags not in cache:
            cache[lags] = self._diagnostics(lags)
        return cache[lags]

    def _diagnostics(self, lags):
        from statsmodels.stats.stattools import jarque_bera

        z = self._z[np.isfinite(self._z)]
        n = z.size
        most = n // 5
        lags = min(10, most) if lags is None else min(int(lags), most)
        out = {"lags": lags, "nobs": n, "ljung_box": None, "ljung_box_squared": None,
               "jarque_bera": None}
        if lags < 1:
            return out
        for key, series in (("ljung_box", z), ("ljung_box_squared", z * z)):
            q, p = _ljung_box(series, lags)
            out[key] = {"statistic": q, "pvalue": p}
        with np.errstate(all="ignore"):
            jb, jbp, skew, kurt = jarque_bera(z)
        out["jarque_bera"] = {"statistic": float(jb), "pvalue": float(jbp),
                              "skew": float(skew), "kurtosis": float(kurt)}
        return out

    # -- tests by statsmodels' names ----------------------------------------

    def _constraints(self, r_matrix):
        """(R as rows of floats, q) over param_names from what statsmodels'
        t_test / wald_test take: constraint strings ("phi = 0.9, alpha = 0"),
        a matrix, or a tuple (R, q), parsed by patsy as statsmodels does."""
        from patsy import DesignInfo

        if isinstance(r_matrix, str) and not r_matrix.strip(" \t\n,"):
            raise ValueError(f"the hypothesis {r_matrix!r} states no constraint; give one such "
                             "as 'phi = 0.9' or 'alpha + beta = 0.9, mu = 0'")
        lc = DesignInfo(list(self.param_names)).linear_constraint(r_matrix)
        R = [[float(v) for v in row] for row in np.asarray(lc.coefs, dtype=float)]
        q = [float(v) for v in np.asarray(lc.constants, dtype=float).ravel()]
        if len(q) == 1 and len(R) > 1:
            q = q * len(R)
        held = sorted({n for row in R for n, c in zip(self.param_names, row)
                       if c != 0.0 and n not in self.free})
        if held:
            raise ValueError(f"the constraints involve {held}, which were not estimated "
                             "(fixed, or mu under mean='zero'): they have no standard error")
        if self.cov_type == "none":
            raise ValueError("cov_type='none': no covariance to test with")
        return R, q

    def _linear(self, R):
        """R b and R V R' in plain floats, summed in a fixed order."""
        b = [float(v) for v in self.params.to_numpy()]
        V = self.cov_params().to_numpy()
        k = len(b)
        used = [j for j in range(k) if any(row[j] != 0.0 for row in R)]
        Rb = [math.fsum(row[j] * b[j] for j in used) for row in R]
        RV = [[math.fsum(row[j] * float(V[j, m]) for j in used) for m in range(k)] for row in R]
        RVR = [[math.fsum(RV[i][m] * R[l][m] for m in used) for l in range(len(R))]
               for i in range(len(R))]
        return Rb, RVR

    def t_test(self, r_matrix):
        """Wald z-tests of linear hypotheses about the parameters, as
        statsmodels' t_test (normal reference, as its MLEResults): r_matrix
        a constraint string ("phi = 0.9", "alpha + beta = 0.9, mu = 0"), a
        matrix over param_names, or (R, q). Returns statsmodels'
        ContrastResults (effect, sd, statistic, pvalue, conf_int, summary)."""
        from statsmodels.stats.contrast import ContrastResults

        R, q = self._constraints(r_matrix)
        Rb, RVR = self._linear(R)
        sd = np.array([math.sqrt(RVR[i][i]) if RVR[i][i] >= 0 else math.nan
                       for i in range(len(R))])
        effect = np.array(Rb)
        with np.errstate(divide="ignore", invalid="ignore"):
            z = (effect - np.array(q)) / sd
        return ContrastResults(effect=effect, statistic=z, sd=sd,
                               df_denom=self.nobs_effective - self.df_model,
                               distribution="norm")

    def wald_test(self, r_matrix, scalar=True):
        """Joint Wald test of linear hypotheses (r_matrix as for t_test):
        W = (Rb - q)' (R V R')^-1 (Rb - q) against chi2 with one degree of
        freedom per constraint, as statsmodels' wald_test with use_f=False.
        scalar=False gives the statistic as statsmodels' legacy 1 x 1 array.
        Returns statsmodels' ContrastResults."""
        from statsmodels.stats.contrast import ContrastResults

        R, q = self._constraints(r_matrix)
        Rb, RVR = self._linear(R)
        d = [Rb[i] - q[i] for i in range(len(R))]
        try:
            inv = _core.invert(RVR, 1e-13)
        except ValueError:
            raise ValueError("the constraints' covariance is singular (constraints that "
                             "repeat one another?)") from None
        J = len(R)
        w = math.fsum(d[i] * float(inv[i, j]) * d[j] for i in range(J) for j in range(J))
        stat = w if scalar else np.array([[w]])
        return ContrastResults(chi2=stat, df_denom=J, statistic=stat, distribution="chi2",
                               distargs=(J,))

    def _tested(self):
        """The standardized innovations the tests use, as statsmodels': from
        the first period after the diffuse stage on (NaN where y is missing)."""
        z = self._z
        if self.model.init == "diffuse":
            observed = np.flatnonzero(~np.isnan(self.model.y))
            z = z[int(observed[0]) + 1:]
        return z

    def test_serial_correlation(self, method="ljungbox", df_adjust=False, lags=None):
        """Ljung-Box (or Box-Pierce) tests of no autocorrelation in the
        standardized innovations, as statsmodels' MLEResults: an array of
        shape (1, 2, lags), [0, 0] the statistics and [0, 1] the p-values at
        lags 1 .. lags (or at the lags listed). lags defaults to
        min(10, n // 5); df_adjust subtracts the model's degrees of freedom.
        Missing periods are left out (statsmodels gives NaN then); at lags
        10 this is the summary's Ljung-Box (L10)."""
        if method is None:
            method = "ljungbox"
        if method not in ("ljungbox", "boxpierce"):
            raise NotImplementedError("Invalid serial correlation test method.")
        z = self._tested()
        z = z[np.isfinite(z)]
        n = z.size
        if lags is None:
            wanted = list(range(1, min(10, n // 5) + 1))
        elif np.ndim(lags) == 0:
            wanted = list(range(1, int(lags) + 1))
        else:
            wanted = sorted(int(v) for v in lags)
        if not wanted or wanted[0] < 1 or wanted[-1] >= n:
            raise ValueError(f"lags must lie in 1 .. {n - 1} ({n} standardized innovations)")
        r = autocorrelations(z, wanted[-1])
        model_df = max(0, self.df_model - self.nobs_diffuse - 1) if df_adjust else 0
        terms = (r * r / (n - np.arange(1, r.size + 1)) * n * (n + 2.0)
                 if method == "ljungbox" else n * r * r)
        q = np.array([math.fsum(terms[:k]) for k in wanted])
        df = np.array(wanted) - model_df
        with np.errstate(invalid="ignore"):
            p = np.where(df > 0, stats.chi2.sf(q, np.maximum(df, 1)), np.nan)
        return np.array([[q, p]])

    def test_normality(self, method="jarquebera"):
        """Jarque-Bera test of the standardized innovations, as statsmodels'
        MLEResults: an array of shape (1, 4), statistic, p-value, skewness,
        kurtosis."""
        from statsmodels.stats.stattools import jarque_bera

        if method is None:
            method = "jarquebera"
        if method != "jarquebera":
            raise NotImplementedError("Invalid normality test method.")
        z = self._tested()
        with np.errstate(all="ignore"):
            return np.array([jarque_bera(z[np.isfinite(z)])])

    def test_heteroskedasticity(self, method="breakvar", alternative="two-sided",
                                use_f=True):
        """Test of a break in the variance of the standardized innovations,
        as statsmodels' MLEResults: H = (sum of the last h squares) / (sum of
        the first h squares), h = round(n / 3) over the periods after the
        diffuse stage, missing ones left out of the sums; against F(h, h)
        (use_f) or h H against chi2(h). alternative: "two-sided",
        "increasing" or "decreasing". An array of shape (1, 2): statistic,
        p-value."""
        if method is None:
            method = "breakvar"
        if method != "breakvar":
            raise NotImplementedError("Invalid heteroskedasticity test method.")
        z = self._tested()
        h = int(np.round(z.size / 3))
        if h < 1:
            raise ValueError(f"{z.size} periods are too few for the test")
        parts = []
        for part in (z[-h:], z[:h]):
            sq = part[np.isfinite(part)] ** 2
            parts.append((math.fsum(sq) if sq.size >= 2 else math.nan, sq.size))
        (num, num_df), (den, den_df) = parts
        stat = num / den
        if use_f:
            lower = lambda v: stats.f.cdf(v, num_df, den_df)  # noqa: E731
            upper = lambda v: stats.f.sf(v, num_df, den_df)  # noqa: E731
        else:
            lower = lambda v: stats.chi2.cdf(num_df * v, den_df)  # noqa: E731
            upper = lambda v: stats.chi2.sf(num_df * v, den_df)  # noqa: E731
        alt = str(alternative).lower()
        if alt in ("i", "inc", "increasing"):
            p = upper(stat)
        elif alt in ("d", "dec", "decreasing"):
            stat = 1.0 / stat
            p = upper(stat)
        elif alt in ("2", "2-sided", "two-sided"):
            p = 2.0 * min(lower(stat), upper(stat))
        else:
            raise ValueError("Invalid alternative.")
        return np.array([[stat, float(p)]])

    # -- text ----------------------------------------------------------------

    def __repr__(self):
        state = "converged" if self.converged else "NOT converged"
        return (f"<GarchStateSpaceResults {self.model.endog_name}: mean={self.model.mean!r}, "
                f"init={self.model.init!r}, nobs={self.nobs}, llf={self.llf:.4f}, "
                f"aic={self.aic:.4f}, {state}, {len(self.warning_list)} warning"
                f"{'' if len(self.warning_list) == 1 else 's'}>")

    def _init_text(self):
        m = self.model
        if m.init == "known":
            return f"known (a0={m.a0:g}, p0={m.p0:g})"
        return m.init

    def _sample(self):
        """The sample's first and last period: dates or labels of the index,
        else positions."""
        index = self.model.index
        if index is None:
            return f"0 - {self.model.y.size - 1}"
        if isinstance(index, pd.DatetimeIndex):
            fmt = "%Y-%m-%d" if (index == index.normalize()).all() else "%Y-%m-%d %H:%M"
            return f"{index[0].strftime(fmt)} - {index[-1].strftime(fmt)}"
        return f"{index[0]} - {index[-1]}"

    def summary(self, alpha=0.05, lags=None):
        """statsmodels' Summary (zantrel.summary.Summary): print() shows the
        table in statsmodels' manner; .tables, as_latex(), as_html() and
        as_csv() give the model, parameter and diagnostics tables, with the
        warnings and notes as the extra text."""
        from .summary import Summary

        m = self.model
        width = 78
        rule, thin = "=" * width, "-" * width
        left = [("Dep. Variable:", m.endog_name),
                ("Variance mult. x:", m.exog_name if m.exog_name else "none (x = 1)"),
                ("Model:", "GarchStateSpace"),
                ("Mean:", m.mean),
                ("Initialization:", self._init_text()),
                ("Sample:", self._sample()),
                ("Covariance Type:", self.cov_type),
                ("Converged:", "yes" if self.converged else "NO")]
        right = [("No. Observations:", f"{self.nobs}"),
                 ("Missing periods:", f"{self.nobs_missing}"),
                 ("Periods:", f"{m.y.size}"),
                 ("Log Likelihood:", f"{self.llf:.3f}"),
                 ("AIC:", f"{self.aic:.3f}"),
                 ("BIC:", f"{self.bic:.3f}"),
                 ("HQIC:", f"{self.hqic:.3f}"),
                 ("Iterations:", f"{self.iterations}")]
        lines = ["GarchStateSpace Results".center(width), rule]
        for (lk, lv), (rk, rv) in zip(left, right):
            lv = lv if len(lv) <= 24 else lv[:21] + "..."
            lines.append(f"{lk:<18}{lv:>24}" + " " * 2 + f"{rk:<18}{rv:>16}")
        info = [(lk, lv, rk, rv) for (lk, lv), (rk, rv) in zip(left, right)]
        lo, hi = f"[{alpha / 2:g}", f"{1 - alpha / 2:g}]"
        lines += [rule, f"{'':<12}{'coef':>11}{'std err':>11}{'z':>10}{'P>|z|':>9}"
                        f"{lo:>12}{hi:>13}", thin]
        ci = self.conf_int(alpha).to_numpy()
        p, se, z, pv = (s.to_numpy() for s in (self.params, self.bse, self.tvalues,
                                                 self.pvalues))
        cells = []
        for i, n in enumerate(self.param_names):
            if n in self.fixed:
                lines.append(f"{n:<12}{_cell(p[i], 11, 4)}{'(fixed)':>11}")
                cells.append([_cell(p[i], 11, 4).strip(), "(fixed)", "", "", "", ""])
                continue
            if self._no_test.get(n) == edges.X_ZERO:
                lines.append(f"{n:<12}{'':>11}  {self._no_test[n]}"[:width])
                cells.append(["", "not identified", "", "", "", ""])
                continue
            if n in self._no_test:
                lines.append(f"{n:<12}{_cell(p[i], 11, 4)}  no test: {self._no_test[n]}"[:width])
                cells.append([_cell(p[i], 11, 4).strip(), "no test", "", "", "", ""])
                continue
            row = [_cell(p[i], 11, 4), _cell(se[i], 11, 4), _cell(z[i], 10, 3),
                   _cell(pv[i], 9, 3, small=False), _cell(ci[i, 0], 12, 4),
                   _cell(ci[i, 1], 13, 4)]
            lines.append(f"{n:<12}" + "".join(row))
            cells.append([c.strip() for c in row])
        params = (("coef", "std err", "z", "P>|z|", lo, hi), self.param_names, cells)
        bound_tests = self.bound_tests()
        if bound_tests:
            lines.append(thin)
            for n, (lr, pv) in bound_tests.items():
                lines.append(f"LR test of {n} = 0: LR {lr:.4g}, p {pv:.4g} "
                             "(1/2 chi2_0 + 1/2 chi2_1)")
        d = self.diagnostics(lags)
        lines.append(rule)
        diagnostics = []
        if d["ljung_box"] is None:
            lines.append(f"Diagnostics: none ({d['nobs']} standardized innovations; the tests "
                         "need at least 5)")
        else:
            lb, lb2, jb = d["ljung_box"], d["ljung_box_squared"], d["jarque_bera"]
            rowsd = [(f"Ljung-Box (L{d['lags']}) (Q):", lb["statistic"], "Jarque-Bera (JB):",
                      jb["statistic"]),
                     ("Prob(Q):", lb["pvalue"], "Prob(JB):", jb["pvalue"]),
                     (f"Ljung-Box squares (L{d['lags']}):", lb2["statistic"], "Skew:",
                      jb["skew"]),
                     ("Prob(Q squares):", lb2["pvalue"], "Kurtosis:", jb["kurtosis"])]
            for a, av, b, bv in rowsd:
                small = not a.startswith("Prob")
                left_cell = _cell(av, 10, 2, small)
                right_cell = _cell(bv, 10, 2, not b.startswith('Prob'))
                lines.append(f"{a:<30}{left_cell}   {b:<25}{right_cell}")
                diagnostics.append((a, left_cell.strip(), b, right_cell.strip()))
        lines.append(rule)
        extra = []
        if self.warning_list:
            lines.append("Warnings:")
            extra.append("Warnings:")
            for i, (type_, message) in enumerate(self.warning_list, 1):
                wrapped = textwrap.wrap(f"[{i}] {type_.__name__}: {message}", width,
                                        subsequent_indent="    ")
                lines += wrapped
                extra += wrapped
        notes = []
        if self.cov_type == "robust":
            notes.append("Covariance: robust, the sandwich H^-1 (sum_t s_t s_t') H^-1 from the "
                         "per-period scores s_t; cov_type='classic' gives -H^-1 "
                         "(statsmodels' 'approx').")
        elif self.cov_type == "classic":
            notes.append("Covariance: classic, the inverse of the negative Hessian "
                         "(statsmodels' 'approx').")
        elif self.cov_type == "opg":
            notes.append("Covariance: the inverse outer product of the per-period scores.")
        if edges.integrated(self._full_params, self.free):
            notes.append("alpha + beta = 1: the variance factor is integrated (h_t has no mean "
                         "of 1 to return to), so sigma_eps is not the noise's standard "
                         "deviation but the scale of h_t's wandering level; the noise's "
                         "standard deviation in each period is conditional_volatility.")
        if m.init == "known":
            notes.append("init='known': the first observation's term is in the "
                         "log-likelihood, so the value depends on the given p0.")
        elif m.init == "diffuse":
            notes.append("init='diffuse': the first observed period adds nothing to the "
                         "log-likelihood; the diffuse state counts as a parameter in AIC/BIC.")
        notes += self._summary_notes()
        if self._estimated and self.free:
            from .profile import study_note
            notes.append(study_note(self.nobs))
        if notes:
            lines.append("Notes:")
            extra.append("Notes:")
            for i, note in enumerate(notes, 1):
                wrapped = textwrap.wrap(f"[{i}] {note}", width, subsequent_indent="    ")
                lines += wrapped
                extra += wrapped
        return Summary("\n".join(lines), info, params, diagnostics, extra)

    def _summary_notes(self):
        """Further notes: where the parameters came from when not from this fit."""
        return list(getattr(self, "_origin_notes", ()))

    # -- plot ----------------------------------------------------------------

    def plot_diagnostics(self, fname=None, lags=20, figsize=(10, 10), inputs=()):
        """Standardized innovations over time, their histogram with the
        normal density, a normal Q-Q plot, and the autocorrelations of the
        innovations and of their squares with the 95 % band of white noise.
        Returns the matplotlib Figure, made by pyplot (so plt.show() shows
        it); with fname, also writes it as PNG without ever losing a user
        file (see zantrel.files.write_safely; `inputs` are files it must
        not be)."""
        import matplotlib.pyplot as plt
        from matplotlib.ticker import MaxNLocator

        m = self.model
        finite = np.isfinite(self._z)
        z = self._z[finite]
        fig = plt.figure(figsize=figsize, layout="constrained")
        fig.suptitle(f"Diagnostics: {m.endog_name}, GarchStateSpace(mean={m.mean!r}, "
                     f"init={m.init!r})" + (f", x = {m.exog_name}" if m.exog_name else ""))
        grid = fig.add_gridspec(3, 2)
        ax = fig.add_subplot(grid[0, :])
        t, label = _time_axis(m.index, self._z.size)
        ax.plot(t, self._z, lw=0.8)
        ax.axhline(0.0, color="grey", lw=0.5)
        ax.set_title("Standardized innovations")
        ax.set_xlabel(label)
        ax.set_ylabel("v_t / sqrt(F_t)")
        ax = fig.add_subplot(grid[1, 0])
        if z.size:
            # A bounded number of bins: 'auto' asks for one per IQR / n^(1/3),
            # which is millions when nearly every value is the same.
            bins = int(min(100, max(5, math.ceil(2.0 * z.size ** (1.0 / 3.0)))))
            ax.hist(z, bins=bins, density=True, alpha=0.6, label="innovations")
        span = max(4.0, float(np.max(np.abs(z))) if z.size else 4.0)
        grid_z = np.linspace(-span, span, 200)
        ax.plot(grid_z, stats.norm.pdf(grid_z), label="N(0,1)")
        ax.legend()
        ax.set_title("Histogram and normal density")
        ax.set_xlabel("standardized innovation")
        ax.set_ylabel("density")
        ax = fig.add_subplot(grid[1, 1])
        if z.size:
            # At most 2000 quantiles: the same picture at any length.
            probs = (np.arange(1, min(z.size, 2000) + 1) - 0.5) / min(z.size, 2000)
            ax.plot(stats.norm.ppf(probs), np.quantile(z, probs), ".", ms=3)
            ax.plot([-span, span], [-span, span], color="C1", lw=0.8)
        ax.set_title("Normal Q-Q")
        ax.set_xlabel("theoretical quantiles")
        ax.set_ylabel("sample quantiles")
        nlags = int(min(lags, max(1, z.size // 2 - 1)))
        band = 1.96 / math.sqrt(z.size) if z.size else math.nan
        for col, (series, title) in enumerate(((z, "ACF of standardized innovations"),
                                               (z * z, "ACF of squared innovations"))):
            ax = fig.add_subplot(grid[2, col])
            r = autocorrelations(series, nlags) if z.size > 1 else np.full(nlags, np.nan)
            lag = np.arange(1, nlags + 1)
            ax.vlines(lag, 0.0, np.nan_to_num(r), lw=1.5)
            ax.plot(lag, r, "o", ms=3)
            ax.axhline(0.0, color="grey", lw=0.5)
            if math.isfinite(band):
                ax.fill_between([0.5, nlags + 0.5], -band, band, color="C0", alpha=0.15,
                                label="95 % band of white noise")
            top = np.nanmax(np.abs(np.r_[r, band])) if np.any(np.isfinite(np.r_[r, band])) \
                else 1.0
            ax.set_ylim(-1.25 * top, 1.25 * top)
            ax.set_xlim(0.5, nlags + 0.5)
            ax.xaxis.set_major_locator(MaxNLocator(integer=True))
            ax.set_title(title)
            ax.set_xlabel("lag")
            ax.set_ylabel("autocorrelation")
        if fname is not None:
            from .files import write_safely
            write_safely(fname, lambda f: fig.savefig(f, format="png", dpi=100), inputs=inputs)
        return fig

    @property
    def smoothed_state(self):
        """a_{t|T} = a_t + P_t r_{t-1}: the state given every observed period
        (without the mean mu). Shape (T,)."""
        return _fit(self).wrap(_smoothed(self)[0], "smoothed_state")

    @property
    def smoothed_state_cov(self):
        """P_{t|T} = P_t - P_t^2 N_{t-1}: the smoothed state's variance. Shape (T,)."""
        return _fit(self).wrap(_smoothed(self)[1], "smoothed_state_cov")

    @property
    def smoothed_measurement_disturbance(self):
        """E[e_t | y] = H_t (v_t / F_t - K_t r_t), the smoothed observation noise. Shape (T,)."""
        return _fit(self).wrap(_smoothed(self)[2], "smoothed_measurement_disturbance")

    @property
    def smoothed_measurement_disturbance_cov(self):
        """Var[e_t | y] = H_t - H_t^2 (1/F_t + K_t^2 N_t). Shape (T,)."""
        return _fit(self).wrap(_smoothed(self)[3], "smoothed_measurement_disturbance_cov")

    @property
    def filtered_state(self):
        """a_{t|t} = a_t + P_t v_t / F_t: the state given the periods up to t
        (a_t in a missing period; y_t - mu in the diffuse one). Shape (T,)."""
        f = _fit(self)
        return f.wrap(_filtered(f)[0], "filtered_state")

    @property
    def filtered_state_cov(self):
        """P_{t|t} = P_t - P_t^2 / F_t (P_t when missing, H_t in the diffuse period). Shape (T,)."""
        f = _fit(self)
        return f.wrap(_filtered(f)[1], "filtered_state_cov")

    @property
    def forecasts(self):
        """mu + a_t (+ z_t'gamma with exog): the one-step-ahead prediction of y_t from the
        periods before it. Shape (T,)."""
        f = _fit(self)
        return f.wrap(f.level(f.rows[4], f.effect), "forecasts")

    @property
    def forecasts_error(self):
        """v_t = y_t - mu - a_t (NaN in a missing period). Shape (T,)."""
        f = _fit(self)
        return f.wrap(np.array(f.rows[0]), "forecasts_error")

    @property
    def forecasts_error_variance(self):
        """F_t = sigma_eps^2 h_t x_t + P_t (infinite in the diffuse stage). Shape (T,)."""
        f = _fit(self)
        return f.wrap(_prediction_variance(f), "forecasts_error_variance")

    @property
    def end_state(self):
        """(a, P, h) predicted for period T, the period after the sample."""
        return _fit(self).end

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
        x = _forecast_x(f, steps, x)
        simulations = _simulations(f, steps, method, simulations)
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
        f = _fit(self)
        start = _position(f, start, 0, "start")
        end = _position(f, end, max(start, f.T - 1), "end", last=True)
        if end < start:
            raise ValueError(f"end ({end}) comes before start ({start})")
        stop = min(end, f.T - 1) + 1
        sl = slice(start, max(stop, start))
        mean = f.level(f.rows[4][sl], None if f.effect is None else f.effect[sl])
        var = _prediction_variance(f)[sl]
        hs, Fs = f.rows[3][sl], var
        inside = mean.size
        paths, exact = None, np.ones(inside, bool)
        used = "analytic"
        if end >= f.T:
            steps = end - f.T + 1
            xf = _forecast_x(f, steps, x)
            simulations = _simulations(f, steps, method, simulations)
            effect = f.future_effect(exog, steps, "get_prediction past the sample")
            m2, v2, h2, F2, e2, p2, used = _ahead(f, steps, xf, method, simulations, seed, effect)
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
        (a0, p0 and h = 1; not for the diffuse start) with anchor="start", or
        from the state after the sample with anchor="end". x: the multipliers of
        the simulated periods (default 1). exog: their regressors, when the
        model has exog (with anchor="start" and nsimulations the sample's
        length, the sample's own by default). Returns nsimulations values, or
        nsimulations x repetitions; for pandas data a Series (a DataFrame)
        over the sample's index from its start, or over the periods after it."""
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
            index = f.span(0, n - 1)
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

    def _fitted_numbers(self):
        return _fit(self)

    def _smoothed_numbers(self):
        return _smoothed(self)

    # The figures of a fit (plots.py).
    components = _components
    plot_components = plots.plot_components
    plot_forecast = plots.plot_forecast
    from .draws import simulation_smoother  # draws of the state given the data (draws.py)
    from .saving import save  # the results to a file, zantrel.load reads them back (saving.py)
