"""The fitted model: estimates, standard errors by a chosen covariance
type, the filter at the estimates, diagnostics, the summary table and the
diagnostics plot. Names follow statsmodels' MLEResults and, for the
volatility, arch's results."""

import functools
import math
import numpy as np
import pandas as pd
import textwrap
from scipy import stats

from . import _core, bootstrap
from . import plots
from .exceptions import HessianWarning
from .parameters import _MU, _SEPS, ALL_NAMES, CORE_ORDER, COV_TROUBLE, core_values


COV_LABELS = {"robust": "robust (sandwich)", "classic": "classic (inverse Hessian)",
              "opg": "outer product of scores", "none": "none"}


def _ljung_box(z, lags):
    """Ljung-Box Q over lags 1..lags and its chi-squared p-value, from the
    autocorrelations of z about its mean (statsmodels' acf, biased form).
    Costs lags passes over z, so any length is cheap."""
    d = z - z.mean()
    n = d.size
    c0 = float(np.dot(d, d))
    if not c0 > 0:
        return math.nan, math.nan
    r = np.array([float(np.dot(d[k:], d[:-k])) / c0 for k in range(1, lags + 1)])
    q = n * (n + 2.0) * float(np.sum(r * r / (n - np.arange(1, lags + 1))))
    return q, float(stats.chi2.sf(q, lags))


def autocorrelations(z, lags):
    """r_1 .. r_lags of z about its mean (the biased estimator)."""
    d = z - z.mean()
    c0 = float(np.dot(d, d))
    if not c0 > 0:
        return np.full(lags, np.nan)
    return np.array([float(np.dot(d[k:], d[:-k])) / c0 for k in range(1, lags + 1)])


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


def _steps(steps, name="steps"):
    if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)) or steps < 1:
        raise ValueError(f"{name} must be a positive integer, got {steps!r}")
    return int(steps)


def _rng(seed):
    return seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)


def _ahead(f, steps, x, method, simulations, seed):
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
    return mean, var, hs, Fs, exact, paths, method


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


