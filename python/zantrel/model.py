"""The model as an estimable object: maximum likelihood with the exact
gradient, standard errors, diagnostics.

Naming follows statsmodels' MLEModel / MLEResults: a model holds the data,
fit() returns a results object with params, bse, llf, aic, bic, summary()
and plot_diagnostics().
"""
import math

import numpy as np
from scipy import optimize, stats

from . import _core

PARAM_NAMES = ("phi", "sigma_eta", "sigma_eps", "beta", "alpha")
_PHI, _SETA, _SEPS, _BETA, _ALPHA = range(5)
_A0, _P0 = 5, 6  # positions of a0 and p0 in the core's seven derivatives


def _series(name, values):
    a = np.ascontiguousarray(values, dtype=float)
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {a.shape}")
    bad = np.flatnonzero(~np.isfinite(a))
    if bad.size:
        raise ValueError(f"{name} holds a non-finite value ({a[bad[0]]!r}) at index {bad[0]}"
                         f"{f' and {bad.size - 1} more' if bad.size > 1 else ''}")
    return a


def _constraint_error(name, value, stationary):
    """Why one parameter value is outside the parameter space, or None."""
    if not math.isfinite(value):
        return f"{name} must be finite, got {value!r}"
    if name in ("sigma_eta", "sigma_eps") and not value > 0:
        return f"{name} must be > 0, got {value!r}"
    if name == "phi" and stationary and not abs(value) < 1:
        return f"phi must satisfy |phi| < 1 for the stationary start, got {value!r}"
    if name in ("alpha", "beta") and not value >= 0:
        return f"{name} must be >= 0, got {value!r}"
    return None


