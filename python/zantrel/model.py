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
from . import _core
from .exceptions import (BoundaryWarning, ConvergenceWarning, FewObservationsWarning,
                         HessianWarning)

PARAM_NAMES = ("phi", "sigma_eta", "sigma_eps", "beta", "alpha")
MEAN_NAME = "mu"
ALL_NAMES = PARAM_NAMES + (MEAN_NAME,)
_PHI, _SETA, _SEPS, _BETA, _ALPHA, _MU = range(6)
# The core's eight values (its params and derivatives), in the core's order:
# the six parameters less mu, then a0, p0, mu.
CORE_ORDER = _core.MODEL_PARAM_ORDER
MEANS = ("constant", "zero")
INITS = ("stationary", "known", "diffuse")
METHODS = _core.FIT_METHODS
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
# What the core's covariance status means for the user.
_COV_TROUBLE = {
    "not finite": "the log-likelihood is not finite at the estimates; no covariance",
    "singular": "the Hessian is singular at the estimates; no standard errors",
    "indefinite": "the Hessian is not negative definite at the estimates (not a strict "
                  "maximum); standard errors unreliable"}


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
    bad = np.isinf(a) if missing else ~np.isfinite(a)
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{name} holds a non-finite value ({a[i]!r}) at index {i}"
                         + (f" and {int(bad.sum()) - 1} more" if bad.sum() > 1 else "")
                         + ("" if missing else "; x is needed in every period"))
    a.setflags(write=False)
    return a, index, label


def _exog_values(exog, index, size, observed):
    """(T x k float64 C-contiguous read-only array, names) of the regressors
    of the mean: a DataFrame's columns name them, a Series its name, an
    array's columns are exog0, exog1, ...; a pandas exog is aligned with a
    pandas y by index, as x is. Finite wherever y is observed."""
    import pandas as pd
    if isinstance(exog, pd.Series):
        exog = exog.to_frame(name=exog.name if exog.name is not None else "exog0")
    if isinstance(exog, pd.DataFrame):
        names = [str(c) for c in exog.columns]
        if index is not None and not exog.index.equals(index):
            if (len(exog.index) == len(index) and exog.index.is_unique and index.is_unique
                    and exog.index.isin(index).all()):
                exog = exog.iloc[exog.index.get_indexer(index)]
            else:
                lost = index[~index.isin(exog.index)]
                where = f" (y's label {lost[0]!r} is not in exog's index)" if len(lost) else ""
                raise ValueError("exog's index differs from y's" + where + "; align them, or "
                                 "give a plain array to match by position")
        _check_exog_names(names)
        bad = [(n, dt) for n, dt in zip(names, exog.dtypes) if dt.kind not in "iuf"]
        if bad:
            raise ValueError(f"exog column {bad[0][0]!r} does not hold real numbers "
                             f"({bad[0][1]}); give numeric regressors (dummies as 0 and 1)")
        a = exog.to_numpy(dtype=float)
    else:
        a = np.asarray(exog)
        if a.dtype.kind not in "iuf":
            raise ValueError(f"exog must hold real numbers, got {a.dtype}")
        a = a.astype(float)
        if a.ndim == 1:
            a = a[:, None]
        if a.ndim != 2:
            raise ValueError(f"exog must be a T x k array (one row per period), got shape "
                             f"{a.shape}")
        names = [f"exog{j}" for j in range(a.shape[1])]
    if a.shape[0] != size:
        raise ValueError(f"exog has {a.shape[0]} rows but y has {size} periods; they must be "
                         "equally long")
    if a.shape[1] == 0:
        raise ValueError("exog has no columns; leave it out for a model without regressors")
    if a.shape[1] > _core.FIT_MAX_EFFECTS:
        raise ValueError(f"exog has {a.shape[1]} columns; the model takes at most "
                         f"{_core.FIT_MAX_EFFECTS} regressors")
    _check_exog_names(names)
    bad = ~np.isfinite(a) & observed[:, None]
    if bad.any():
        t, j = np.argwhere(bad)[0]
        raise ValueError(f"exog column {names[j]!r} is not finite ({a[t, j]!r}) at index {t}, "
                         "where y is observed; regressors are needed in every observed period")
    a = np.ascontiguousarray(a)
    a.setflags(write=False)
    return a, tuple(names)