class GarchStateSpaceResults:
    """The fitted model. Made by GarchStateSpace.fit()."""

    def __init__(self, model, params, *, fixed, free, cov_type, mle_retvals, notes=(),
                 cov=None, llf=None):
        self.model = model
        names = list(model.param_names)
        self.param_names = tuple(names)
        self._th = np.asarray(params, dtype=float)          # all six, data's units
        # One index for every Series over the parameters: building one costs more
        # than the fit of a short series.
        self._names = pd.Index(names, dtype=object)
        self.params = pd.Series(self._th[:len(names)], index=self._names, name="params")
        self.fixed = dict(fixed)
        # Indices (into the six) of the estimated parameters; mu under
        # mean='zero' is neither estimated nor a parameter.
        self._free = list(free)
        self.free = [ALL_NAMES[k] for k in self._free]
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
        self.llf = model.loglike(self._th) if llf is None else float(llf)
        self.warning_list = list(notes)
        self._cov = self._covariance(cov)
        self.warnings = [message for _, message in self.warning_list]

        self.rows, self.filter_end, self.kinds = _core.model_filter(
            model.y, model.x, self._core_params(), diffuse=model.init == "diffuse", kinds=True)
        v, inv_f = self.rows[0], self.rows[2]
        with np.errstate(invalid="ignore"):
            z = v * np.sqrt(inv_f)
        # No innovation where a period tells nothing: missing or diffuse.
        z[self.kinds != _core.PERIOD_OBSERVED] = np.nan
        self._z = z

    # -- helpers -------------------------------------------------------------

    def _core_params(self):
        th = self._th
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
            return np.full((6, 6), np.nan)
        if given is None:
            given, status = self.model.covariance(self._th, self.cov_type, fixed=list(self.fixed))
            why = COV_TROUBLE.get(status)
            if why:
                self.warning_list.append((HessianWarning, why))
        return np.array(given)

    # -- statsmodels' results attributes -------------------------------------

    def cov_params(self):
        """Covariance of the estimates, a DataFrame over the parameter names
        (NaN for fixed parameters)."""
        n = len(self.param_names)
        names = list(self.param_names)
        return pd.DataFrame(self._cov[:n, :n], index=names, columns=names)

    @property
    def bse(self):
        with np.errstate(invalid="ignore"):
            return self._by_param(np.sqrt(np.diag(self._cov))[:len(self.param_names)], "bse")

    @property
    def tvalues(self):
        with np.errstate(divide="ignore", invalid="ignore"):
            return self._by_param(self.params.to_numpy() / self.bse.to_numpy(), "tvalues")

    @property
    def zvalues(self):
        return self.tvalues

    @property
    def pvalues(self):
        return self._by_param(2.0 * stats.norm.sf(np.abs(self.tvalues.to_numpy())), "pvalues")

    def conf_int(self, alpha=0.05):
        """Wald intervals at level 1 - alpha, a DataFrame with columns 0
        (lower) and 1 (upper); NaN for fixed parameters."""
        if not 0 < alpha < 1:
            raise ValueError(f"alpha must lie in (0, 1), got {alpha!r}")
        q = stats.norm.ppf(1.0 - alpha / 2.0)
        p, se = self.params.to_numpy(), self.bse.to_numpy()
        return pd.DataFrame({0: p - q * se, 1: p + q * se}, index=list(self.param_names))

    def bootstrap(self, repetitions=200, client=None, seed=None, **kwargs):
        """Parametric bootstrap: draws from the fitted model, refits each,
        standard errors and percentile intervals from their spread. On the
        local cores, or on a Dask cluster given its client; see
        zantrel.bootstrap.bootstrap."""
        return bootstrap.bootstrap(self, repetitions, client=client, seed=seed, **kwargs)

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
        """One-step predictions of y: mu + a_t."""
        return self._per_period(self._th[_MU] + self.rows[4], "fittedvalues")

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
        s = self._th[_SEPS]
        return self._per_period(np.sqrt((s * s * self.rows[3]) * x), "conditional_volatility")

    @functools.cached_property
    def _periods(self):
        return _core.model_loglik(self.model.y, self.model.x, self._core_params(),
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

    def summary(self, alpha=0.05, lags=None):
        """Text table in the manner of statsmodels' summary()."""
        m = self.model
        width = 78
        rule, thin = "=" * width, "-" * width
        left = [("Dep. Variable:", m.endog_name),
                ("Variance mult. x:", m.exog_name if m.exog_name else "none (x = 1)"),
                ("Model:", "GarchStateSpace"),
                ("Mean:", m.mean),
                ("Initialization:", self._init_text()),
                ("Covariance Type:", self.cov_type),
                ("Converged:", "yes" if self.converged else "NO")]
        right = [("No. Observations:", f"{self.nobs}"),
                 ("Missing periods:", f"{self.nobs_missing}"),
                 ("Log Likelihood:", f"{self.llf:.3f}"),
                 ("AIC:", f"{self.aic:.3f}"),
                 ("BIC:", f"{self.bic:.3f}"),
                 ("HQIC:", f"{self.hqic:.3f}"),
                 ("Iterations:", f"{self.iterations}")]
        lines = ["GarchStateSpace Results".center(width), rule]
        for (lk, lv), (rk, rv) in zip(left, right):
            lv = lv if len(lv) <= 24 else lv[:21] + "..."
            lines.append(f"{lk:<18}{lv:>24}" + " " * 2 + f"{rk:<18}{rv:>16}")
        lo, hi = f"[{alpha / 2:g}", f"{1 - alpha / 2:g}]"
        lines += [rule, f"{'':<12}{'coef':>11}{'std err':>11}{'z':>10}{'P>|z|':>9}"
                        f"{lo:>12}{hi:>13}", thin]
        ci = self.conf_int(alpha).to_numpy()
        p, se, z, pv = (s.to_numpy() for s in (self.params, self.bse, self.tvalues,
                                                 self.pvalues))
        for i, n in enumerate(self.param_names):
            if n in self.fixed:
                lines.append(f"{n:<12}{_cell(p[i], 11, 4)}{'(fixed)':>11}")
                continue
            lines.append(f"{n:<12}{_cell(p[i], 11, 4)}{_cell(se[i], 11, 4)}"
                         f"{_cell(z[i], 10, 3)}{_cell(pv[i], 9, 3, small=False)}"
                         f"{_cell(ci[i, 0], 12, 4)}{_cell(ci[i, 1], 13, 4)}")
        d = self.diagnostics(lags)
        lines.append(rule)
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
                lines.append(f"{a:<30}{_cell(av, 10, 2, small)}   {b:<25}"
                             f"{_cell(bv, 10, 2, not b.startswith('Prob'))}")
        lines.append(rule)
        if self.warning_list:
            lines.append("Warnings:")
            for i, (type_, message) in enumerate(self.warning_list, 1):
                lines += textwrap.wrap(f"[{i}] {type_.__name__}: {message}", width,
                                       subsequent_indent="    ")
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
        if m.init == "known":
            notes.append("init='known': the first observation's term is in the "
                         "log-likelihood, so the value depends on the given p0.")
        elif m.init == "diffuse":
            notes.append("init='diffuse': the first observed period adds nothing to the "
                         "log-likelihood; the diffuse state counts as a parameter in AIC/BIC.")
        if notes:
            lines.append("Notes:")
            for i, note in enumerate(notes, 1):
                lines += textwrap.wrap(f"[{i}] {note}", width, subsequent_indent="    ")
        return "\n".join(lines)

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
        """mu + a_t: the one-step-ahead prediction of y_t from the periods before it. Shape (T,)."""
        f = _fit(self)
        return f.wrap(f.mu + f.rows[4], "forecasts")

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

    def get_forecast(self, steps=1, x=None, method=None, simulations=10000, seed=None):
        """Forecasts of y for the `steps` periods after the sample.

        x: the future variance multipliers (default 1), one per step.
        method: "analytic" (exact Gaussian intervals; one step ahead, or any
        horizon when alpha = 0), "simulation" (the innovations form simulated
        `simulations` times from the state after the sample, seeded by `seed`;
        the mean stays exact and periods that are exact stay analytic), or None
        for "analytic" where it is exact and "simulation" elsewhere.
        Returns a PredictionResults."""
        steps = _steps(steps)
        f = _fit(self)
        x = _future_x(f, steps, x)
        mean, var, hs, Fs, exact, paths, method = _ahead(f, steps, x, method, simulations, seed)
        return PredictionResults(mean, var, hs, Fs, f.future_index(steps), f.name, method,
                                 paths, exact, first=f.T)

    def forecast(self, steps=1, x=None):
        """The exact forecast mean of y for the `steps` periods after the sample."""
        steps = _steps(steps)
        f = _fit(self)
        x = _future_x(f, steps, x)
        a, P, h = f.end
        mean = _core.forecast_ahead(x, steps, f.phi, f.sigma_eta, f.sigma_eps, f.beta, f.alpha,
                                    a, P, h, f.mu)[0]
        index = f.future_index(steps)
        if index is None:
            return mean
        import pandas as pd
        return pd.Series(mean, index=index, name="predicted_mean")

    def get_prediction(self, start=None, end=None, x=None, method=None, simulations=10000,
                       seed=None):
        """One-step-ahead predictions of y over periods start .. end (inclusive;
        default the whole sample) from the filter: mean mu + a_t, variance F_t.
        An `end` past the sample continues with forecasts (get_forecast, with x
        the multipliers of the periods after the sample)."""
        f = _fit(self)
        start = _position(f, start, 0, "start")
        end = _position(f, end, f.T - 1, "end")
        if not 0 <= start < f.T:
            raise ValueError(f"start must be a period of the sample (0 .. {f.T - 1}), got {start}")
        if end < start:
            raise ValueError(f"end ({end}) comes before start ({start})")
        stop = min(end, f.T - 1) + 1
        sl = slice(start, stop)
        mean = f.mu + f.rows[4][sl]
        var = _prediction_variance(f)[sl]
        hs, Fs = f.rows[3][sl], var
        paths, exact = None, np.ones(stop - start, bool)
        index = None if f.index is None else f.index[sl]
        used = "analytic"
        if end >= f.T:
            steps = end - f.T + 1
            xf = _future_x(f, steps, x)
            m2, v2, h2, F2, e2, p2, used = _ahead(f, steps, xf, method, simulations, seed)
            mean, var = np.concatenate([mean, m2]), np.concatenate([var, v2])
            hs, Fs = np.concatenate([hs, h2]), np.concatenate([Fs, F2])
            exact = np.concatenate([exact, e2])
            if p2 is not None:
                paths = np.full((p2.shape[0], exact.size), np.nan)
                paths[:, stop - start:] = p2
            if index is not None:
                index = index.append(f.future_index(steps))
        return PredictionResults(mean, var, hs, Fs, index, f.name, used, paths, exact, first=start)

    def simulate(self, nsimulations, repetitions=1, anchor="start", x=None, seed=None):
        """Series drawn from the fitted model's innovations form: from its start
        (a0, p0 and h = 1; not for the diffuse start) with anchor="start", or
        from the state after the sample with anchor="end". x: the multipliers of
        the simulated periods (default 1). Returns nsimulations values, or
        nsimulations x repetitions; pandas for pandas data with anchor="end"."""
        n = _steps(nsimulations, "nsimulations")
        reps = _steps(repetitions, "repetitions")
        f = _fit(self)
        x = _future_x(f, n, x)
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
    plot_components = plots.plot_components
    plot_forecast = plots.plot_forecast