class GarchStateSpace:
    """AR(1) state observed in noise whose variance follows a GARCH(1,1)
    factor driven by the filter's innovations:

        y_t     = a_t + e_t,           Var(e_t)   = sigma_eps^2 * h_t * x_t
        a_{t+1} = phi * a_t + eta_t,   Var(eta_t) = sigma_eta^2
        h_{t+1} = (1 - beta - alpha) + beta * h_t + alpha * v_t^2 / sigma_eps^2

    init="stationary": a0 = 0 and p0 = sigma_eta^2 / (1 - phi^2), |phi| < 1.
    init="known": a0 and p0 are given and held.
    """

    def __init__(self, y, x=None, init="stationary", a0=None, p0=None):
        self.y = _series("y", y)
        if self.y.size == 0:
            raise ValueError("y is empty: the model needs at least one observation")
        self.x = np.ones_like(self.y) if x is None else _series("x", x)
        if self.x.shape != self.y.shape:
            raise ValueError(f"x has {self.x.size} values but y has {self.y.size}; "
                             "they must be equally long")
        if np.any(self.x < 0):
            raise ValueError(f"x must be >= 0 (a variance multiplier); index "
                             f"{np.flatnonzero(self.x < 0)[0]} is negative")
        if init == "stationary":
            if a0 is not None or p0 is not None:
                raise ValueError("a0 and p0 are given only with init='known'")
        elif init == "known":
            if a0 is None or p0 is None:
                raise ValueError("init='known' needs both a0 and p0")
            if not math.isfinite(a0):
                raise ValueError(f"a0 must be finite, got {a0!r}")
            if not (math.isfinite(p0) and p0 >= 0):
                raise ValueError(f"p0 must be a finite variance >= 0, got {p0!r}")
            a0, p0 = float(a0), float(p0)
        else:
            raise ValueError(f"init must be 'stationary' or 'known', got {init!r}")
        self.init = init
        self.a0, self.p0 = a0, p0
        self.nobs = int(self.y.size)
        self.param_names = PARAM_NAMES

    # -- the likelihood in the five model parameters -----------------------

    def _stationary(self):
        return self.init == "stationary"

    def start_values(self, params):
        """(a0, p0) for the five parameters."""
        if self._stationary():
            phi, seta = params[_PHI], params[_SETA]
            return 0.0, seta * seta / (1.0 - phi * phi)
        return self.a0, self.p0

    def _chain(self, params, g):
        """Derivatives with respect to the five parameters from the core's
        seven (g may be one vector or T x 7 per-period rows)."""
        g5 = np.array(g[..., :5], dtype=float)
        if self._stationary():
            phi, seta = params[_PHI], params[_SETA]
            d = 1.0 - phi * phi
            g5[..., _PHI] += g[..., _P0] * (2.0 * phi * seta * seta / (d * d))
            g5[..., _SETA] += g[..., _P0] * (2.0 * seta / d)
        return g5

    def loglike(self, params):
        """Log-likelihood at the five parameters (in PARAM_NAMES order)."""
        params = np.asarray(params, dtype=float)
        return _core.loglik(self.y, self.x, *params, *self.start_values(params))

    def score(self, params):
        """Exact gradient of the log-likelihood in the five parameters."""
        params = np.asarray(params, dtype=float)
        _, g = _core.loglik(self.y, self.x, *params, *self.start_values(params), gradient=True)
        return self._chain(params, g)

    def score_obs(self, params):
        """Per-period scores, T x 5."""
        params = np.asarray(params, dtype=float)
        _, _, _, pg = _core.loglik_periods(self.y, self.x, *params, *self.start_values(params))
        return self._chain(params, pg)

    def hessian(self, params, free=None):
        """Hessian of the log-likelihood over the free parameters, by central
        differences of the exact gradient."""
        params = np.asarray(params, dtype=float)
        free = list(range(5)) if free is None else list(free)
        H = np.empty((len(free), len(free)))
        for j, k in enumerate(free):
            step = 1e-5 * max(abs(params[k]), 1e-2)
            up, down = params.copy(), params.copy()
            up[k] += step
            down[k] -= step
            H[:, j] = (self.score(up)[free] - self.score(down)[free]) / (2.0 * step)
        return 0.5 * (H + H.T)

    # -- estimation --------------------------------------------------------

    def _default_start(self):
        """Moment-based values: AR(1)-plus-noise autocovariances for phi,
        sigma_eta and sigma_eps; beta 0.5 and alpha 0.1."""
        y = self.y - self.y.mean()
        g0 = float(np.dot(y, y)) / y.size if y.size else 1.0
        g0 = g0 if g0 > 0 else 1.0
        g1 = float(np.dot(y[1:], y[:-1])) / y.size if y.size > 1 else 0.0
        g2 = float(np.dot(y[2:], y[:-2])) / y.size if y.size > 2 else 0.0
        phi = g2 / g1 if g1 > 0.05 * g0 else 0.5
        phi = min(max(phi, 0.1), 0.95)
        q = g1 * (1 - phi * phi) / phi if g1 > 0 else 0.1 * g0
        s = g0 - (g1 / phi if g1 > 0 else 0.0)
        q = max(q, 0.05 * g0)
        s = max(s, 0.05 * g0)
        return {"phi": phi, "sigma_eta": math.sqrt(q), "sigma_eps": math.sqrt(s),
                "beta": 0.5, "alpha": 0.1}

    def fit(self, start=None, fixed=None, cov_type="robust", maxiter=2000, gradient="exact"):
        """Maximum likelihood with the exact gradient.

        start: dict of starting values (any missing ones are chosen from the
        data's moments). fixed: dict of parameters held at given values, e.g.
        {"alpha": 0, "beta": 0}. cov_type: "robust" (sandwich from the
        per-period scores) or "classic" (inverse of the negative Hessian).
        gradient: "exact" (one pass gives value and gradient) or "numerical"
        (the optimiser's own forward differences; only for comparison).
        """
        if gradient not in ("exact", "numerical"):
            raise ValueError(f"gradient must be 'exact' or 'numerical', got {gradient!r}")
        if cov_type not in ("robust", "classic"):
            raise ValueError(f"cov_type must be 'robust' or 'classic', got {cov_type!r}")
        stationary = self._stationary()
        fixed = dict(fixed or {})
        start = dict(start or {})
        for label, d in (("fixed", fixed), ("start", start)):
            unknown = sorted(set(d) - set(PARAM_NAMES))
            if unknown:
                raise ValueError(f"{label} names unknown parameters {unknown}; "
                                 f"the parameters are {list(PARAM_NAMES)}")
            for name, value in d.items():
                try:
                    d[name] = float(value)
                except (TypeError, ValueError):
                    raise ValueError(f"{label}[{name!r}] must be a number, got {value!r}") from None
                why = _constraint_error(name, d[name], stationary)
                if why:
                    raise ValueError(f"{label}: {why}")
        both = sorted(set(fixed) & set(start))
        if both:
            raise ValueError(f"start and fixed both name {both}")
        whole = {**self._default_start(), **start, **fixed}
        if whole["alpha"] + whole["beta"] >= 1:
            label = "fixed" if {"alpha", "beta"} <= set(fixed) else "start"
            raise ValueError(f"{label}: alpha + beta must be < 1, got "
                             f"{whole['alpha'] + whole['beta']!r}")
        transform = _Transform(fixed, stationary)
        p_start = np.array([whole[n] for n in PARAM_NAMES])
        u0 = transform.to_free(p_start)

        T = self.nobs

        def objective(u):
            p, J = transform.from_free(u)
            value, g = _core.loglik(self.y, self.x, *p, *self.start_values(p), gradient=True)
            if not math.isfinite(value):
                return np.inf, np.zeros_like(u)
            return -value / T, -(J.T @ self._chain(p, g)) / T

        def value_only(u):
            p, _ = transform.from_free(u)
            value = _core.loglik(self.y, self.x, *p, *self.start_values(p))
            return -value / T if math.isfinite(value) else np.inf

        exact = gradient == "exact"
        if u0.size:
            res = optimize.minimize(objective if exact else value_only, u0, jac=exact,
                                    method="L-BFGS-B",
                                    options={"maxiter": maxiter, "ftol": 1e-15, "gtol": 1e-9,
                                             "maxcor": 20})
            u_hat, message, nit = res.x, str(res.message), int(res.nit)
            # With tolerances this tight the line search may stop at the
            # precision floor; a vanishing gradient is then a maximum all the same.
            converged = bool(res.success) or (np.all(np.isfinite(res.jac)) and
                                              float(np.max(np.abs(res.jac))) <= 1e-6)
        else:
            u_hat, converged, message, nit = u0, True, "every parameter fixed", 0
        params, _ = transform.from_free(u_hat)
        llf = self.loglike(params)
        if not math.isfinite(llf):
            converged = False
            message = f"log-likelihood is not finite at the end ({message})"
        return GarchStateSpaceResults(self, params, llf, transform.free, cov_type, converged,
                                      message, nit, fixed)


