"""The model as an estimable object: maximum likelihood with the exact
gradient, standard errors, diagnostics.

Naming follows statsmodels' MLEModel / MLEResults: a model holds the data,
fit() returns a results object (zantrel.results) with params, bse, llf,
aic, bic, summary() and plot_diagnostics().
"""
import contextlib
import math
import numbers
import os
import warnings

import numpy as np

import zantrel._core as _core
import zantrel.dating as dating
import zantrel.edges as edges
import zantrel.parameters as parameters
import zantrel.saving as saving
from .exceptions import (BoundaryWarning, ConvergenceWarning, FewObservationsWarning,
                         HessianWarning, IdentificationWarning, LocalMaximaWarning)
from .inputs import _MAX_PERIODS, _exog_values, _real, _values
from .parameters import (_ALPHA, _BETA, _PHI, _SEPS, _SETA, ALL_NAMES, COV_TROUBLE, EDGE,
                         GTOL, MEAN_NAME, NU_NAME, DISTS, PARAM_NAMES, Space, at_corner, box, box_error,
                         fixed_error, point_error, start_error, stationary_p0, value_error)
from .results import GarchStateSpaceResults

MEANS = ("constant", "zero")
INITS = parameters.INITS
METHODS = _core.FIT_METHODS
COV_TYPES = {"robust": "robust", "robust_approx": "robust", "classic": "classic",
             "approx": "classic", "opg": "opg", "none": "none", "oim": "oim",
             "robust_oim": "robust_oim"}
