"""The fitted model: estimates, standard errors by a chosen covariance
type, the filter at the estimates, diagnostics, the summary table and the
diagnostics plot. Names follow statsmodels' MLEResults and, for the
volatility, arch's results."""
import functools
import math
import textwrap

import numpy as np
import pandas as pd
from scipy import stats

from . import _core
from .exceptions import HessianWarning
from .model import _COV_TROUBLE, _MU, _SEPS, core_values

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


class GarchStateSpaceResults:
    """The fitted model. Made by GarchStateSpace.fit()."""

    def __init__(self, model, params, *, fixed, free, cov_type, mle_retvals, notes=(),
                 cov=None, llf=None):
        self.model = model
        names = list(model.param_names)
        self.param_names = tuple(names)
        self._th = np.asarray(params, dtype=float)  # the six and the effects, data's units
        # One index for every Series over the parameters: building one costs more
        # than the fit of a short series.
        self._names = pd.Index(names, dtype=object)
        self.params = pd.Series(model._own(self._th), index=self._names, name="params")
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
        self.llf = model.loglike(self._th) if llf is None else float(llf)
        self.warning_list = list(notes)
        self._cov = self._covariance(cov)
        self.warnings = [message for _, message in self.warning_list]

        # With regressors, the model's rows are the filter's on y - z'gamma.
        self._endog = model.adjusted_endog(self._th)
        self.rows, self.filter_end, self.kinds = _core.model_filter(
            self._endog, model.x, self._core_params(), diffuse=model.init == "diffuse",
            kinds=True)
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
            n = len(self.model.full_names)
            return np.full((n, n), np.nan)
        if given is None:
            given, status = self.model.covariance(self._th, self.cov_type, fixed=list(self.fixed))
            why = _COV_TROUBLE.get(status)
            if why:
                self.warning_list.append((HessianWarning, why))
        return np.array(given)

    # -- statsmodels' results attributes -------------------------------------

    def cov_params(self):
        """Covariance of the estimates, a DataFrame over the parameter names
        (NaN for fixed parameters)."""
        own = self.model._own_index
        names = list(self.param_names)
        return pd.DataFrame(self._cov[np.ix_(own, own)], index=names, columns=names)

    @property
    def bse(self):
        with np.errstate(invalid="ignore"):
            return self._by_param(self.model._own(np.sqrt(np.diag(self._cov))), "bse")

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
        zantrel.many.bootstrap."""
        from .many import bootstrap
        return bootstrap(self, repetitions, client=client, seed=seed, **kwargs)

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
        effect = self.model.exog_effect(self._th)
        if effect is None:
            return self._per_period(self._th[_MU] + self.rows[4], "fittedvalues")
        return self._per_period((self._th[_MU] + effect) + self.rows[4], "fittedvalues")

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


# The smoother, forecasts, predictions, simulation and plots of a fit (outputs.py).
from .outputs import attach as _attach_outputs  # noqa: E402

_attach_outputs(GarchStateSpaceResults)