class _Transform:
    """Maps unconstrained values to the free parameters, and back.

    phi = tanh(u) for the stationary start (else phi = u); sigma = exp(u);
    the free ones of beta and alpha share what fixed ones leave of the unit
    budget through a softmax with a slack term, so both stay >= 0 and their
    sum below 1.
    """

    def __init__(self, fixed, stationary):
        self.fixed = fixed
        self.stationary = stationary
        self.free = [k for k, n in enumerate(PARAM_NAMES) if n not in fixed]
        self.garch = [k for k in (_BETA, _ALPHA) if k in self.free]
        self.budget = 1.0 - sum(fixed.get(n, 0.0) for n in ("beta", "alpha"))

    def to_free(self, p):
        u = []
        slack = self.budget - sum(p[k] for k in self.garch)
        for k in self.free:
            if k == _PHI:
                u.append(math.atanh(p[k]) if self.stationary else p[k])
            elif k in (_SETA, _SEPS):
                u.append(math.log(p[k]))
            else:
                # Starting on the boundary would mean an infinite u: start just inside.
                tiny = 1e-6 * self.budget
                u.append(math.log(max(p[k], tiny) / max(slack, tiny)))
        return np.array(u)

    def from_free(self, u):
        """Parameters and the Jacobian d params / d u (5 x free)."""
        p = np.array([self.fixed.get(n, 0.0) for n in PARAM_NAMES])
        J = np.zeros((5, len(self.free)))
        col = {k: j for j, k in enumerate(self.free)}
        for k in self.free:
            j = col[k]
            if k == _PHI:
                if self.stationary:
                    p[k] = math.tanh(u[j])
                    J[k, j] = 1.0 - p[k] * p[k]
                else:
                    p[k] = u[j]
                    J[k, j] = 1.0
            elif k in (_SETA, _SEPS):
                p[k] = math.exp(u[j])
                J[k, j] = p[k]
        if self.garch:
            g = np.array([u[col[k]] for k in self.garch])
            m = max(0.0, float(g.max()))
            e = np.exp(g - m)
            w = self.budget * e / (math.exp(-m) + e.sum())
            for i, k in enumerate(self.garch):
                p[k] = w[i]
                for i2, k2 in enumerate(self.garch):
                    J[k, col[k2]] = w[i] * ((i == i2) - w[i2] / self.budget)
        return p, J


