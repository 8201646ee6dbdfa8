"""What a fit says about each period, and how well the model describes the
data: the filter's and the smoother's state and disturbances, the level of
y with the regression effects, the fitted values, the conditional
volatility, each period's log-likelihood term, the components table (one
row a period: y, the smoothed state with its standard error, the level of
y it implies with its band and the conditional volatility; the command
line's `components` writes it and the components plot draws it), and the
diagnostics of the standardized innovations (the summary's tests and the
diagnostics plot) and of their probability integral transform. Every
per-period number of the filter is the core's pass (zantrel.outputs)."""
import math
import numbers

import numpy as np
import pandas as pd
from scipy import stats

from . import noise
from .outputs import autocorrelations, default_lags, fit_of, ljung_box, smoothed, time_axis

# The diagnostics plot: at most this many histogram bins and Q-Q quantiles.
MAX_BINS = 100
MAX_QUANTILES = 2000

COLUMNS = ("y", "smoothed_state", "smoothed_state_se", "level", "level_lower", "level_upper",
           "conditional_volatility")


def components(self, alpha=0.05):
    """A DataFrame over the sample (the data's index, else periods from 0)
    with the columns y, smoothed_state, smoothed_state_se, level (mu +
    z_t'gamma + a_{t|T}; mu + a_{t|T} without regressors), level_lower and
    level_upper (the level -+ the normal quantile at 1 - alpha/2 times the
    state's standard error: the regression effects are estimates held
    fixed) and conditional_volatility (sqrt(sigma_eps^2 h_t x_t))."""
    if not 0.0 < alpha < 1.0:
        raise ValueError(f"alpha must lie in (0, 1), got {alpha!r}")
    f = fit_of(self)
    state, var, _, _ = smoothed(self)
    state = np.asarray(state, dtype=float)
    se = np.sqrt(np.maximum(np.asarray(var, dtype=float), 0.0))
    level = smoothed_level(self)
    q = stats.norm.ppf(1.0 - alpha / 2.0)
    index = f.index if f.index is not None else pd.RangeIndex(f.T)
    columns = (f.y, state, se, level, level - q * se, level + q * se, np.sqrt(f.H))
    return pd.DataFrame(dict(zip(COLUMNS, columns)), index=index)


# The fewest PIT values the uniformity tests take (the other diagnostics' minimum).
MIN_PIT = 5
# The inverse-normal PIT is held within the normal quantiles of the smallest
# double's tail probability (a cdf that rounds to 0 or 1 would give -+inf).
PIT_SCORE_MAX = 38.0


def pit_scores(z, nu=None):
    """Phi^-1 of the PIT of standardized innovations z: z itself for normal
    innovations; for the t, taken from the lower tail's probability below 0
    and the upper tail's above it (the cdf near 1 keeps few digits), within
    -+PIT_SCORE_MAX. NaN stays NaN."""
    z = np.asarray(z, dtype=float)
    if nu is None:
        return np.clip(z, -PIT_SCORE_MAX, PIT_SCORE_MAX)
    with np.errstate(invalid="ignore"):
        upper = z > 0
        s = np.where(upper, stats.norm.isf(noise.sf(np.abs(z), nu)),
                     stats.norm.ppf(noise.cdf(-np.abs(z), nu)))
    return np.clip(s, -PIT_SCORE_MAX, PIT_SCORE_MAX)


def berkowitz(scores):
    """Berkowitz's (2001) likelihood-ratio test on inverse-normal PIT scores
    s_t (NaN a gap): s_t = c + rho s_{t-1} + sigma e_t fitted by least
    squares (the Gaussian likelihood conditional on each s_{t-1}) over the
    pairs of adjacent periods both holding a score, against c = 0, rho = 0,
    sigma = 1 (iid N(0, 1), as uniform iid PIT values make them) over the
    same pairs: LR = sum s_t^2 - n log sigma_hat^2 - n, chi2 with 3 degrees
    of freedom. Returns (LR, p-value, pairs); NaN with fewer than 3 pairs."""
    s = np.asarray(scores, dtype=float)
    both = np.isfinite(s[1:]) & np.isfinite(s[:-1])
    now, before = s[1:][both], s[:-1][both]
    n = now.size
    if n < 3:
        return math.nan, math.nan, n
    # Least squares of now on (1, before) in plain sums (no BLAS: the same
    # bits with any); rho = 0 when every earlier score is the same.
    mean_b, mean_n = math.fsum(before) / n, math.fsum(now) / n
    db, dn = before - mean_b, now - mean_n
    sbb = math.fsum(db * db)
    rho = math.fsum(db * dn) / sbb if sbb > 0 else 0.0
    resid = dn - rho * db
    var = math.fsum(resid * resid) / n
    with np.errstate(divide="ignore"):
        lr = math.fsum(now * now) - n * (math.log(var) if var > 0 else -math.inf) - n
    lr = max(lr, 0.0)
    return lr, float(stats.chi2.sf(lr, 3)), n


