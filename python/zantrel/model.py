"""The model as an estimable object: maximum likelihood with the exact
gradient, standard errors, diagnostics.

Naming follows statsmodels' MLEModel / MLEResults: a model holds the data,
fit() returns a results object (zantrel.results) with params, bse, llf,
aic, bic, summary() and plot_diagnostics().
"""
import math
import numbers
import warnings

import numpy as np
from scipy import optimize

from . import _core
from .exceptions import BoundaryWarning, ConvergenceWarning, FewObservationsWarning

PARAM_NAMES = ("phi", "sigma_eta", "sigma_eps", "beta", "alpha")
MEAN_NAME = "mu"
ALL_NAMES = PARAM_NAMES + (MEAN_NAME,)
_PHI, _SETA, _SEPS, _BETA, _ALPHA, _MU = range(6)
# The core's eight derivatives: the six parameters less mu, then a0, p0, mu.
_CORE_A0, _CORE_P0, _CORE_MU = 5, 6, 7
MEANS = ("constant", "zero")
INITS = ("stationary", "known", "diffuse")
METHODS = {"lbfgs": "L-BFGS-B", "bfgs": "BFGS"}
COV_TYPES = {"robust": "robust", "robust_approx": "robust", "classic": "classic",
             "approx": "classic", "opg": "opg", "none": "none"}
# A fit has converged when the largest derivative of the mean negative
# log-likelihood, in the optimiser's own coordinates, is at most GTOL.
GTOL = 1e-6
# Observed periods with a likelihood term per free parameter: below
# MIN_PER_PARAM the fit is refused, below WARN_PER_PARAM it warns.
MIN_PER_PARAM = 2
WARN_PER_PARAM = 10
# How close to the edge of the space an estimate counts as on it.
EDGE = 1e-4
_MAX_PERIODS = 2**31 - 1  # the core counts periods in a 32-bit int


def _real(label, value):
    """A Python float from a real number; text, booleans and None are refused."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"{label} must be a real number, got {value!r}")
    return float(value)


def _values(name, data, missing):
    """(float64 copy, pandas index or None, label or None) of one series.

    Takes numbers only: booleans, complex numbers, dates, text and None are
    refused rather than converted. NaN is a missing period where `missing`
    allows it; infinities never. The length is checked before anything is
    copied."""
    index = label = None
    try:
        import pandas as pd
    except ImportError:  # pragma: no cover - pandas is a dependency, but numpy input needs none
        pd = None
    if pd is not None and isinstance(data, pd.DataFrame):
        if data.shape[1] != 1:
            raise ValueError(f"{name} is a DataFrame with {data.shape[1]} columns; give one "
                             "column (a Series or a one-column DataFrame)")
        label, data = data.columns[0], data.iloc[:, 0]
    if pd is not None and isinstance(data, pd.Series):
        index = data.index
        label = data.name if label is None else label
        if pd.api.types.is_extension_array_dtype(data.dtype) and \
                pd.api.types.is_numeric_dtype(data.dtype) and \
                not pd.api.types.is_bool_dtype(data.dtype):
            data = data.to_numpy(dtype=float, na_value=np.nan)
        else:
            data = data.to_numpy()
    a = np.asarray(data)
    if a.ndim == 0:
        raise ValueError(f"{name} must be a series (one-dimensional), got the scalar {a.item()!r}")
    if a.ndim == 2 and a.shape[1] == 1:
        a = a[:, 0]
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {a.shape}")
    if a.size > _MAX_PERIODS:
        raise ValueError(f"{name} has {a.size} values; the model takes at most "
                         f"{_MAX_PERIODS} periods")
    kind = a.dtype.kind
    what = {"b": "booleans", "c": "complex numbers", "M": "dates", "m": "time spans",
            "U": "text", "S": "bytes", "V": "records"}.get(kind)
    if what:
        raise ValueError(f"{name} holds {what} ({a.dtype}); give real numbers")
    if kind == "O":
        for i, v in enumerate(a):
            if v is None:
                raise ValueError(f"{name} holds None at index {i}; a missing period is NaN"
                                 if missing else f"{name} holds None at index {i}")
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
                raise ValueError(f"{name} holds {v!r} at index {i}; give real numbers")
    try:
        a = np.array(a, dtype=np.float64)  # always a copy: the model keeps its own data
    except MemoryError:
        raise MemoryError(f"{name}: not enough memory for a copy of its {a.size} values "
                          f"({a.size * 8 / 2**30:.1f} GiB)") from None
    except OverflowError:
        raise ValueError(f"{name} holds a number too large for a double") from None
    bad = np.isinf(a) if missing else ~np.isfinite(a)
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{name} holds a non-finite value ({a[i]!r}) at index {i}"
                         + (f" and {int(bad.sum()) - 1} more" if bad.sum() > 1 else "")
                         + ("" if missing else "; x is needed in every period"))
    a.setflags(write=False)
    return a, index, label


def _power_of_two_scale(y):
    """A power of two near the spread of the observed y: dividing by it is
    exact, and it puts the optimiser's numbers near 1 at any scale of the data."""
    obs = y[~np.isnan(y)]
    s = float(np.std(obs)) if obs.size > 1 else 0.0
    if not (s > 0 and math.isfinite(s)):
        s = float(np.max(np.abs(obs))) if obs.size else 0.0
    if not (s > 0 and math.isfinite(s)):
        return 1.0
    return math.ldexp(1.0, math.frexp(s)[1] - 1)


