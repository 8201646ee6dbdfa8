"""What a fit estimates and what it tests: the covariance of the estimates
by the chosen type, standard errors, z-values, p-values and intervals,
the information criteria, the Wald tests of linear hypotheses and the
tests of the standardized innovations by statsmodels' names. The counts
they use (the periods with a term, the diffuse periods) are the core's."""
import math

import numpy as np
import pandas as pd
from scipy import stats

import zantrel._core as _core
import zantrel.edges as edges
import zantrel.restricted as restricted
from .bootstrap import bootstrap as parametric_bootstrap
from .exceptions import HessianWarning
from .outputs import default_lags, ljung_box
from .parameters import COV_TROUBLE, Space


class Estimates:
    """The estimates and tests of GarchStateSpaceResults."""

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
        space = Space(m.init, self.fixed, self.mle_retvals.get("bounds"))
        bounds = edges.at_bounds(self._full_params, free, space, scale)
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

    def normality_test(self):
        """With dist='t' and nu estimated: the likelihood-ratio test of normal
        noise, nu = inf (1/nu = 0, the closed end of nu's range), against its
        null distribution 1/2 chi2_0 + 1/2 chi2_1; res.lr_test("nu = inf").
        None for a model without nu to test."""
        if self.model.dist != "t" or "nu" not in self.free:
            return None
        if "_normality" not in self.__dict__:
            self._normality = restricted.lr_test(self, "nu = inf")
        return self._normality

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
        space = Space(self.model.init, self.fixed, self.mle_retvals.get("bounds"))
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
        return parametric_bootstrap(self, repetitions, client=client, seed=seed, shrink=shrink,
                                    **kwargs)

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

    def info_criteria(self, criterion, method="standard"):
        """An information criterion by name, as statsmodels' MLEResults:
        "aic", "bic" or "hqic" (method "standard", the only one for a
        univariate model: -2 llf plus the penalty on df_model)."""
        if method != "standard":
            raise ValueError(f"method must be 'standard', got {method!r} (statsmodels' "
                             "'lutkepohl' is for vector models)")
        key = str(criterion).lower()
        if key not in ("aic", "bic", "hqic"):
            raise ValueError(f"criterion must be 'aic', 'bic' or 'hqic', got {criterion!r}")
        return getattr(self, key)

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

    def _refuse_boundary_null(self, R, q):
        """A Wald test needs a null inside the space (zantrel.restricted)."""
        why = restricted.wald_refusal(self, R, q)
        if why:
            raise ValueError(why)

    lr_test = restricted.lr_test
    test_no_garch = restricted.test_no_garch

    def t_test(self, r_matrix):
        """Wald z-tests of linear hypotheses about the parameters, as
        statsmodels' t_test (normal reference, as its MLEResults): r_matrix
        a constraint string ("phi = 0.9", "alpha + beta = 0.9, mu = 0"), a
        matrix over param_names, or (R, q). Returns statsmodels'
        ContrastResults (effect, sd, statistic, pvalue, conf_int, summary).
        A null on the boundary of the space, or one that leaves a parameter
        unidentified, is refused, naming the test to use (lr_test,
        test_no_garch)."""
        from statsmodels.stats.contrast import ContrastResults

        R, q = self._constraints(r_matrix)
        self._refuse_boundary_null(R, q)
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
        Returns statsmodels' ContrastResults. A null on the boundary of the
        space is refused as by t_test."""
        from statsmodels.stats.contrast import ContrastResults

        R, q = self._constraints(r_matrix)
        self._refuse_boundary_null(R, q)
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
        return self._z[self._after_diffuse:]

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
            wanted = list(range(1, default_lags(n) + 1))
        elif np.ndim(lags) == 0:
            wanted = list(range(1, int(lags) + 1))
        else:
            wanted = sorted(int(v) for v in lags)
        if not wanted or wanted[0] < 1 or wanted[-1] >= n:
            raise ValueError(f"lags must lie in 1 .. {n - 1} ({n} standardized innovations)")
        model_df = max(0, self.df_model - self.nobs_diffuse - 1) if df_adjust else 0
        return np.array([ljung_box(z, wanted, model_df, method)])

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