def _check_exog_names(names):
    """Refuses a regressor named as one of the model's own parameters, and
    two regressors of one name."""
    clash = [n for n in names if n in ALL_NAMES]
    if clash:
        raise ValueError(f"exog column {clash[0]!r} has the name of one of the model's own "
                         f"parameters ({', '.join(ALL_NAMES)}); rename it")
    seen = set()
    for n in names:
        if n in seen:
            raise ValueError(f"exog has two columns named {n!r}; give each its own name")
        seen.add(n)


def _future_exog(model, exog, steps, what):
    """The regressors of `steps` periods after (or instead of) the sample, as
    a steps x k array: refused when the model has regressors and none are
    given, or when the model has none and some are."""
    if model.exog is None:
        if exog is not None:
            raise ValueError(f"{what}: the model has no regressors (exog); give no exog")
        return None
    if exog is None:
        raise ValueError(f"{what} needs exog: the values of the regressors "
                         f"{', '.join(model.exog_names)} for the {steps} period"
                         f"{'s' if steps != 1 else ''}")
    import pandas as pd
    if isinstance(exog, pd.Series):
        exog = exog.to_frame()
    if isinstance(exog, pd.DataFrame):
        names = [str(c) for c in exog.columns]
        if names != list(model.exog_names) and set(names) == set(model.exog_names):
            exog = exog[[c for n in model.exog_names for c in exog.columns if str(c) == n]]
        elif names != list(model.exog_names) and not all(
                n.startswith("exog") for n in model.exog_names):
            missing = [n for n in model.exog_names if n not in names]
            raise ValueError(f"{what}: exog lacks the regressors {missing}" if missing else
                             f"{what}: exog's columns {names} are not the model's "
                             f"{list(model.exog_names)}")
        a = exog.to_numpy(dtype=float)
    else:
        a = np.asarray(exog, dtype=float)
        if a.ndim == 1 and model.k_exog == 1:
            a = a[:, None]
        elif a.ndim == 1 and steps == 1:
            a = a[None, :]
    if a.ndim != 2 or a.shape != (steps, model.k_exog):
        raise ValueError(f"{what}: exog must hold {steps} row{'s' if steps != 1 else ''} of "
                         f"the {model.k_exog} regressors ({', '.join(model.exog_names)}), got "
                         f"shape {a.shape}")
    if not np.all(np.isfinite(a)):
        raise ValueError(f"{what}: exog must be finite")
    return np.ascontiguousarray(a)


def stationary_p0(phi, sigma_eta):
    """The state's stationary variance, sigma_eta^2 / (1 - phi^2) (|phi| < 1),
    as the core's fit takes it."""
    return _core.stationary_p0(float(phi), float(sigma_eta))


def core_values(params, a0, p0):
    """The core's eight values, in CORE_ORDER, from the six parameters (in
    ALL_NAMES' order) and the start (a0, p0)."""
    named = dict(zip(ALL_NAMES, params), a0=a0, p0=p0)
    return [named[n] for n in CORE_ORDER]