class GarchStateSpace:
    """AR(1) state observed in noise whose variance follows a GARCH(1,1)
    factor driven by the filter's innovations:

        y_t     = mu + a_t + e_t,      Var(e_t)   = sigma_eps^2 * h_t * x_t
        a_{t+1} = phi * a_t + eta_t,   Var(eta_t) = sigma_eta^2
        h_{t+1} = (1 - beta - alpha) + beta * h_t + alpha * v_t^2 / sigma_eps^2

    y: array, list, pandas Series or one-column DataFrame; NaN is a missing
    period. x: the variance multipliers (>= 0), default 1; a pandas x is
    aligned with a pandas y by index. mean: "constant" (mu estimated) or
    "zero" (mu = 0). init: "stationary" (a0 = 0, p0 = sigma_eta^2/(1-phi^2),
    |phi| < 1), "known" (a0 and p0 given) or "diffuse" (exact diffuse start:
    the first observed period adds nothing to the log-likelihood).
    """

    def __init__(self, y, x=None, *, mean="constant", init="stationary", a0=None, p0=None):
        if mean not in MEANS:
            raise ValueError(f"mean must be 'constant' or 'zero', got {mean!r}")
        if init not in INITS:
            raise ValueError(f"init must be 'stationary', 'known' or 'diffuse', got {init!r}")
        y_values, self.index, y_label = _values("y", y, missing=True)
        if y_values.size == 0:
            raise ValueError("y is empty: the model needs at least one observation")
        self.y = self.endog = y_values
        self.endog_name = "y" if y_label is None else str(y_label)
        self.x, self.exog_name = None, None
        if x is not None:
            x_values, x_index, x_label = _values("x", x, missing=False)
            if self.index is not None and x_index is not None and not x_index.equals(self.index):
                if (len(x_index) == len(self.index) and x_index.is_unique and self.index.is_unique
                        and x_index.isin(self.index).all()):
                    x_values = np.array(x_values[x_index.get_indexer(self.index)])
                    x_values.setflags(write=False)
                else:
                    lost = self.index[~self.index.isin(x_index)]
                    where = f" (y's label {lost[0]!r} is not in x's index)" if len(lost) else ""
                    raise ValueError("x's index differs from y's" + where + "; align them, or "
                                     "give plain arrays to match by position")
            if x_values.size != y_values.size:
                raise ValueError(f"x has {x_values.size} values but y has {y_values.size}; "
                                 "they must be equally long")
            if np.any(x_values < 0):
                raise ValueError(f"x must be >= 0 (a variance multiplier); index "
                                 f"{int(np.flatnonzero(x_values < 0)[0])} is negative")
            self.x = x_values
            self.exog_name = "x" if x_label is None else str(x_label)
        if init == "known":
            if a0 is None or p0 is None:
                raise ValueError("init='known' needs both a0 and p0")
            a0, p0 = _real("a0", a0), _real("p0", p0)
            if not math.isfinite(a0):
                raise ValueError(f"a0 must be finite, got {a0!r}")
            if not (math.isfinite(p0) and p0 >= 0):
                raise ValueError(f"p0 must be a finite variance >= 0, got {p0!r}")
        elif a0 is not None or p0 is not None:
            raise ValueError("a0 and p0 are given only with init='known'")
        self.mean, self.init = mean, init
        self.a0, self.p0 = a0, p0
        observed = ~np.isnan(self.y)
        self.nobs = int(observed.sum())
        if self.nobs == 0:
            raise ValueError("y holds no observed value (every period is NaN)")
        self.nobs_missing = int(self.y.size - self.nobs)
        self.nobs_diffuse = 1 if init == "diffuse" else 0
        self.param_names = ALL_NAMES if mean == "constant" else PARAM_NAMES
        # Evaluations run on y / scale (exact: a power of two) with the
        # parameters in the same units, so the optimiser sees numbers near 1
        # whatever the data's units.
        self._scale = _power_of_two_scale(self.y)
        c = self._scale
        self._unit = np.array([1.0, 1.0 / c, 1.0 / c, 1.0, 1.0, 1.0 / c])
        self._ys = self.y / c
        self._a0s = None if a0 is None else a0 / c
        self._p0s = None if p0 is None else p0 / c / c

    def __repr__(self):
        x = f", x={self.exog_name}" if self.x is not None else ""
        return (f"GarchStateSpace({self.endog_name}{x}, mean={self.mean!r}, init={self.init!r}, "
                f"periods={self.y.size}, nobs={self.nobs})")

    # -- the likelihood in the six parameters, on the scaled data ----------

    def _stationary(self):
        return self.init == "stationary"

    def start_values(self, params):
        """(a0, p0) for the parameters (in the data's units); under the
        diffuse start the state has none, and (None, None) is returned."""
        full = self._full(params)
        if self.init == "stationary":
            phi, seta = full[_PHI], full[_SETA]
            return 0.0, seta * seta / (1.0 - phi * phi)
        if self.init == "known":
            return self.a0, self.p0
        return None, None

    def _core_params(self, th):
        """The core's eight values for six parameters in scaled units."""
        phi, seta = th[_PHI], th[_SETA]
        if self.init == "stationary":
            a0, p0 = 0.0, seta * seta / (1.0 - phi * phi)
        elif self.init == "known":
            a0, p0 = self._a0s, self._p0s
        else:
            a0, p0 = 0.0, 0.0  # ignored under the diffuse start
        return [th[_PHI], th[_SETA], th[_SEPS], th[_BETA], th[_ALPHA], a0, p0, th[_MU]]

    def _eval(self, th, gradient=False, periods=False):
        return _core.model_loglik(self._ys, self.x, self._core_params(th),
                                  diffuse=self.init == "diffuse", gradient=gradient,
                                  periods=periods)

    def _chain(self, th, g):
        """Derivatives in the six parameters from the core's eight (the last
        axis of g), through p0 = sigma_eta^2 / (1 - phi^2) for the
        stationary start."""
        g = np.asarray(g, dtype=float)
        g6 = g[..., [0, 1, 2, 3, 4, _CORE_MU]].copy()
        if self._stationary():
            phi, seta = th[_PHI], th[_SETA]
            d = 1.0 - phi * phi
            g6[..., _PHI] += g[..., _CORE_P0] * (2.0 * phi * seta * seta / (d * d))
            g6[..., _SETA] += g[..., _CORE_P0] * (2.0 * seta / d)
        return g6

    def _terms(self):
        """Periods with a term in the log-likelihood."""
        return self.nobs - self.nobs_diffuse

    def _score_s(self, th):
        _, g = self._eval(th, gradient=True)
        return self._chain(th, g)

    def _hessian_s(self, th, free):
        """Hessian over the free parameters (indices into the six), scaled
        units, by central differences of the exact gradient."""
        H = np.empty((len(free), len(free)))
        for j, k in enumerate(free):
            step = 1e-5 * max(abs(th[k]), 1e-2)
            if k == _PHI and self._stationary():
                step = min(step, 0.25 * (1.0 - abs(th[k])))
            up, down = th.copy(), th.copy()
            up[k] += step
            down[k] -= step
            H[:, j] = (self._score_s(up)[free] - self._score_s(down)[free]) / (2.0 * step)
        return 0.5 * (H + H.T)

    # -- the same in the data's units, over the model's parameter names ----

    def _full(self, params):
        """The six parameters (mu = 0 under mean='zero') from a vector over
        param_names, a vector of all six, or a dict / Series by name."""
        if isinstance(params, dict) or hasattr(params, "index") and hasattr(params, "to_dict"):
            d = dict(params)
            unknown = sorted(set(d) - set(self.param_names))
            if unknown or set(d) != set(self.param_names):
                raise ValueError(f"params must name exactly {list(self.param_names)}, "
                                 f"got {sorted(d)}")
            return np.array([float(d.get(n, 0.0)) for n in ALL_NAMES])
        p = np.asarray(params, dtype=float)
        if p.shape == (len(self.param_names),):
            return np.append(p, 0.0) if p.size == 5 else p.copy()
        if p.shape == (6,):
            return p.copy()
        raise ValueError(f"params must hold {len(self.param_names)} values "
                         f"({', '.join(self.param_names)}), got shape {p.shape}")

    def _own(self, v6):
        """A six-vector cut down to param_names."""
        return v6[..., :len(self.param_names)]

    def loglike(self, params):
        """Log-likelihood at the parameters (vector over param_names or dict)."""
        th = self._full(params) * self._unit
        return float(self._eval(th)) - self._terms() * math.log(self._scale)

    def score(self, params):
        """Exact gradient of the log-likelihood over param_names."""
        th = self._full(params) * self._unit
        return self._own(self._score_s(th) * self._unit)

    def score_obs(self, params):
        """Per-period scores, T x len(param_names) (rows of 0 where a period
        has no term)."""
        th = self._full(params) * self._unit
        _, _, _, pg = self._eval(th, gradient=True, periods=True)
        return self._own(self._chain(th, pg) * self._unit)

    def hessian(self, params, free=None):
        """Hessian of the log-likelihood over param_names (or the indices
        `free` into them), by central differences of the exact gradient."""
        th = self._full(params) * self._unit
        free = list(range(len(self.param_names))) if free is None else list(free)
        u = self._unit[free]
        return self._hessian_s(th, free) * np.outer(u, u)

    # -- estimation --------------------------------------------------------

    def _default_start(self):
        """Moment-based values in scaled units: AR(1)-plus-noise
        autocovariances of the observed, demeaned y for phi, sigma_eta and
        sigma_eps; the mean of y for mu; beta 0.5 and alpha 0.1 of the room
        the fixed ones leave."""
        obs = self._ys[~np.isnan(self._ys)]
        mu = float(obs.mean()) if self.mean == "constant" else 0.0
        y = obs - obs.mean()
        n = y.size
        g0 = float(np.dot(y, y)) / n
        g0 = g0 if g0 > 0 else 1.0
        g1 = float(np.dot(y[1:], y[:-1])) / n if n > 1 else 0.0
        g2 = float(np.dot(y[2:], y[:-2])) / n if n > 2 else 0.0
        phi = g2 / g1 if g1 > 0.05 * g0 else 0.5
        phi = min(max(phi, 0.1), 0.95)
        q = g1 * (1 - phi * phi) / phi if g1 > 0 else 0.1 * g0
        s = g0 - (g1 / phi if g1 > 0 else 0.0)
        q = max(q, 0.05 * g0)
        s = max(s, 0.05 * g0)
        return {"phi": phi, "sigma_eta": math.sqrt(q), "sigma_eps": math.sqrt(s),
                "beta": 0.5, "alpha": 0.1, "mu": mu}

    def _by_name(self, label, values, allow_vector):
        """A dict by parameter name from a dict, a Series or (allow_vector)
        a vector over param_names; every value a real number."""
        if values is None:
            return {}
        if isinstance(values, dict) or (hasattr(values, "index") and hasattr(values, "to_dict")):
            d = dict(values)
        elif allow_vector:
            if isinstance(values, (str, bytes)):
                raise ValueError(f"{label} must be a dict, a Series or a vector, got {values!r}")
            v = np.asarray(values, dtype=object)
            if v.shape != (len(self.param_names),):
                raise ValueError(f"{label} as a vector must hold {len(self.param_names)} values "
                                 f"({', '.join(self.param_names)}), got shape {v.shape}")
            d = dict(zip(self.param_names, v.tolist()))
        else:
            raise ValueError(f"{label} must be a dict or a Series by parameter name, "
                             f"got {type(values).__name__}")
        unknown = sorted(str(k) for k in set(d) - set(self.param_names))
        if unknown:
            extra = (" (mean='zero' has no mu)" if MEAN_NAME in unknown else "")
            raise ValueError(f"{label} names unknown parameters {unknown}{extra}; "
                             f"the parameters are {list(self.param_names)}")
        out = {}
        for name, value in d.items():
            out[name] = _real(f"{label}[{name!r}]", value)
            why = _constraint_error(name, out[name], self._stationary())
            if why:
                raise ValueError(f"{label}: {why}")
        return out

    def fit(self, start_params=None, fixed=None, method="lbfgs", maxiter=2000, disp=False,
            cov_type="robust", *, start=None, gradient="exact"):
        """Maximum likelihood with the exact gradient; returns the results.

        start_params: starting values, a dict or Series by name (those left
        out are chosen from the data) or a vector over param_names (the
        entries of fixed parameters are then ignored); `start` is the same.
        fixed: dict or Series of parameters held at given values, e.g.
        {"alpha": 0, "beta": 0}. method: "lbfgs" (L-BFGS-B) or "bfgs".
        maxiter: the optimiser's iteration limit. disp: print the
        optimiser's progress. cov_type: "robust" (sandwich from the
        per-period scores; statsmodels' "robust_approx" is the same),
        "classic" (inverse of the negative Hessian; "approx" is the same),
        "opg" (inverse outer product of the scores) or "none". gradient:
        "exact" or "numerical" (the optimiser's own differences; for
        comparison only).

        Converged means the largest derivative of the mean negative
        log-likelihood in the optimiser's coordinates is at most 1e-6 at
        the end; otherwise a ConvergenceWarning is raised. Estimates on the
        edge of the space, a Hessian that is not negative definite and few
        observations per parameter warn too (zantrel.exceptions); the
        results list every warning.
        """
        from .results import GarchStateSpaceResults

        if method not in METHODS:
            raise ValueError(f"method must be one of {list(METHODS)}, got {method!r}")
        if gradient not in ("exact", "numerical"):
            raise ValueError(f"gradient must be 'exact' or 'numerical', got {gradient!r}")
        if cov_type not in COV_TYPES:
            raise ValueError(f"cov_type must be one of {list(COV_TYPES)}, got {cov_type!r}")
        if isinstance(maxiter, bool) or not isinstance(maxiter, numbers.Integral) or maxiter < 0:
            raise ValueError(f"maxiter must be an integer >= 0, got {maxiter!r}")
        if start is not None and start_params is not None:
            raise ValueError("give start_params or start, not both")
        start_params = start if start_params is None else start_params
        fixed = self._by_name("fixed", fixed, allow_vector=False)
        vector_start = start_params is not None and not (
            isinstance(start_params, dict) or hasattr(start_params, "to_dict"))
        start = self._by_name("start_params", start_params, allow_vector=True)
        if vector_start:
            start = {n: v for n, v in start.items() if n not in fixed}
        both = sorted(set(fixed) & set(start))
        if both:
            raise ValueError(f"start_params and fixed both name {both}")

        budget = 1.0 - sum(fixed.get(n, 0.0) for n in ("beta", "alpha"))
        if budget <= 0:
            held = " + ".join(f"{n} = {fixed[n]!r}" for n in ("beta", "alpha") if n in fixed)
            raise ValueError(f"fixed: {held} is outside the parameter space "
                             "(alpha + beta must be < 1)")
        free_garch = [n for n in ("beta", "alpha") if n not in fixed]
        total = sum(start.get(n, 0.0) for n in free_garch) + (1.0 - budget)
        if free_garch and total >= 1:
            parts = [f"start {n} = {start[n]!r}" for n in free_garch if n in start] + \
                    [f"fixed {n} = {fixed[n]!r}" for n in ("beta", "alpha") if n in fixed]
            raise ValueError(f"start_params: alpha + beta must be < 1, got {total!r} "
                             f"({', '.join(parts)})")
        if (self.init == "diffuse" and self.mean == "constant" and "mu" not in fixed
                and fixed.get("phi") == 1.0):
            raise ValueError("with init='diffuse' and phi fixed at 1, mu is not identified (the "
                             "diffuse state takes up any constant): use mean='zero' or fix mu")

        c = self._scale
        unit = dict(zip(ALL_NAMES, self._unit))
        guess = self._default_start()
        for n in free_garch:
            guess[n] *= budget
        whole = {**guess,
                 **{n: v * unit[n] for n, v in start.items()},
                 **{n: v * unit[n] for n, v in fixed.items()}}
        held = dict(fixed)
        held_s = {n: v * unit[n] for n, v in fixed.items()}
        if self.mean == "zero":
            held_s["mu"] = whole["mu"] = 0.0
        transform = _Transform(held_s, self._stationary())
        k = len(transform.free)
        terms = self._terms()
        if terms < MIN_PER_PARAM * k:
            raise ValueError(f"{terms} observed period{'s' if terms != 1 else ''} with a "
                             f"likelihood term {'are' if terms != 1 else 'is'} too few for {k} "
                             f"free parameters: the fit needs at least {MIN_PER_PARAM * k} "
                             f"({MIN_PER_PARAM} per free parameter); fix parameters or give "
                             "a longer series")
        notes = []
        if terms < WARN_PER_PARAM * k:
            notes.append((FewObservationsWarning,
                          f"{terms} observed periods for {k} free parameters: fewer than "
                          f"{WARN_PER_PARAM} per parameter, the estimates are fragile"))

        th0 = np.array([whole[n] for n in ALL_NAMES])
        u0 = transform.to_free(th0)
        n = max(terms, 1)

        def objective(u):
            th, J = transform.from_free(u)
            value, g = self._eval(th, gradient=True)
            g = self._chain(th, g)
            if not (math.isfinite(value) and np.all(np.isfinite(g))):
                return np.inf, np.zeros_like(u)
            return -value / n, -(J.T @ g) / n

        def value_only(u):
            th, _ = transform.from_free(u)
            value = self._eval(th)
            return -value / n if math.isfinite(value) else np.inf

        exact = gradient == "exact"
        iteration = [0]

        def progress(u):
            iteration[0] += 1
            if disp:
                th, _ = transform.from_free(u)
                llf = float(self._eval(th)) - terms * math.log(c)
                print(f"iteration {iteration[0]:4d}: log-likelihood {llf:.6f}")

        retvals = {"iterations": 0, "fcalls": 0, "message": "every parameter fixed"}
        if k and maxiter > 0:
            if method == "lbfgs":
                options = {"maxiter": maxiter, "ftol": 1e-15, "gtol": 1e-9, "maxcor": 20}
            else:
                options = {"maxiter": maxiter, "gtol": 1e-9}
            with np.errstate(all="ignore"):
                res = optimize.minimize(objective if exact else value_only, u0, jac=exact,
                                        method=METHODS[method], options=options,
                                        callback=progress)
            u_hat = res.x
            retvals = {"iterations": int(res.nit), "fcalls": int(res.nfev),
                       "message": str(res.message)}
        else:
            u_hat = u0
            if k:
                retvals["message"] = "maxiter = 0: no iteration"
        with np.errstate(all="ignore"):
            f_hat, g_hat = objective(u_hat)
        gnorm = float(np.max(np.abs(g_hat))) if k else 0.0
        converged = bool(math.isfinite(f_hat) and gnorm <= GTOL)
        retvals.update(converged=converged, gnorm=gnorm, gtol=GTOL)
        if disp:
            print(f"{'converged' if converged else 'NOT converged'}: max |gradient| {gnorm:.3g} "
                  f"after {retvals['iterations']} iterations ({retvals['message']})")
        th_hat, _ = transform.from_free(u_hat)
        if not converged:
            why = ("the log-likelihood is not finite at the end" if not math.isfinite(f_hat)
                   else f"max |gradient| = {gnorm:.3g} > {GTOL:g}")
            notes.insert(0, (ConvergenceWarning,
                             f"the optimiser did not converge: {why} after "
                             f"{retvals['iterations']} iterations ({retvals['message']})"))
        notes += self._edges(th_hat, transform, budget)
        params = th_hat / self._unit
        for name, value in held.items():
            params[ALL_NAMES.index(name)] = value  # exactly as given
        results = GarchStateSpaceResults(self, params, fixed=held, free=transform.free,
                                         cov_type=COV_TYPES[cov_type], mle_retvals=retvals,
                                         notes=notes)
        for category, message in results.warning_list:
            warnings.warn(message, category, stacklevel=2)
        return results

    def _edges(self, th, transform, budget):
        """Warnings for free estimates at the edge of the space."""
        notes = []
        free = {ALL_NAMES[k] for k in transform.free}
        for k, name in ((_SETA, "sigma_eta"), (_SEPS, "sigma_eps")):
            if name in free and th[k] < EDGE:
                notes.append((BoundaryWarning,
                              f"{name} = {th[k] * self._scale:.3g} is at the edge 0 (below "
                              f"{EDGE:g} of the series' spread)"))
        for k, name in ((_BETA, "beta"), (_ALPHA, "alpha")):
            if name in free and th[k] < EDGE * budget:
                notes.append((BoundaryWarning, f"{name} = {th[k]:.3g} is at the edge 0"))
        if free & {"beta", "alpha"} and th[_BETA] + th[_ALPHA] > 1.0 - EDGE:
            notes.append((BoundaryWarning, f"alpha + beta = {th[_BETA] + th[_ALPHA]:.6f} is at "
                          "the edge 1"))
        if "phi" in free and self._stationary() and abs(th[_PHI]) > 1.0 - EDGE:
            notes.append((BoundaryWarning, f"phi = {th[_PHI]:.6f} is at the edge |phi| = 1 of "
                          "the stationary start"))
        return notes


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
    if name in ("alpha", "beta") and not value < 1:
        return f"{name} must be < 1 (alpha + beta < 1), got {value!r}"
    return None