def pit_tests(u, scores):
    """Tests that PIT values u (NaN a gap; scores their inverse-normal
    values) are iid uniform: Kolmogorov-Smirnov against U(0, 1) over the
    finite values, and Berkowitz's LR over the scores. A dict of plain
    numbers, None with fewer than MIN_PIT values."""
    finite = u[np.isfinite(u)]
    if finite.size < MIN_PIT:
        return None
    ks = stats.kstest(finite, "uniform")
    lr, p, pairs = berkowitz(scores)
    return {"nobs": int(finite.size),
            "ks": {"statistic": float(ks.statistic), "pvalue": float(ks.pvalue)},
            "berkowitz": {"statistic": lr, "pvalue": p, "df": 3, "pairs": pairs}}


def smoothed_level(res):
    """(mu + z_t'gamma) + a_{t|T}, mu + a_{t|T} without regressors."""
    f = fit_of(res)
    state = smoothed(res)[0]
    return f.mu + state if f.effect is None else (f.mu + f.effect) + state


class Components:
    """The per-period outputs of GarchStateSpaceResults and its diagnostics."""

    def _per_period(self, values, name=None):
        """A per-period output: a Series over y's index when y came with
        one, else the numpy array itself."""
        if self.model.index is None:
            return values
        return pd.Series(values, index=self.model.index, name=name)

    def _output(self, key, name):
        return self._per_period(np.array(self._pass[key]), name)

    @property
    def standardized_innovations(self):
        """v_t sqrt(1/F_t); NaN in missing and diffuse periods."""
        return self._per_period(self._z, "standardized_innovations")

    @property
    def std_resid(self):
        """The standardized one-step innovations v_t / sqrt(F_t), arch's name
        for them (standardized_innovations); NaN where a period has no term
        (missing, or the diffuse start's)."""
        return self._per_period(self._z.copy(), "std_resid")

    @property
    def resid(self):
        """The innovations v_t = y_t - mu - a_t (NaN where y is missing)."""
        return self._per_period(self.rows[0].copy(), "resid")

    @property
    def fittedvalues(self):
        """One-step predictions of y: mu + a_t (mu + z_t'gamma + a_t with exog)."""
        return self._output("fitted", "fittedvalues")

    @property
    def forecasts(self):
        """mu + a_t (+ z_t'gamma with exog): the one-step-ahead prediction of y_t from the
        periods before it, the fitted values. Shape (T,)."""
        return self._output("fitted", "forecasts")

    @property
    def filtered_level(self):
        """The filtered level of y, (mu + z_t'gamma) + a_{t|t} (mu + a_{t|t} without
        exog): the mean of y_t given the periods up to t. Shape (T,)."""
        return self._output("level", "filtered_level")

    @property
    def smoothed_level(self):
        """The smoothed level of y, (mu + z_t'gamma) + a_{t|T}: its mean given
        every observed period, the components table's level. Shape (T,)."""
        return self._per_period(smoothed_level(self), "smoothed_level")

    components = components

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
        return self._per_period(np.sqrt(self._pass["H"]), "conditional_volatility")

    @property
    def llf_obs(self):
        """Each period's term of the log-likelihood (0 where it has none)."""
        return self._output("llf_obs", "llf_obs")

    @property
    def filtered_state(self):
        """a_{t|t} = a_t + P_t v_t / F_t: the state given the periods up to t
        (a_t in a missing period; y_t - mu in the diffuse one). Shape (T,)."""
        return self._output("filtered_state", "filtered_state")

    @property
    def filtered_state_cov(self):
        """P_{t|t} = P_t - P_t^2 / F_t (P_t when missing, H_t in the diffuse period). Shape (T,)."""
        return self._output("filtered_state_var", "filtered_state_cov")

    @property
    def forecasts_error(self):
        """v_t = y_t - mu - a_t (NaN in a missing period). Shape (T,)."""
        return self._per_period(self.rows[0].copy(), "forecasts_error")

    @property
    def forecasts_error_variance(self):
        """F_t = sigma_eps^2 h_t x_t + P_t (infinite in the diffuse stage). Shape (T,)."""
        return self._output("F", "forecasts_error_variance")

    @property
    def smoothed_state(self):
        """a_{t|T} = a_t + P_t r_{t-1}: the state given every observed period
        (without the mean mu). Shape (T,)."""
        return self._per_period(smoothed(self)[0], "smoothed_state")

    @property
    def smoothed_state_cov(self):
        """P_{t|T} = P_t - P_t^2 N_{t-1}: the smoothed state's variance. Shape (T,)."""
        return self._per_period(smoothed(self)[1], "smoothed_state_cov")

    @property
    def smoothed_measurement_disturbance(self):
        """E[e_t | y] = H_t (v_t / F_t - K_t r_t), the smoothed observation noise. Shape (T,)."""
        return self._per_period(smoothed(self)[2], "smoothed_measurement_disturbance")

    @property
    def smoothed_measurement_disturbance_cov(self):
        """Var[e_t | y] = H_t - H_t^2 (1/F_t + K_t^2 N_t). Shape (T,)."""
        return self._per_period(smoothed(self)[3], "smoothed_measurement_disturbance_cov")

    @property
    def end_state(self):
        """(a, P, h) predicted for period T, the period after the sample."""
        return fit_of(self).end

    def _fitted_numbers(self):
        return fit_of(self)

    # -- the probability integral transform ---------------------------------

    def pit(self):
        """The probability integral transform of each period's observation
        under its one-step predictive: u_t = G(v_t / sqrt(F_t)), G the cdf of
        the standardized innovation (the standard normal's, or under
        dist="t" the t's with nu degrees of freedom scaled to variance 1);
        NaN in missing and diffuse periods. At the true parameters the u_t
        are iid uniform on (0, 1)."""
        return self._per_period(noise.cdf(self._z, fit_of(self).nu), "pit")

    def test_pit(self):
        """Tests that the PIT values (pit()) are iid uniform on (0, 1):
        Kolmogorov-Smirnov against the uniform (scipy.stats.kstest) and
        Berkowitz's LR, chi2(3), of iid N(0, 1) against a Gaussian AR(1) in
        their inverse-normal values (berkowitz()). A dict: nobs, ks and
        berkowitz (each with statistic and pvalue). The p-values take the
        parameters as known, and only at given parameters do the tests hold
        their size: at estimates fitted to the same periods the PIT values
        lie nearer uniform than at the truth and both tests reject far less
        often than their level, while over later periods (extend()) the
        estimates' error makes them reject more often
        (python/study/pit_study.py). Raises ValueError with fewer than 5
        PIT values."""
        out = self._pit_tests()
        if out is None:
            n = int(np.count_nonzero(np.isfinite(self._z)))
            raise ValueError(f"the PIT tests need at least {MIN_PIT} observed periods with an "
                             f"innovation; the fit has {n}")
        return out

    def _pit_tests(self):
        cache = self.__dict__.setdefault("_diagnostics_cache", {})
        if "pit" not in cache:
            nu = fit_of(self).nu
            cache["pit"] = pit_tests(noise.cdf(self._z, nu), pit_scores(self._z, nu))
        return cache["pit"]

    def _smoothed_numbers(self):
        return smoothed(self)

    # -- diagnostics ---------------------------------------------------------

    def diagnostics(self, lags=None):
        """Ljung-Box on the standardized innovations and on their squares
        (McLeod-Li), Jarque-Bera, and the PIT tests (test_pit's, under
        "pit"), as a dict of plain numbers; over the periods with an
        innovation (missing and diffuse ones left out).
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
        lags = default_lags(n, lags)
        out = {"lags": lags, "nobs": n, "ljung_box": None, "ljung_box_squared": None,
               "jarque_bera": None, "pit": self._pit_tests()}
        if lags < 1:
            return out
        for key, series in (("ljung_box", z), ("ljung_box_squared", z * z)):
            q, p = ljung_box(series, [lags])
            out[key] = {"statistic": float(q[0]), "pvalue": float(p[0])}
        with np.errstate(all="ignore"):
            jb, jbp, skew, kurt = jarque_bera(z)
        out["jarque_bera"] = {"statistic": float(jb), "pvalue": float(jbp),
                              "skew": float(skew), "kurtosis": float(kurt)}
        return out

    def plot_diagnostics(self, fname=None, lags=20, figsize=(10, 12), inputs=()):
        """Standardized innovations over time, their histogram with the
        model's density (the normal, or under dist="t" the unit-variance t),
        a Q-Q plot against that law, the autocorrelations of the
        innovations and of their squares with the 95 % band of white noise,
        and the histogram of the PIT values (pit()) with the uniform density
        and the band the counts of iid uniform values fall in at 95 %.
        Returns the matplotlib Figure, made by pyplot (so plt.show() shows
        it); with fname, also writes it as PNG without ever losing a user
        file (see zantrel.files.write_safely; `inputs` are files it must
        not be)."""
        import matplotlib.pyplot as plt
        from matplotlib.ticker import MaxNLocator

        m = self.model
        nu = fit_of(self).nu
        finite = np.isfinite(self._z)
        z = self._z[finite]
        fig = plt.figure(figsize=figsize, layout="constrained")
        dist = "" if nu is None else f", dist='t' (nu = {nu:.4g})"
        fig.suptitle(f"Diagnostics: {m.endog_name}, GarchStateSpace(mean={m.mean!r}, "
                     f"init={m.init!r}{dist})" + (f", x = {m.exog_name}" if m.exog_name else ""))
        grid = fig.add_gridspec(4, 2)
        ax = fig.add_subplot(grid[0, :])
        t, label = time_axis(m.index, self._z.size)
        ax.plot(t, self._z, lw=0.8)
        ax.axhline(0.0, color="grey", lw=0.5)
        ax.set_title("Standardized innovations")
        ax.set_xlabel(label)
        ax.set_ylabel("v_t / sqrt(F_t)")
        ax = fig.add_subplot(grid[1, 0])
        if z.size:
            # A bounded number of bins: 'auto' asks for one per IQR / n^(1/3),
            # which is millions when nearly every value is the same.
            bins = int(min(MAX_BINS, max(5, math.ceil(2.0 * z.size ** (1.0 / 3.0)))))
            ax.hist(z, bins=bins, density=True, alpha=0.6, label="innovations")
        span = max(4.0, float(np.max(np.abs(z))) if z.size else 4.0)
        grid_z = np.linspace(-span, span, 200)
        ax.plot(grid_z, noise.pdf(grid_z, nu), label=noise.name(nu))
        ax.legend()
        ax.set_title("Histogram and normal density" if nu is None else
                     "Histogram and the t density")
        ax.set_xlabel("standardized innovation")
        ax.set_ylabel("density")
        ax = fig.add_subplot(grid[1, 1])
        if z.size:
            # A bounded number of quantiles: the same picture at any length.
            k = min(z.size, MAX_QUANTILES)
            probs = (np.arange(1, k + 1) - 0.5) / k
            ax.plot(noise.ppf(probs, nu), np.quantile(z, probs), ".", ms=3)
            ax.plot([-span, span], [-span, span], color="C1", lw=0.8)
        ax.set_title("Normal Q-Q" if nu is None else f"Q-Q against {noise.name(nu)}")
        ax.set_xlabel("theoretical quantiles")
        ax.set_ylabel("sample quantiles")
        nlags = int(min(lags, max(1, z.size // 2 - 1)))
        band = stats.norm.ppf(0.975) / math.sqrt(z.size) if z.size else math.nan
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
        self._pit_panel(fig.add_subplot(grid[3, :]), nu)
        if fname is not None:
            from .files import write_safely
            write_safely(fname, lambda f: fig.savefig(f, format="png", dpi=100), inputs=inputs)
        return fig

    def _pit_panel(self, ax, nu):
        """The PIT histogram: counts in equal bins of (0, 1) against n / bins,
        with the band within which each count of n iid uniform values falls
        with probability 95 % (binomial quantiles)."""
        u = np.asarray(noise.cdf(self._z, nu), dtype=float)
        u = u[np.isfinite(u)]
        n = u.size
        bins = int(min(20, max(5, n // 10)))
        edges = np.linspace(0.0, 1.0, bins + 1)
        if n:
            counts = ax.hist(u, bins=edges, alpha=0.6, label="PIT values", zorder=2)[0]
            lo, hi = stats.binom.ppf([0.025, 0.975], n, 1.0 / bins)
            ax.fill_between([0.0, 1.0], lo, hi, color="C1", alpha=0.15, zorder=1,
                            label="95 % band of each count, iid uniform")
            ax.axhline(n / bins, color="C1", lw=0.8, label="uniform", zorder=3)
            ax.set_ylim(0.0, 1.35 * max(hi, float(np.max(counts))))
            ax.legend(loc="upper center", ncol=3, fontsize="small", frameon=False)
        ax.set_xlim(0.0, 1.0)
        ax.set_title("PIT of the one-step predictive" + ("" if nu is None else
                                                           f" (t, nu = {nu:.4g})"))
        ax.set_xlabel("u_t = G(v_t / sqrt(F_t))")
        ax.set_ylabel("count")