class GarchStateSpace:
    """AR(1) state observed in noise whose variance follows a GARCH(1,1)
    factor driven by the filter's innovations:

        y_t     = mu + a_t + e_t,      Var(e_t)   = sigma_eps^2 * h_t * x_t
        a_{t+1} = phi * a_t + eta_t,   Var(eta_t) = sigma_eta^2
        h_{t+1} = (1 - beta - alpha) + beta * h_t + alpha * v_t^2 / sigma_eps^2

    y: array, list, pandas Series or one-column DataFrame; NaN is a missing
    period. x: the variance multipliers (>= 0), default 1; a pandas x is
    aligned with a pandas y by index. exog: regressors of the mean, T x k
    (at most 16): y_t = mu + z_t'gamma + a_t + e_t; a DataFrame's columns
    name the effects in params (an array's are exog0, exog1, ...), a pandas
    exog is aligned with y by index, and the regressors must be finite where
    y is observed and not collinear (with the constant under
    mean="constant"). mean: "constant" (mu estimated) or
    "zero" (mu = 0). init: "stationary" (a0 = 0, p0 = sigma_eta^2/(1-phi^2),
    |phi| < 1), "known" (a0 and p0 given) or "diffuse" (exact diffuse start:
    the first observed period adds nothing to the log-likelihood).
    """

    def __init__(self, y, x=None, exog=None, *, mean="constant", init="stationary", a0=None,
                 p0=None):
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
        self.exog, self.exog_names = None, ()
        if exog is not None:
            self.exog, self.exog_names = _exog_values(exog, self.index, self.y.size, observed)
        self.k_exog = len(self.exog_names)
        # Every parameter of the core (the six, then the effects), and the
        # positions of the model's own among them (mu left out under mean='zero').
        self.full_names = ALL_NAMES + self.exog_names
        own = PARAM_NAMES + ((MEAN_NAME,) if mean == "constant" else ())
        self.param_names = own + self.exog_names
        self._own_index = [self.full_names.index(n) for n in self.param_names]
        if self.exog is not None:
            j = _core.fit_collinear(self._problem({"mu": 0.0} if mean == "zero" else {}))
            if j >= 0:
                with_mean = " and the constant" if mean == "constant" else ""
                raise ValueError(f"exog column {self.exog_names[j]!r} is collinear with the "
                                 f"columns before it{with_mean} over the observed periods; "
                                 "drop it (a full set of dummies with mean='constant' spans "
                                 "the constant: leave one out, or use mean='zero')")

    def __repr__(self):
        x = f", x={self.exog_name}" if self.x is not None else ""
        if self.exog is not None:
            x += f", exog=[{', '.join(self.exog_names)}]"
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
            return 0.0, stationary_p0(full[_PHI], full[_SETA])
        if self.init == "known":
            return self.a0, self.p0
        return None, None

    def _terms(self):
        """Periods with a term in the log-likelihood."""
        return self.nobs - self.nobs_diffuse

    # -- the same in the data's units, over the model's parameter names ----

    def _full(self, params):
        """The core's 6 + k parameters (mu = 0 under mean='zero') from a
        vector over param_names, a vector over full_names, or a dict / Series
        by name."""
        if isinstance(params, dict) or hasattr(params, "index") and hasattr(params, "to_dict"):
            d = dict(params)
            unknown = sorted(set(d) - set(self.param_names))
            if unknown or set(d) != set(self.param_names):
                raise ValueError(f"params must name exactly {list(self.param_names)}, "
                                 f"got {sorted(d)}")
            return np.array([float(d.get(n, 0.0)) for n in self.full_names])
        p = np.asarray(params, dtype=float)
        if p.shape == (len(self.param_names),):
            full = np.zeros(len(self.full_names))
            full[self._own_index] = p
            return full
        if p.shape == (len(self.full_names),):
            return p.copy()
        raise ValueError(f"params must hold {len(self.param_names)} values "
                         f"({', '.join(self.param_names)}), got shape {p.shape}")

    def _own(self, full):
        """A vector (or the last axis of an array) over full_names cut down
        to param_names."""
        return full[..., self._own_index]

    def adjusted_endog(self, params):
        """y less the regressors' share of the mean, y_t - z_t'gamma, as the
        core's pass forms it (y itself without exog)."""
        if self.exog is None:
            return self.y
        full = self._full(params)
        return _core.model_adjust(self.y, self.exog, full[len(ALL_NAMES):])

    def exog_effect(self, params, exog=None):
        """z_t'gamma for the model's regressors (or the rows of `exog`), as
        the core sums it; None without exog."""
        if self.exog is None:
            return None
        full = self._full(params)
        return _core.model_adjust(None, self.exog if exog is None else exog,
                                  full[len(ALL_NAMES):])

    def loglike(self, params):
        """Log-likelihood at the parameters (vector over param_names or dict),
        as the fit evaluates it."""
        return float(_core.fit_loglike(self._problem({}), self._full(params)))

    def score(self, params):
        """Exact gradient of the log-likelihood over param_names."""
        _, grad = _core.fit_loglike(self._problem({}), self._full(params), gradient=True)
        return self._own(grad)

    def score_obs(self, params):
        """Per-period scores, T x len(param_names) (rows of 0 where a period
        has no term)."""
        _, _, _, period_grad = _core.fit_loglike(self._problem({}), self._full(params),
                                                 periods=True)
        return self._own(period_grad)

    def hessian(self, params, free=None):
        """Hessian of the log-likelihood over param_names (or the indices
        `free` into them), by central differences of the exact gradient, as
        the covariance takes it."""
        free = list(range(len(self.param_names))) if free is None else list(free)
        return _core.fit_hessian(self._problem({}), self._full(params),
                                 [self._own_index[i] for i in free])

    # -- estimation --------------------------------------------------------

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
        if unknown and self.exog is None and any(str(k).startswith("exog") for k in unknown):
            unknown = [f"{u} (the model has no exog)" if u.startswith("exog") else u
                       for u in unknown]
        if unknown:
            extra = (" (mean='zero' has no mu)" if MEAN_NAME in unknown else "")
            raise ValueError(f"{label} names unknown parameters {unknown}{extra}; "
                             f"the parameters are {list(self.param_names)}")
        out = {}
        for name, value in d.items():
            out[name] = _real(f"{label}[{name!r}]", value)
            why = (_constraint_error(name, out[name], self._stationary())
                   if name in ALL_NAMES else
                   None if math.isfinite(out[name]) else f"{name} must be finite, got {value!r}")
            if why:
                raise ValueError(f"{label}: {why}")
        return out

    def fit(self, start_params=None, fixed=None, method="lbfgs", maxiter=2000, disp=False,
            cov_type="robust", *, start=None, gradient="exact"):
        """Maximum likelihood with the exact gradient; returns the results.

        The whole fit runs in the compiled core, without the interpreter
        lock: the units scaling, the start, the optimiser (NLopt) and the
        covariance. start_params: starting values, a dict or Series by name
        (those left out are chosen from the data) or a vector over
        param_names (the entries of fixed parameters are then ignored);
        `start` is the same. fixed: dict or Series of parameters held at
        given values, e.g. {"alpha": 0, "beta": 0}. method: "lbfgs"
        (limited-memory BFGS), "bfgs" (dense BFGS updates, NLopt's SLSQP),
        "newton" (truncated Newton), "nm" (Nelder-Mead) or "powell"
        (Powell's BOBYQA); the last two use no gradient. maxiter: the most
        evaluations of the log-likelihood the optimiser makes. disp: False
        or "off" prints nothing; True or "final" prints the log-likelihood
        at each improving step and the outcome. cov_type: "robust" (sandwich
        from the per-period scores; statsmodels' "robust_approx" is the
        same), "classic" (inverse of the negative Hessian; "approx" is the
        same), "opg" (inverse outer product of the scores) or "none".
        gradient: "exact" or "numerical" (forward differences of the value;
        for comparison only).

        Converged means the largest derivative of the mean negative
        log-likelihood in the optimiser's coordinates is at most 1e-6 at
        the end; otherwise a ConvergenceWarning is raised. Estimates on the
        edge of the space, a Hessian that is not negative definite and few
        observations per parameter warn too (zantrel.exceptions); the
        results list every warning.
        """
        plan = self._plan(start_params, fixed, method, maxiter, disp, cov_type, start, gradient)
        outcome = _core.fit(plan.problem)
        results = self._results(plan, outcome)
        for category, message in results.warning_list:
            warnings.warn(message, category, stacklevel=2)
        return results

    def _plan(self, start_params=None, fixed=None, method="lbfgs", maxiter=2000, disp=False,
              cov_type="robust", start=None, gradient="exact"):
        """The checked arguments of a fit: the core's problem and the notes
        known before it runs."""
        if method not in METHODS:
            raise ValueError(f"method must be one of {list(METHODS)}, got {method!r}")
        if gradient not in ("exact", "numerical"):
            raise ValueError(f"gradient must be 'exact' or 'numerical', got {gradient!r}")
        if cov_type not in COV_TYPES:
            raise ValueError(f"cov_type must be one of {list(COV_TYPES)}, got {cov_type!r}")
        if isinstance(maxiter, bool) or not isinstance(maxiter, numbers.Integral) or maxiter < 0:
            raise ValueError(f"maxiter must be an integer >= 0, got {maxiter!r}")
        if maxiter > _MAX_PERIODS:
            raise ValueError(f"maxiter must be at most {_MAX_PERIODS}, got {maxiter!r}")
        if disp not in (False, True, 0, 1, "off", "final"):
            raise ValueError(f"disp must be True, False, 'off' or 'final', got {disp!r}")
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
        held = dict(fixed)
        if self.mean == "zero":
            fixed = {**fixed, "mu": 0.0}
        k = len(self.full_names) - len(fixed)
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
        problem = self._problem(fixed, cov_type)
        problem.update(start=np.array([start.get(n, math.nan) for n in self.full_names]),
                       method=method, maxiter=int(maxiter), numerical=gradient == "numerical",
                       trace=disp in (True, 1, "final"))
        return _FitPlan(problem=problem, held=held, budget=budget, notes=notes,
                        cov_type=COV_TYPES[cov_type], disp=problem["trace"])

    def _problem(self, fixed, cov_type="robust"):
        """The core's description of this model with the parameters in
        `fixed` (by name, mu included under mean='zero') held."""
        return dict(y=self.y, x=self.x, z=self.exog, init=self.init, a0=self.a0, p0=self.p0,
                    fixed=np.array([fixed.get(n, math.nan) for n in self.full_names]),
                    cov_type=COV_TYPES[cov_type])

    def _free_indices(self, plan):
        return [k for k, n in enumerate(self.full_names)
                if n not in plan.held and not (n == MEAN_NAME and self.mean == "zero")]

    def _notes(self, plan, outcome):
        """Everything a fit warns, in order: not converged, few observations,
        estimates on an edge, the Hessian."""
        notes = list(plan.notes)
        if not outcome["converged"]:
            why = ("the log-likelihood is not finite at the end"
                   if not math.isfinite(outcome["llf"])
                   else f"max |gradient| = {outcome['gnorm']:.3g} > {GTOL:g}")
            notes.insert(0, (ConvergenceWarning,
                             f"the optimiser did not converge: {why} after "
                             f"{outcome['iterations']} iterations ({outcome['stop']})"))
        notes += self._edges(outcome["params"], self._free_indices(plan), plan.budget,
                            outcome["scale"])
        why = _COV_TROUBLE.get(outcome["cov_status"])
        if why:
            notes.append((HessianWarning, why))
        return notes

    def _results(self, plan, outcome):
        """The results of a fit from the core's outcome."""
        from .results import GarchStateSpaceResults

        retvals = {"iterations": outcome["iterations"], "fcalls": outcome["evaluations"],
                   "message": outcome["stop"], "converged": outcome["converged"],
                   "gnorm": outcome["gnorm"], "gtol": GTOL}
        if plan.disp:
            for i, llf in enumerate(outcome["trace"], 1):
                print(f"iteration {i:4d}: log-likelihood {llf:.6f}")
            print(f"{'converged' if outcome['converged'] else 'NOT converged'}: max |gradient| "
                  f"{outcome['gnorm']:.3g} after {outcome['iterations']} iterations "
                  f"({outcome['evaluations']} evaluations; {outcome['stop']})")
        return GarchStateSpaceResults(self, np.array(outcome["params"]), fixed=plan.held,
                                      free=self._free_indices(plan), cov_type=plan.cov_type,
                                      mle_retvals=retvals, notes=self._notes(plan, outcome),
                                      cov=outcome["cov"], llf=outcome["llf"])

    def covariance(self, params, cov_type="robust", fixed=None):
        """Covariance of estimates at params (over param_names) by cov_type,
        as the fit computes it, with the parameters in `fixed` (names) held:
        ((6 + k) square array over full_names, NaN where held; the core's status)."""
        full = self._full(params)
        held = {n: full[self.full_names.index(n)] for n in (fixed or ())}
        if self.mean == "zero":
            held["mu"] = 0.0
        out = _core.fit_covariance(self._problem(held, cov_type), full)
        return out["cov"], out["cov_status"]

    def _edges(self, params, free, budget, scale):
        """Warnings for free estimates (data units) at the edge of the space."""
        notes = []
        free = {self.full_names[k] for k in free}
        th = np.asarray(params, dtype=float)
        for k, name in ((_SETA, "sigma_eta"), (_SEPS, "sigma_eps")):
            if name in free and th[k] < EDGE * scale:
                notes.append((BoundaryWarning,
                              f"{name} = {th[k]:.3g} is at the edge 0 (below "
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


class _FitPlan:
    """A fit's checked arguments: the core's problem, the parameters held
    as the caller gave them, the room they leave for beta and alpha, and
    the notes known before the fit."""
    __slots__ = ("problem", "held", "budget", "notes", "cov_type", "disp")

    def __init__(self, **kw):
        for name, value in kw.items():
            setattr(self, name, value)