class _Transform:
    """Maps unconstrained values to the free parameters, and back.

    phi = tanh(u) for the stationary start (else phi = u); sigma = exp(u);
    mu = u; the free ones of beta and alpha share what fixed ones leave of
    the unit budget through a softmax with a slack term, so both stay >= 0
    and their sum below 1. Works on the six parameters of ALL_NAMES.
    """

    def __init__(self, fixed, stationary):
        self.fixed = fixed
        self.stationary = stationary
        self.free = [k for k, n in enumerate(ALL_NAMES) if n not in fixed]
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
            elif k == _MU:
                u.append(p[k])
            else:
                # Starting on the boundary would mean an infinite u: start just inside.
                tiny = 1e-6 * self.budget
                u.append(math.log(max(p[k], tiny) / max(slack, tiny)))
        return np.array(u)

    def from_free(self, u):
        """Parameters and the Jacobian d params / d u (6 x free)."""
        p = np.array([self.fixed.get(n, 0.0) for n in ALL_NAMES])
        J = np.zeros((6, len(self.free)))
        col = {k: j for j, k in enumerate(self.free)}
        for k in self.free:
            j = col[k]
            if k == _PHI and self.stationary:
                p[k] = math.tanh(u[j])
                J[k, j] = 1.0 - p[k] * p[k]
            elif k in (_SETA, _SEPS):
                p[k] = math.exp(min(u[j], 700.0))
                J[k, j] = p[k]
            elif k in (_PHI, _MU):
                p[k] = u[j]
                J[k, j] = 1.0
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