# Observed periods with a likelihood term per free parameter: below
# MIN_PER_PARAM the fit is refused, below WARN_PER_PARAM it warns.
MIN_PER_PARAM = 2
WARN_PER_PARAM = 10
# Local maxima this close in log-likelihood to the best are named in a warning.
NEAR_MAXIMA = 3.0
# The start search's refinements run on up to this many of the core's threads
# (the result does not depend on how many).
SEARCH_THREADS = max(1, min(_core.FIT_SEARCH_REFINED, os.cpu_count() or 1))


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
    "zero" (mu = 0). dist: "normal" (the default) or "t": e_t is Student-t
    with nu > 2 degrees of freedom (the parameter "nu", after mu), scaled so
    that its variance is sigma_eps^2 h_t x_t; the filter's recursion is the
    same. h0: 1 (the default: the factor starts at 1) or "sample": the
    presample variance and squared residual are both the mean of
    (y_t - mu - z_t'gamma)^2 over the observed periods, so that the first
    period's variance is (1 - beta - alpha) sigma_eps^2 + (beta + alpha) m
    (with sigma_eta held at 0, phi held and a known start a0 = p0 = 0 the
    model is a GARCH(1,1) with a constant mean). init: "stationary" (a0 = 0, p0 = sigma_eta^2/(1-phi^2),
    |phi| < 1), "known" (a0 and p0 given) or "diffuse" (exact diffuse start:
    the first observed period adds nothing to the log-likelihood).
    """

    def __init__(self, y, x=None, exog=None, *, mean="constant", init="stationary", a0=None,
                 p0=None, dist="normal", h0=1):
        if mean not in MEANS:
            raise ValueError(f"mean must be 'constant' or 'zero', got {mean!r}")
        if not isinstance(dist, str) or dist not in DISTS:
            raise ValueError(f"dist must be 'normal' or 't', got {dist!r}")
        if not (h0 == "sample" or (not isinstance(h0, (str, bool)) and h0 == 1)):
            raise ValueError(f"h0 must be 1 or 'sample', got {h0!r}")
        self.dist, self.h0 = dist, ("sample" if h0 == "sample" else 1)
        if init not in INITS:
            raise ValueError(f"init must be 'stationary', 'known' or 'diffuse', got {init!r}")
        y_values, index, y_label = _values("y", y, missing=True)
        # A date index without a frequency gets the inferred one, as in statsmodels.
        self.index = dating.standardize(index)
        if y_values.size == 0:
            raise ValueError("y is empty: the model needs at least one observation")
        self.y = self.endog = y_values
        self.endog_name = "y" if y_label is None else str(y_label)
        self.x, self.exog_name = None, None
        if x is not None:
            x_values, x_index, x_label = _values("x", x, missing=False)
            if self.index is not None and x_index is not None and not x_index.equals(self.index):
                kinds = (type(x_index).__name__, type(self.index).__name__)
                try:
                    matched = (len(x_index) == len(self.index) and x_index.is_unique
                               and self.index.is_unique and x_index.isin(self.index).all())
                except (TypeError, ValueError):
                    raise ValueError(f"x's index (a {kinds[0]}) cannot be matched with y's (a "
                                     f"{kinds[1]}): give x an index of y's kind, or plain "
                                     "arrays to match by position") from None
                if matched:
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
        _check_scale(self.y[observed])
        self.nobs_missing = int(self.y.size - self.nobs)
        self.nobs_diffuse = 1 if init == "diffuse" else 0
        self.exog, self.exog_names = None, ()
        if exog is not None:
            self.exog, self.exog_names = _exog_values(exog, self.index, self.y.size, observed)
        self.k_exog = len(self.exog_names)
        # Every parameter of the core (the seven, then the effects), and the
        # positions of the model's own among them (mu left out under mean='zero').
        self.full_names = ALL_NAMES + self.exog_names
        own = (PARAM_NAMES + ((MEAN_NAME,) if mean == "constant" else ())
               + ((NU_NAME,) if dist == "t" else ()))
        self.param_names = own + self.exog_names
        self._named_index = [self.full_names.index(n) for n in self.param_names]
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
        noise = (f", dist={self.dist!r}" if self.dist != "normal" else "") + (
            f", h0={self.h0!r}" if self.h0 != 1 else "")
        return (f"GarchStateSpace({self.endog_name}{x}, mean={self.mean!r}, init={self.init!r}"
                f"{noise}, periods={self.y.size}, nobs={self.nobs})")

    # -- the likelihood in the seven parameters, on the scaled data ----------

    def start_values(self, params, state_var=None):
        """(a0, p0) for the parameters (in the data's units); under the
        diffuse start the state has none, and (None, None) is returned.
        state_var: the state's stationary variance at the corner |phi| = 1,
        sigma_eta = 0 of the stationary start, where sigma_eta^2 / (1 - phi^2)
        is 0/0 (a fit's mle_retvals["state_var"])."""
        full = self._full(params)
        if self.init == "stationary":
            if state_var is not None and math.isfinite(state_var) and at_corner(full):
                return 0.0, float(state_var)
            return 0.0, stationary_p0(full[_PHI], full[_SETA])
        if self.init == "known":
            return self.a0, self.p0
        return None, None

    def _terms(self, phi=None):
        """Periods with a term in the log-likelihood, by the core's rule (it
        reads phi under the diffuse start: phi = 0 ends the diffuse stage at
        a leading missing period); phi None: a value other than 0."""
        return _core.model_terms(self.y, math.nan if phi is None else float(phi),
                                 diffuse=self.init == "diffuse")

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
            return np.array([float(d.get(n, self._absent(n))) for n in self.full_names])
        p = np.asarray(params, dtype=float)
        if p.shape == (len(self.param_names),):
            full = np.array([self._absent(n) for n in self.full_names])
            full[self._named_index] = p
            return full
        # the core's own vector; under mean='zero' its mu must be the 0 held,
        # under dist='normal' its nu the inf held
        if p.shape == (len(self.full_names),) and (
                (self.mean == "constant" or p[self.full_names.index(MEAN_NAME)] == 0.0)
                and (self.dist == "t" or p[self.full_names.index(NU_NAME)] == math.inf)):
            return p.copy()
        raise ValueError(f"params must hold {len(self.param_names)} values "
                         f"({', '.join(self.param_names)}), got shape {p.shape}")

    def _absent(self, name):
        """The core's value of a parameter the model does not have: nu = inf
        (normal noise); 0 for the others (mu under mean='zero')."""
        return math.inf if name == NU_NAME else 0.0

    def _named(self, full):
        """A vector (or the last axis of an array) over full_names cut down
        to param_names."""
        return full[..., self._named_index]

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

    def __getstate__(self):
        # The prepared series is the core's memory: a copy or a pickle
        # prepares its own when it first needs it.
        state = self.__dict__.copy()
        state.pop("_prepared_series", None)
        return state

    def _prepared(self):
        """The series as the core evaluates it, prepared at the first
        log-likelihood and kept: each later one is the model's pass alone."""
        if getattr(self, "_prepared_series", None) is None:
            self._prepared_series = _core.FitPrepared(self._problem({}))
        return self._prepared_series

    def loglike(self, params):
        """Log-likelihood at the parameters (vector over param_names or dict),
        as the fit evaluates it."""
        return float(_core.fit_loglike(self._prepared(), self._full(params)))

    def score(self, params):
        """Exact gradient of the log-likelihood over param_names."""
        _, grad = _core.fit_loglike(self._prepared(), self._full(params), gradient=True)
        return self._named(grad)

    def score_obs(self, params):
        """Per-period scores, T x len(param_names) (rows of 0 where a period
        has no term)."""
        _, _, _, period_grad = _core.fit_loglike(self._prepared(), self._full(params),
                                                 periods=True)
        return self._named(period_grad)

    def hessian(self, params, free=None):
        """Hessian of the log-likelihood over param_names (or the indices
        `free` into them), by central differences of the exact gradient, as
        the covariance takes it."""
        free = list(range(len(self.param_names))) if free is None else list(free)
        return _core.fit_hessian(self._problem({}), self._full(params),
                                 [self._named_index[i] for i in free])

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
            why = value_error(name, out[name], self.init, held=label != "start_params")
            if why:
                raise ValueError(f"{label}: {why}")
        return out

    def filter(self, params, cov_type=None):
        """Results at the given parameters, without estimating them, as
        statsmodels' MLEModel.filter: the filter, forecasts, simulation and
        tests at those values, equal to fit(fixed=params)'s. params: a dict
        or Series naming every parameter, or a vector over param_names.
        cov_type: the covariance reported at these values, "opg" by
        default (as statsmodels), or "robust", "classic", "none"."""
        return self._at(params, cov_type, "filter")

    def smooth(self, params, cov_type=None):
        """As filter(); the smoothed state and disturbances are then at hand
        (res.smoothed_state, ...), as statsmodels' MLEModel.smooth."""
        res = self._at(params, cov_type, "smooth")
        res.smoothed_state  # computed now, as statsmodels' smooth() does
        return res

    def _at(self, params, cov_type, how):
        """Results at given parameters (every one named), made by `how`."""
        cov_type = "opg" if cov_type is None else cov_type
        if cov_type not in COV_TYPES:
            raise ValueError(f"cov_type must be one of {list(COV_TYPES)}, got {cov_type!r}")
        given = self._by_name("params", params, allow_vector=True)
        if set(given) != set(self.param_names):
            missing = [n for n in self.param_names if n not in given]
            raise ValueError(f"params must give every parameter; missing {missing}")
        th = np.array([given.get(n, self._absent(n)) for n in self.full_names])
        why = point_error(th, self.init)
        if why:
            raise ValueError(f"params: {why}")
        retvals = {"converged": True, "iterations": 0, "fcalls": 0,
                   "message": f"parameters given to {how}(), not estimated"}
        results = GarchStateSpaceResults(self, th, fixed={},
                                         free=list(self._named_index),
                                         cov_type=COV_TYPES[cov_type], mle_retvals=retvals,
                                         estimated=False)
        results._origin_notes = [f"Parameters given to model.{how}(), not estimated."]
        for category, message in results.warning_list:
            warnings.warn(message, category, stacklevel=3)
        return results

    def fit(self, start_params=None, fixed=None, method="lbfgs", maxiter=2000, disp=False,
            cov_type="robust", *, start=None, gradient="exact", search=True, bounds=None):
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
        same), "opg" (inverse outer product of the scores), "oim" (inverse
        observed information from the derivatives of the innovations and their
        variances, statsmodels' "oim"), "robust_oim" (the sandwich about it)
        or "none". bounds: {name: (lo, hi)} (None for an open side) narrows a
        free parameter's range inside the parameter space, for the start
        search and the optimiser alike; a bound outside the space is refused.
        Parameters held by fix_params() (a context manager) are held as in
        fixed. gradient: "exact" or "numerical" (forward differences of the value;
        for comparison only). search: without start_params, the core's start
        search (the log-likelihood over a design of starting points, the
        best few and the default start refined on threads, the highest
        maximum kept; every distinct one in res.optima); False starts from
        the default start alone. A start given is used without the search.

        Converged means the largest entry of the projected gradient of the
        mean negative log-likelihood in the natural parameters (the scaled
        data's; standard deviations through their squares) is at most
        zantrel.parameters.GTOL at the end: on a bound of the space a
        derivative pointing out of it does not count. Otherwise a
        ConvergenceWarning is raised. Estimates on the
        edge of the space, a Hessian that is not negative definite and few
        observations per parameter warn too (zantrel.exceptions); the
        results list every warning.
        """
        plan = self._plan(start_params, fixed, method, maxiter, disp, cov_type, start, gradient,
                          search, bounds=bounds)
        outcome = _core.fit(plan.problem)
        results = self._results(plan, outcome)
        for category, message in results.warning_list:
            warnings.warn(message, category, stacklevel=2)
        return results

    @contextlib.contextmanager
    def fix_params(self, params):
        """Hold the parameters in `params` (a dict or Series by name) at
        these values for every fit inside the `with` block, as statsmodels'
        fix_params: `with model.fix_params({"beta": 0}): res = model.fit()`.
        A fit's own `fixed` may add others but not name these again."""
        held = self._by_name("fix_params", params, allow_vector=False)
        before = dict(self._held_params)
        self._held_params = {**before, **held}
        try:
            yield self
        finally:
            self._held_params = before

    _held_params = {}

    def _plan(self, start_params=None, fixed=None, method="lbfgs", maxiter=2000, disp=False,
              cov_type="robust", start=None, gradient="exact", search=True, threads=None,
              bounds=None):
        """The checked arguments of a fit: the core's problem and the notes
        known before it runs. threads: the start search's (default
        SEARCH_THREADS)."""
        if not isinstance(search, (bool, np.bool_)):
            raise ValueError(f"search must be True or False, got {search!r}")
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
        again = sorted(set(fixed) & set(self._held_params))
        if again:
            raise ValueError(f"fixed names {again}, which fix_params holds already")
        fixed = {**self._held_params, **fixed}
        vector_start = start_params is not None and not (
            isinstance(start_params, dict) or hasattr(start_params, "to_dict"))
        start = self._by_name("start_params", start_params, allow_vector=True)
        if vector_start:
            start = {n: v for n, v in start.items() if n not in fixed}
        both = sorted(set(fixed) & set(start))
        if both:
            raise ValueError(f"start_params and fixed both name {both}")

        held = dict(fixed)
        if self.mean == "zero":
            fixed = {**fixed, MEAN_NAME: 0.0}
        if self.dist == "normal":
            fixed = {**fixed, NU_NAME: math.inf}
        elif cov_type in ("oim", "robust_oim"):
            raise ValueError(f"cov_type={cov_type!r} is the Gaussian observed information; "
                             "with dist='t' use 'robust', 'classic' or 'opg'")
        why = fixed_error(fixed, self.init)
        if why:
            raise ValueError(f"fixed: {why}")
        why = start_error(start, fixed, self.init)
        if why:
            raise ValueError(f"start_params: {why}")
        bounds = self._bounds(bounds, fixed, start)
        budget = Space(self.init, fixed).budget
        k = len(self.full_names) - len(fixed)
        terms = self._terms(fixed.get("phi"))
        if terms < MIN_PER_PARAM * k:
            raise ValueError(f"{terms} observed period{'s' if terms != 1 else ''} with a "
                             f"likelihood term {'are' if terms != 1 else 'is'} too few for {k} "
                             f"free parameters: the fit needs at least {MIN_PER_PARAM * k} "
                             f"({MIN_PER_PARAM} per free parameter); fix parameters or give "
                             "a longer series")
        if "sigma_eta" not in held or "sigma_eps" not in held:
            _check_spread(self)
        notes = []
        if terms < WARN_PER_PARAM * k:
            notes.append((FewObservationsWarning,
                          f"{terms} observed periods for {k} free parameters: fewer than "
                          f"{WARN_PER_PARAM} per parameter, the estimates are fragile"))
        problem = self._problem(fixed, cov_type)
        problem.update(start=np.array([start.get(n, math.nan) for n in self.full_names]),
                       method=method, maxiter=int(maxiter), numerical=gradient == "numerical",
                       trace=disp in (True, 1, "final"),
                       search=(SEARCH_THREADS if threads is None else int(threads))
                       if search and start_params is None else 0)
        if bounds:
            problem["lower"], problem["upper"] = (np.array(v) for v in box(bounds))
        return _FitPlan(problem=problem, held=held, fixed=fixed, budget=budget, notes=notes,
                        cov_type=COV_TYPES[cov_type], disp=problem["trace"], bounds=bounds)

    def _bounds(self, bounds, fixed, start):
        """The user's bounds {name: (lo, hi)} checked: parameters of the seven,
        pairs of numbers or None, inside the parameter space the held values
        leave (the core's check), the starts given inside them."""
        if bounds is None:
            return {}
        if not isinstance(bounds, dict):
            raise ValueError(f"bounds must be a dict {{name: (lo, hi)}}, got "
                             f"{type(bounds).__name__}")
        out = {}
        for name, pair in bounds.items():
            if name not in ALL_NAMES:
                raise ValueError(f"bounds: {name!r} is not one of {list(ALL_NAMES)} (bounds on "
                                 "regression effects are not offered)")
            if isinstance(pair, (str, bytes)) or np.ndim(pair) != 1 or len(pair) != 2:
                raise ValueError(f"bounds[{name!r}] must be a pair (lo, hi), None for an open "
                                 f"side, got {pair!r}")
            out[name] = tuple(None if v is None else _real(f"bounds[{name!r}]", v)
                              for v in pair)
        why = box_error(out, fixed, self.init)
        if why:
            raise ValueError(why)
        for name, value in start.items():
            lo, hi = out.get(name, (None, None))
            if (lo is not None and not value > lo) or (hi is not None and not value < hi):
                raise ValueError(f"start_params: {name} = {value:g} lies outside its bounds "
                                 f"({lo}, {hi})")
        return out

    def _problem(self, fixed, cov_type="robust"):
        """The core's description of this model with the parameters in
        `fixed` (by name, mu included under mean='zero') held."""
        return dict(y=self.y, x=self.x, z=self.exog, init=self.init, a0=self.a0, p0=self.p0,
                    fixed=np.array([fixed.get(n, math.nan) for n in self.full_names]),
                    cov_type=COV_TYPES[cov_type], dist=self.dist, h0=self.h0)

    def _free_indices(self, plan):
        return [k for k, n in enumerate(self.full_names)
                if n not in plan.held and not (n == MEAN_NAME and self.mean == "zero")
                and not (n == NU_NAME and self.dist == "normal")]

    def _notes(self, plan, outcome):
        """Everything a fit warns, in order: not converged, few observations,
        estimates on an edge, the Hessian."""
        notes = list(plan.notes)
        if not outcome["converged"]:
            why = ("the log-likelihood is not finite at the end"
                   if not math.isfinite(outcome["llf"])
                   else f"max |projected gradient| = {outcome['gnorm']:.3g} > {GTOL:g}"
                   if not outcome["gnorm"] <= GTOL
                   else f"it ended in failure where max |projected gradient| = "
                        f"{outcome['gnorm']:.3g}")
            notes.insert(0, (ConvergenceWarning,
                             f"the optimiser did not converge: {why} after "
                             f"{outcome['iterations']} iterations ({outcome['stop']})"))
        space = Space(self.init, plan.fixed, plan.bounds)
        free = self._free_indices(plan)
        th = np.asarray(outcome["params"], dtype=float)
        at = edges.at_bounds(th, {self.full_names[k] for k in free}, space, outcome["scale"])
        notes += self._edges(th, free, space, outcome["scale"], at)
        notes += self._identification(th, free, space, outcome["scale"], at)
        why = COV_TROUBLE.get(outcome["cov_status"])
        if why:
            notes.append((HessianWarning, why))
        notes += _maxima_notes(outcome)
        return notes

    def _results(self, plan, outcome):
        """The results of a fit from the core's outcome."""
        retvals = {"iterations": outcome["iterations"], "fcalls": outcome["evaluations"],
                   "message": outcome["stop"], "converged": outcome["converged"],
                   "gnorm": outcome["gnorm"], "gtol": GTOL, "scale": outcome["scale"],
                   "budget": plan.budget, "corner": outcome["corner"],
                   "state_var": outcome["state_var"]}
        if plan.disp:
            for i, llf in enumerate(outcome["trace"], 1):
                print(f"iteration {i:4d}: log-likelihood {llf:.6f}")
            print(f"{'converged' if outcome['converged'] else 'NOT converged'}: max |projected "
                  f"gradient| "
                  f"{outcome['gnorm']:.3g} after {outcome['iterations']} iterations "
                  f"({outcome['evaluations']} evaluations; {outcome['stop']})")
        retvals["optima"] = outcome.get("optima")
        return GarchStateSpaceResults(self, np.array(outcome["params"]), fixed=plan.held,
                                      free=self._free_indices(plan), cov_type=plan.cov_type,
                                      mle_retvals={**retvals, "bounds": plan.bounds},
                                      notes=self._notes(plan, outcome),
                                      cov=outcome["cov"], llf=outcome["llf"])

    # -- a fit in three steps, for the engine of many fits (zantrel.engine) --

    def plan_fit(self, threads=None, **fit_kw):
        """The checked arguments of fit(**fit_kw): the plan whose `problem`
        the core's fit (or fit_many) takes. threads: the start search's."""
        return self._plan(**fit_kw, threads=threads)

    def fit_notes(self, plan, outcome):
        """What the fit of `plan` warns, given the core's outcome, as a list of
        (warning class, message)."""
        return self._notes(plan, outcome)

    def fit_results(self, plan, outcome):
        """The results of the fit of `plan` from the core's outcome (no warning
        is raised: fit_notes lists them)."""
        return self._results(plan, outcome)

    def own_values(self, full):
        """The values over param_names from a vector (or an array's last axis)
        over full_names, as the core's outcome holds them."""
        return self._named(np.asarray(full))

    def covariance(self, params, cov_type="robust", fixed=None):
        """Covariance of estimates at params (over param_names) by cov_type,
        as the fit computes it, with the parameters in `fixed` (names) held:
        ((6 + k) square array over full_names, NaN where held; the core's status)."""
        full = self._full(params)
        held = {n: full[self.full_names.index(n)] for n in (fixed or ())}
        if self.mean == "zero":
            held["mu"] = 0.0
        if self.dist == "normal":
            held[NU_NAME] = math.inf
        out = _core.fit_covariance(self._problem(held, cov_type), full)
        return out["cov"], out["cov_status"]

    def _edges(self, params, free, space, scale, at=None):
        """Warnings for free estimates (data units) at the edge of the space
        (at: edges.at_bounds of them, when already known)."""
        th = np.asarray(params, dtype=float)
        free = {self.full_names[k] for k in free}
        bounds = dict(edges.at_bounds(th, free, space, scale) if at is None else at)
        notes = []
        # The parameters the caller's bounds narrow: on one of those.
        for name in [n for n in bounds if space.boxed(n)]:
            notes.append((BoundaryWarning, f"{name} = {th[ALL_NAMES.index(name)]:.6g} is "
                          f"{bounds.pop(name)} of the fit's bounds: no Wald test"))
        for k, name in ((_SETA, "sigma_eta"), (_SEPS, "sigma_eps")):
            if name in bounds:
                notes.append((BoundaryWarning,
                              f"{name} = {th[k]:.3g} is at the edge 0 (below "
                              f"{EDGE:g} of the series' spread): no Wald test; the summary "
                              "gives the likelihood-ratio test of the bound"))
        for k, name in ((_BETA, "beta"), (_ALPHA, "alpha")):
            if bounds.get(name, "").endswith(f"{name} = 0"):
                notes.append((BoundaryWarning, f"{name} = {th[k]:.3g} is at the edge 0: no "
                              "Wald test"))
        if edges.integrated(th, free):
            notes.append((BoundaryWarning, f"alpha + beta = {th[_BETA] + th[_ALPHA]:.6f} is at "
                          "the edge 1 (an integrated factor): no Wald test of beta or alpha"))
        if "phi" in bounds:
            notes.append((BoundaryWarning, f"phi = {th[_PHI]:.6f} is at the edge |phi| = 1 of "
                          "the stationary start: no Wald test"))
        if NU_NAME in bounds:
            notes.append((BoundaryWarning, f"nu = {th[ALL_NAMES.index(NU_NAME)]:.3g} is at the "
                          "edge nu = inf (1/nu below 1e-4: normal noise): no Wald test; the "
                          "summary gives the LR test of normality"))
        return notes

    def _identification(self, params, free, space, scale, at=None):
        """Warnings naming the free parameters the estimates leave unidentified
        (at: edges.at_bounds of them, when already known)."""
        th = np.asarray(params, dtype=float)
        free = {self.full_names[k] for k in free}
        bounds = edges.at_bounds(th, free, space, scale) if at is None else at
        lost = edges.unidentified(th, free, bounds, self.init == "diffuse",
                                  self.mean == "constant", x_zero=self.x_zero())
        why = {"beta": "the factor scales nothing when sigma_eps is 0",
               "alpha": "the factor scales nothing when sigma_eps is 0",
               "mu": f"the diffuse state takes up any constant when phi = {th[_PHI]:.6f}"}
        return [(IdentificationWarning, f"{name} is {lost[name]} (the noise has no variance "
                 "there, so the likelihood does not depend on it): no estimate"
                 if lost[name] == edges.X_ZERO else
                 f"{name} is {lost[name]} ({why[name]}): no test") for name in lost]

    def x_zero(self):
        """Whether the multipliers x are 0 in every observed period."""
        return self.x is not None and bool(np.all(self.x[~np.isnan(self.y)] == 0.0))


def _apart(*values):
    """The values in the fewest decimals, 3 at least, that print different
    values differently (all 17 significant digits when it takes them)."""
    for decimals in range(3, 16):
        texts = [f"{v:.{decimals}f}" for v in values]
        if len(set(texts)) == len(set(values)):
            return texts
    return [repr(float(v)) for v in values]


def load(path):
    """The results res.save(path) wrote, rebuilt as a GarchStateSpace and its
    results (see zantrel.saving). Raises ValueError for a file that is not
    one, of a newer format version, truncated or changed (the payload's
    checksum)."""
    return saving.load(path, GarchStateSpace, GarchStateSpaceResults)


def _maxima_notes(outcome):
    """Warnings from the start search: other maxima near the best, or the
    best not the default start's. The log-likelihoods of a note are printed
    in enough digits to tell them apart."""
    optima = outcome.get("optima")
    if not optima:
        return []
    notes = []
    best = optima[0]["llf"]
    # A start that ended higher without converging is no maximum: the fit
    # keeps the converged one and says so.
    higher = [o for o in optima[1:] if o["llf"] > best and not o["converged"]]
    if higher and optima[0]["converged"]:
        top = max(higher, key=lambda o: o["llf"])
        top_text, best_text = _apart(top["llf"], best)
        notes.append((LocalMaximaWarning,
                      f"a start ended higher ({top_text}, at phi = "
                      f"{top['params'][_PHI]:.4f}) without converging; the converged maximum "
                      f"{best_text} is kept (res.optima)"))
    near = [o for o in optima[1:] if 0 <= best - o["llf"] <= NEAR_MAXIMA]
    if near:
        best_text, *texts = _apart(best, *(o["llf"] for o in near))
        notes.append((LocalMaximaWarning,
                      f"{len(near)} other local maxim{'um' if len(near) == 1 else 'a'} within "
                      f"{NEAR_MAXIMA:g} of the best log-likelihood {best_text}: "
                      + ", ".join(texts) + " (res.optima)"))
    if outcome["best_start"] != 0:
        best_text, default_text = _apart(best, outcome["default_llf"])
        notes.append((LocalMaximaWarning,
                      f"the best maximum ({best_text}) is not the one the default start "
                      f"reaches ({default_text}); the start search found it"))
    return notes


# The spread of y the outputs can hold: the fit scales the data, but the
# outputs in the data's units include variances (P, F, the forecasts'),
# whose squares of the spread must stay normal doubles with room for the
# model's multiples of them.
SPREAD_RANGE = (1e-150, 1e150)


def _check_scale(observed):
    """Refuses data whose spread puts the variances in its units out of the
    range of double."""
    big = float(np.abs(observed).max())
    if big == 0.0:
        return
    # The population standard deviation, as np.std, without its overhead
    # (this runs for every series of fit_many).
    d = observed - np.add.reduce(observed) / observed.size
    spread = math.sqrt(float(d @ d) / observed.size) or big
    lo, hi = SPREAD_RANGE
    if not lo <= spread <= hi:
        raise ValueError(f"y's spread is {spread:.3g}: outside [{lo:g}, {hi:g}], the "
                         f"variances in y's units (about {spread:.3g}^2) are "
                         f"{'beyond' if spread > hi else 'below'} what a double holds; "
                         "rescale y (for instance to units near 1) and fit again")


def _check_spread(model):
    """Refuses to estimate a standard deviation from y that is constant, or
    that the constant and the regressors fit exactly: no spread is left for
    the variances."""
    observed = ~np.isnan(model.y)
    y = model.y[observed]
    if y.size > 1 and (y == y[0]).all():
        raise ValueError(f"y is constant (every observed value is {y[0]:g}): there is no "
                         "spread for the model's variances to fit")
    if model.exog is None:
        # The constant alone: its least-squares fit is the mean.
        if model.mean == "constant" and y.size > 1 and (
                np.abs(y - np.add.reduce(y) / y.size).max() <= 1e-12 * np.abs(y).max()):
            raise ValueError("the constant and exog fit y exactly over the observed periods: "
                             "there is no spread left for the model's variances to fit")
        return
    columns = [np.ones(y.size)] if model.mean == "constant" else []
    if model.exog is not None:
        columns += list(np.asarray(model.exog, dtype=float)[observed].T)
    if not columns or y.size <= len(columns):
        return
    Z = np.column_stack(columns)
    coef = np.linalg.lstsq(Z, y, rcond=None)[0]
    if np.max(np.abs(y - Z @ coef)) <= 1e-12 * np.max(np.abs(y)):
        what = "the constant and exog" if model.mean == "constant" else "exog"
        raise ValueError(f"{what} fit y exactly over the observed periods: there is no spread "
                         "left for the model's variances to fit")


class _FitPlan:
    """A fit's checked arguments: the core's problem, the parameters held
    as the caller gave them and as the core holds them (mu at 0 under
    mean='zero'), the room they leave for beta and alpha, and the notes
    known before the fit."""
    __slots__ = ("problem", "held", "fixed", "budget", "notes", "cov_type", "disp", "bounds")

    def __init__(self, **kw):
        for name, value in kw.items():
            setattr(self, name, value)