class GarchStateSpaceResults:
    """The fitted model: estimates, standard errors, the filter at the
    estimates, diagnostics."""

    def __init__(self, model, params, llf, free, cov_type, converged, message, iterations, fixed):
        self.model = model
        self.nobs = model.nobs
        self.param_names = PARAM_NAMES
        self._p = np.asarray(params, dtype=float)
        self.params = dict(zip(PARAM_NAMES, self._p.tolist()))
        self.fixed = dict(fixed)
        self.free = [PARAM_NAMES[k] for k in free]
        self.llf = float(llf)
        self.k_params = len(free)
        self.aic = -2.0 * self.llf + 2.0 * self.k_params
        self.bic = -2.0 * self.llf + math.log(self.nobs) * self.k_params
        self.converged = bool(converged)
        self.message = message
        self.iterations = iterations
        self.cov_type = cov_type
        self.cov_warning = None
        self.cov_params = self._covariance(free)
        se = np.sqrt(np.diag(self.cov_params)) if free else np.array([])
        self.bse = dict.fromkeys(PARAM_NAMES, float("nan"))
        self.bse.update(zip(self.free, se.tolist()))
        self.rows = _core.filter(model.y, model.x, *self._p, *model.start_values(self._p))
        self.standardized_innovations = self.rows[0] * np.sqrt(self.rows[2])

    def _covariance(self, free):
        k = len(free)
        if k == 0:
            return np.zeros((0, 0))
        nan = np.full((k, k), np.nan)
        if not math.isfinite(self.llf):
            self.cov_warning = "the log-likelihood is not finite; no covariance"
            return nan
        H = self.model.hessian(self._p, free)
        try:
            Hinv = np.linalg.inv(-H)
        except np.linalg.LinAlgError:
            self.cov_warning = "the Hessian is singular; no covariance"
            return nan
        if np.any(np.linalg.eigvalsh(-H) <= 0):
            self.cov_warning = ("the Hessian is not negative definite at the estimates "
                                "(a boundary or not a maximum); standard errors unreliable")
        if self.cov_type == "classic":
            return Hinv
        S = self.model.score_obs(self._p)[:, free]
        return Hinv @ (S.T @ S) @ Hinv

    @property
    def tvalues(self):
        return {n: self.params[n] / self.bse[n] for n in self.free}

    @property
    def pvalues(self):
        return {n: float(2.0 * stats.norm.sf(abs(z))) for n, z in self.tvalues.items()}

    def conf_int(self, alpha=0.05):
        """Wald intervals {name: (low, high)} for the free parameters."""
        q = stats.norm.ppf(1.0 - alpha / 2.0)
        return {n: (self.params[n] - q * self.bse[n], self.params[n] + q * self.bse[n])
                for n in self.free}

    def bootstrap(self, repetitions=200, client=None, seed=None, **kwargs):
        """Parametric bootstrap: draws from the fitted model, refits each,
        standard errors and percentile intervals from their spread. On the
        local cores, or on a Dask cluster given its client; see
        zantrel.many.bootstrap."""
        from .many import bootstrap
        return bootstrap(self, repetitions, client=client, seed=seed, **kwargs)

    def diagnostics(self, lags=10):
        """Ljung-Box on the standardized innovations and on their squares
        (McLeod-Li), and Jarque-Bera, as a dict of plain numbers."""
        from statsmodels.stats.diagnostic import acorr_ljungbox
        from statsmodels.stats.stattools import jarque_bera

        z = self.standardized_innovations
        lags = int(min(lags, max(1, z.size - 1)))
        out = {"lags": lags}
        for key, series in (("ljung_box", z), ("ljung_box_squared", z * z)):
            lb = acorr_ljungbox(series, lags=[lags], return_df=True)
            out[key] = {"statistic": float(lb["lb_stat"].iloc[0]),
                        "pvalue": float(lb["lb_pvalue"].iloc[0])}
        jb, jbp, skew, kurt = jarque_bera(z)
        out["jarque_bera"] = {"statistic": float(jb), "pvalue": float(jbp),
                              "skew": float(skew), "kurtosis": float(kurt)}
        return out

    def summary(self, lags=10):
        """Text table in the manner of statsmodels' summary()."""
        width = 78
        rule, thin = "=" * width, "-" * width
        left = [("Dep. Variable:", "y"), ("Model:", "GarchStateSpace"),
                ("Initialization:", self.model.init), ("Covariance Type:", self.cov_type),
                ("Converged:", "yes" if self.converged else "NO")]
        right = [("No. Observations:", f"{self.nobs}"), ("Log Likelihood:", f"{self.llf:.3f}"),
                 ("AIC:", f"{self.aic:.3f}"), ("BIC:", f"{self.bic:.3f}"),
                 ("Iterations:", f"{self.iterations}")]
        lines = ["GarchStateSpace Results".center(width), rule]
        for (lk, lv), (rk, rv) in zip(left, right):
            lines.append(f"{lk:<18}{lv:>20}" + " " * 2 + f"{rk:<20}{rv:>18}")
        lines += [rule, f"{'':<12}{'coef':>10}{'std err':>11}{'z':>10}{'P>|z|':>9}"
                        f"{'[0.025':>13}{'0.975]':>13}", thin]
        ci = self.conf_int()
        for n in PARAM_NAMES:
            if n in self.fixed:
                lines.append(f"{n:<12}{self.params[n]:>10.4f}{'(fixed)':>11}")
                continue
            lines.append(f"{n:<12}{self.params[n]:>10.4f}{self.bse[n]:>11.4f}"
                         f"{self.tvalues[n]:>10.3f}{self.pvalues[n]:>9.3f}"
                         f"{ci[n][0]:>13.4f}{ci[n][1]:>13.4f}")
        d = self.diagnostics(lags)
        lb, lb2, jb = d["ljung_box"], d["ljung_box_squared"], d["jarque_bera"]
        lines += [rule,
                  f"{'Ljung-Box (L' + str(d['lags']) + ') (Q):':<30}"
                  f"{lb['statistic']:>9.2f}    {'Jarque-Bera (JB):':<22}{jb['statistic']:>9.2f}",
                  f"{'Prob(Q):':<30}{lb['pvalue']:>9.2f}    {'Prob(JB):':<22}{jb['pvalue']:>9.2f}",
                  f"{'Ljung-Box squares (Q):':<30}{lb2['statistic']:>9.2f}    "
                  f"{'Skew:':<22}{jb['skew']:>9.2f}",
                  f"{'Prob(Q squares):':<30}{lb2['pvalue']:>9.2f}    "
                  f"{'Kurtosis:':<22}{jb['kurtosis']:>9.2f}",
                  rule]
        notes = []
        if not self.converged:
            notes.append(f"The optimiser did NOT converge: {self.message}")
        if self.cov_warning:
            notes.append(self.cov_warning)
        notes.append("Covariance: " + ("sandwich (robust) from per-period scores."
                                       if self.cov_type == "robust"
                                       else "inverse of the negative Hessian (classic)."))
        lines.append("Notes:")
        lines += [f"[{i}] {note}" for i, note in enumerate(notes, 1)]
        return "\n".join(lines)

    def plot_diagnostics(self, fname=None, lags=20, figsize=(10, 10), inputs=()):
        """Standardized innovations over time, their histogram with the
        normal density, a normal Q-Q plot, and the autocorrelations of the
        innovations and of their squares. Returns the matplotlib Figure;
        with fname, also writes it as PNG without ever losing a user file
        (see zantrel.files.write_safely; `inputs` are files it must not be)."""
        from matplotlib.figure import Figure
        from statsmodels.graphics.tsaplots import plot_acf

        z = self.standardized_innovations
        fig = Figure(figsize=figsize, layout="constrained")
        grid = fig.add_gridspec(3, 2)
        ax = fig.add_subplot(grid[0, :])
        ax.plot(np.arange(z.size), z, lw=0.8)
        ax.axhline(0.0, color="grey", lw=0.5)
        ax.set_title("Standardized innovations")
        ax = fig.add_subplot(grid[1, 0])
        ax.hist(z, bins="auto", density=True, alpha=0.6, label="innovations")
        grid_z = np.linspace(min(z.min(), -4), max(z.max(), 4), 200)
        ax.plot(grid_z, stats.norm.pdf(grid_z), label="N(0,1)")
        ax.legend()
        ax.set_title("Histogram and normal density")
        ax = fig.add_subplot(grid[1, 1])
        (osm, osr), (slope, intercept, _) = stats.probplot(z, dist="norm")
        ax.plot(osm, osr, ".", ms=3)
        ax.plot(osm, slope * osm + intercept, color="C1")
        ax.set_title("Normal Q-Q")
        ax.set_xlabel("theoretical quantiles")
        ax.set_ylabel("sample quantiles")
        nlags = int(min(lags, max(1, z.size // 2 - 1)))
        plot_acf(z, ax=fig.add_subplot(grid[2, 0]), lags=nlags,
                 title="ACF of standardized innovations", zero=False)
        plot_acf(z * z, ax=fig.add_subplot(grid[2, 1]), lags=nlags,
                 title="ACF of squared standardized innovations", zero=False)
        if fname is not None:
            from .files import write_safely
            write_safely(fname, lambda f: fig.savefig(f, format="png", dpi=100), inputs=inputs)
        return fig
