"""Tests of restrictions that set parameters to values, where the null may
lie on the boundary of the parameter space.

A Wald test needs the estimate's distribution to be normal around the null
value, which fails when the null puts a parameter on a bound (a standard
deviation at 0, beta or alpha at 0, their sum at the room's end, |phi| at 1
under the stationary start). The likelihood ratio remains, with a
chi-bar-squared null distribution: for m parameters set on their bounds
(the rest of the model interior) and d set inside, the mixture
sum_i w_i chi2_{d+i} (Self and Liang 1987; Shapiro 1985; Kodde and Palm
1986), w_i the probability that the projection of N(0, V) on the orthant
has i positive entries, V the bounded estimates' block of the inverse
information. One parameter on its bound gives 1/2, 1/2 whatever V; for
several, V's correlations shift weight between the neighbouring terms (the
binomial C(m, i) 2^-m holds for uncorrelated ones only).

A null that also takes the identification of another parameter away has
no such distribution: alpha = 0 leaves beta out of the likelihood (the
factor stays at 1 whatever beta is), sigma_eps = 0 leaves beta and alpha
out, sigma_eta = 0 under the stationary start pins the state at 0 and
leaves phi out. The no-GARCH null alpha = 0 gets the sup-LR over a grid of
beta with a parametric-bootstrap p-value (Andrews 2001); the others are
refused.
"""
import math
import re
import numbers
import warnings

import numpy as np
from scipy import stats

from . import _core, noise
from .parameters import GARCH, Space, fixed_error, start_error

# The default grid of beta for the sup-LR of no GARCH.
NO_GARCH_GRID = (0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95)
# A standard deviation held "at 0" where the space keeps it above 0: this
# share of the series' spread, below any difference the data can show.
_NEAR_ZERO = 1e-9
# How far inside its bounds a warm start is moved.
_WARM = 1e-6
_WARM_PHI = 1e-3
# The share of alpha's room a grid fit's warm start gives it.
_WARM_ALPHA = 0.05
# Two maxima of a sup-LR's refits this close in log-likelihood are one.
_SAME = 1e-6


# -- what a null does to the space -------------------------------------------

def _settings(res, restrictions):
    """{name: value} from a dict or a string of equalities ("sigma_eta = 0,
    phi = 0.5"), each naming one estimated parameter."""
    if isinstance(restrictions, dict):
        out = {str(k): float(v) for k, v in restrictions.items()}
    elif isinstance(restrictions, str) and re.fullmatch(r"\s*nu\s*=\s*inf\s*", restrictions):
        out = {"nu": math.inf}  # normal noise: the closed end 1/nu = 0 of a t model
    elif isinstance(restrictions, str):
        if not restrictions.strip(" \t\n,"):
            raise ValueError(f"the restrictions {restrictions!r} set no parameter; give one "
                             "such as 'sigma_eta = 0' or {'alpha': 0.1}")
        from patsy import DesignInfo

        lc = DesignInfo(list(res.param_names)).linear_constraint(restrictions)
        R = np.asarray(lc.coefs, dtype=float)
        q = np.asarray(lc.constants, dtype=float).ravel()
        out = {}
        for row, value in zip(R, q):
            used = np.flatnonzero(row)
            if used.size != 1:
                raise ValueError("lr_test takes restrictions that set parameters to values "
                                 "('name = value'), not combinations of parameters")
            name = res.param_names[int(used[0])]
            if name in out:
                raise ValueError(f"the restrictions set {name} twice")
            out[name] = float(value / row[used[0]])
    else:
        raise ValueError(f"restrictions must be a string or a dict, got "
                         f"{type(restrictions).__name__}")
    if not out:
        raise ValueError("the restrictions set no parameter")
    for name, value in out.items():
        if name not in res.param_names:
            raise ValueError(f"{name!r} is not a parameter of the model {list(res.param_names)}")
        if name not in res.free:
            raise ValueError(f"{name} was not estimated (fixed, or mu under mean='zero'): "
                             "there is nothing to restrict")
        if not math.isfinite(value) and not (name == "nu" and value == math.inf):
            raise ValueError(f"{name} = {value!r}: a restriction needs a finite value")
    return out


def _unidentifying(res, names):
    """(why, what to use instead) when setting the parameters `names` to
    their bounds takes another estimated parameter out of the likelihood;
    or None."""
    free = set(res.free)
    if "alpha" in names and "beta" in free:
        return ("alpha = 0 leaves beta out of the likelihood (the factor stays at 1)",
                "use res.test_no_garch(), the sup-LR over beta with a bootstrap p-value")
    if "sigma_eps" in names and free & set(GARCH):
        return ("sigma_eps = 0 leaves beta and alpha out of the likelihood",
                "hold them (fixed={'alpha': 0, 'beta': 0}) and use res.lr_test('sigma_eps = 0')")
    if "sigma_eta" in names and res.model.init == "stationary" and "phi" in free:
        return ("sigma_eta = 0 under the stationary start pins the state at 0 and leaves phi "
                "out of the likelihood",
                "hold phi, or fit with init='known' or 'diffuse', and use "
                "res.lr_test('sigma_eta = 0')")
    return None


def _on_bounds(res, settings):
    """(the names set on a bound of the space, why none can be tested:
    a null at an edge no likelihood reaches, or None)."""
    space = Space(res.model.init, res.fixed)
    on = []
    for name, value in settings.items():
        lo, hi = space.bound(name)[:2]
        if name == "phi" and math.isfinite(hi) and abs(value) >= hi:
            return on, (f"phi = {value:g} is the edge |phi| = {hi:g} of the stationary start, "
                        "where the state has no stationary variance: no test there; fit "
                        "with init='diffuse' to estimate phi on the whole line")
        if value == lo or (value == hi and not space.bound(name)[3]):
            on.append(name)
    if all(n in settings for n in GARCH) and \
            settings["beta"] + settings["alpha"] >= space.budget:
        return on, (f"beta + alpha = {settings['beta'] + settings['alpha']:g} is the edge of "
                    "their room (an integrated factor), which the space does not reach: no "
                    "test there; conf_int(method='profile') shows how far the data go")
    return on, None


def wald_refusal(res, R, q):
    """Why t_test / wald_test may not take the hypothesis R b = q (rows
    over param_names), or None: a row that puts a parameter on a bound of
    the space, or the factor's weights on the end of their room."""
    settings = {}
    for row, value in zip(R, q):
        used = [j for j, c in enumerate(row) if c != 0.0]
        names = {res.param_names[j] for j in used}
        if len(used) == 1:
            settings[res.param_names[used[0]]] = value / row[used[0]]
        elif names == set(GARCH) and row[used[0]] == row[used[1]]:
            room = Space(res.model.init, res.fixed).budget
            if value / row[used[0]] == room:
                return (f"the null beta + alpha = {room:g} is on the boundary of the parameter "
                        "space (an integrated factor): no Wald test; "
                        "conf_int(method='profile') shows how far the data go")
    on, edge = _on_bounds(res, settings)
    if edge:
        return f"the null is on the boundary of the parameter space: {edge}"
    extra = {"mu": 0.0} if res.model.mean == "zero" else {}
    inside = {n: v for n, v in settings.items() if n not in on}
    why = fixed_error(dict(res.fixed, **extra, **inside), res.model.init)
    if why:
        return f"the null leaves the model without a likelihood to test it in: {why}"
    if not on:
        return None
    text = ", ".join(f"{n} = {settings[n]:g}" for n in on)
    lost = _unidentifying(res, on)
    if lost:
        return (f"the null {text} is on the boundary of the parameter space: no Wald test; "
                f"{lost[0]}: {lost[1]}")
    spelled = ", ".join(f"{n} = {settings[n]:g}" for n in settings)
    return (f"the null {text} is on the boundary of the parameter space: no Wald test; use "
            f"res.lr_test({spelled!r}), the likelihood ratio against its chi-bar-squared "
            "mixture")


# -- the mixture ----------------------------------------------------------------
#
# For q parameters on their bounds, the rest interior and identified, the
# likelihood ratio tends to the squared distance, in the metric V^-1, from
# Z ~ N(0, V) to its projection on the orthant {theta >= 0}, V the
# bounded estimates' q x q block of the inverse information (every other
# free parameter, restricted inside or not, taken out by that block). The
# projection has i positive entries with probability w_i(V), and then the
# statistic is chi2_i, shifted by one degree of freedom per restriction set
# inside the space (Shapiro 1985; Kodde and Palm 1986). By the conditions of
# the projection (Kudo 1963), the positive set is S exactly when the
# residual of Z_S on the rest is > 0 and V_{S'S'}^-1 Z_{S'} >= 0 (S' the
# rest); the two are independent, so
#   w_i(V) = sum over |S| = i of P(N(0, (V^-1)_SS^-1) > 0) P(N(0, V_S'S'^-1) > 0),
# each an orthant probability of a normal vector. Only V's correlations
# matter: the orthant keeps its shape under positive scaling.

# Draws of the Monte Carlo orthant probability (4 or more dimensions), and
# its seed, so the weights are the same on every call.
ORTHANT_DRAWS = 1 << 20
ORTHANT_SEED = 20270101


def orthant_probability(cov):
    """P(Z > 0) for Z ~ N(0, cov), cov positive definite: exact up to three
    dimensions (Sheppard's 1/4 + asin(rho) / (2 pi) and its sum over the
    pairs in three), a fixed-seed Monte Carlo beyond (each draw counted with
    its mirror image, standard error below 4e-4)."""
    c = np.atleast_2d(np.asarray(cov, dtype=float))
    k = c.shape[0]
    if k == 0:
        return 1.0
    d = np.sqrt(np.diag(c))
    r = c / np.outer(d, d)
    if k == 1:
        return 0.5
    if k <= 3:
        pairs = [math.asin(max(-1.0, min(1.0, r[i, j])))
                 for i in range(k) for j in range(i + 1, k)]
        return 2.0 ** -k + sum(pairs) / (2.0 ** (k - 1) * math.pi)
    lower = np.linalg.cholesky(r)
    rng = np.random.default_rng(ORTHANT_SEED)
    hits, n, chunk = 0, 0, 1 << 16
    while n < ORTHANT_DRAWS:
        z = rng.standard_normal((chunk, k)) @ lower.T
        hits += int(np.sum(np.all(z > 0.0, axis=1)) + np.sum(np.all(z < 0.0, axis=1)))
        n += chunk
    return hits / (2.0 * n)


def chibar_weights(v):
    """The weights w_0 .. w_q of chi2_{d+i} for q parameters on their bounds:
    from V (q x q, the covariance of their estimates, positive definite)
    by the orthant probabilities above; an integer q stands for V = I
    (uncorrelated estimates), the binomial C(q, i) / 2^q."""
    if isinstance(v, numbers.Integral):
        return [math.comb(int(v), i) / 2.0 ** int(v) for i in range(int(v) + 1)]
    cov = np.atleast_2d(np.asarray(v, dtype=float))
    q = cov.shape[0]
    if cov.shape != (q, q) or not np.all(np.isfinite(cov)) or not np.allclose(cov, cov.T):
        raise ValueError("chibar_weights takes a finite symmetric q x q covariance")
    try:
        np.linalg.cholesky(cov)
    except np.linalg.LinAlgError:
        raise ValueError("chibar_weights takes a positive definite covariance") from None
    precision = np.linalg.inv(cov)
    weights = [0.0] * (q + 1)
    for mask in range(1 << q):
        s = [j for j in range(q) if mask >> j & 1]
        rest = [j for j in range(q) if not mask >> j & 1]
        inside = orthant_probability(np.linalg.inv(precision[np.ix_(s, s)])) if s else 1.0
        outside = orthant_probability(np.linalg.inv(cov[np.ix_(rest, rest)])) if rest else 1.0
        weights[len(s)] += inside * outside
    total = sum(weights)
    return [w / total for w in weights]


def chibar_pvalue(statistic, interior, bounded):
    """P(T >= statistic) for T ~ sum_i w_i chi2_{d+i}, d = interior
    restrictions, w the weights of the bounded ones (a list w_0 .. w_q, or
    their number q for the binomial weights of uncorrelated estimates);
    chi2_0 is the point mass at 0, which counts for a statistic of 0."""
    t = float(statistic)
    if math.isnan(t):
        return math.nan
    weights = chibar_weights(bounded) if isinstance(bounded, numbers.Integral) else bounded
    total = 0.0
    for i, w in enumerate(weights):
        df = interior + i
        if df == 0:
            total += w * (1.0 if t <= 0.0 else 0.0)
        else:
            total += w * float(stats.chi2.sf(max(t, 0.0), df))
    return min(total, 1.0)


def estimate_correlation(res, restricted, names):
    """The correlations of the estimates of `names` (those set on their
    bounds) as the information puts them at the restricted fit: the block of
    the inverse information over the fit's free parameters, with the
    information in the form sum_t [F_t^-2 dF_t dF_t' / 2 + F_t^-1 dv_t dv_t']
    (the derivatives of the innovations and their variances). Taken at the
    restricted estimate, the null's own point and consistent for it, rather
    than at the fit, which falls on the bound itself in about half the
    samples. In that form a standard deviation sigma enters through
    d/dsigma = 2 sigma d/dsigma^2, a scaling of its row and column, so the
    correlations are those of the variance sigma^2, the parameter whose bound
    0 the theory takes; the Hessian in sigma has no such property (its
    diagonal keeps 2 dl/dsigma^2 as sigma goes to 0). A standard deviation
    held at 0 is put at _NEAR_ZERO of the spread, where the scaling stays
    finite. None where the information is not positive definite there, and
    under t noise (the form is the normal likelihood's) or with nu among
    `names` (its end 1/nu = 0 has no such derivatives)."""
    model = res.model
    if getattr(model, "dist", "normal") != "normal" or "nu" in names:
        return None
    full = np.array(restricted._full_params, dtype=float)
    scale = _scale(model)
    for name in ("sigma_eta", "sigma_eps"):
        k = model.full_names.index(name)
        if full[k] == 0.0:
            full[k] = _NEAR_ZERO * scale
    info = np.asarray(_core.fit_information(model._problem({}), full)[0], dtype=float)
    idx = [model.full_names.index(n) for n in res.free]
    block = info[np.ix_(idx, idx)]
    d = np.sqrt(np.diag(block))
    if not (np.all(np.isfinite(block)) and np.all(d > 0.0)):
        return None
    unit = block / np.outer(d, d)
    try:
        np.linalg.cholesky(unit)
    except np.linalg.LinAlgError:
        return None
    inverse = np.linalg.inv(unit)
    pos = [res.free.index(n) for n in names]
    v = inverse[np.ix_(pos, pos)]
    s = np.sqrt(np.diag(v))
    v = v / np.outer(s, s)
    return (v + v.T) / 2.0


# -- refits ---------------------------------------------------------------------

def _inside(model, start, held, scale, space=None):
    """A warm start (by name) moved into the space the held values leave
    (space: that space, when at hand), or None where it cannot be; scale:
    the series' spread."""
    space = Space(model.init, held) if space is None else space
    out = {}
    for n, v in start.items():
        if n in held:
            continue
        lo, hi = space.bound(n)[:2]
        if lo == 0.0:
            v = max(v, _WARM * (1.0 if n in GARCH else scale))
        elif math.isfinite(lo):
            v = max(v, lo + _WARM_PHI)
        if math.isfinite(hi) and n not in GARCH:
            v = min(v, hi - _WARM_PHI)
        out[n] = v
    garch = [n for n in GARCH if n in out]
    total = sum(out[n] for n in garch)
    if garch and total >= 0.99 * space.budget:
        for n in garch:
            out[n] *= 0.98 * space.budget / total
    return out if start_error(out, held, model.init) is None else None


def _base(model, fixed):
    """A checked plan of the model's fit with `fixed` held, from the start
    search; its problem is the pattern of the others below."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model._plan(fixed=fixed, cov_type="none", threads=1)


def _problems(model, base, fixed, warm, scale):
    """The core's problems of one fit with `fixed` held (by name; values the
    space takes, and no more free parameters than base's): from the start
    search, and from the warm start (by name) where it lies in the space.
    Each is base's problem with these held values and start."""
    held = dict(fixed, **({"mu": 0.0} if model.mean == "zero" else {}))
    searched = dict(base.problem, fixed=np.array([held.get(n, math.nan)
                                                  for n in model.full_names]))
    out = [searched]
    start = _inside(model, warm, held, scale) if warm else None
    if start:
        out.append(dict(searched, search=0,
                        start=np.array([start.get(n, math.nan) for n in model.full_names])))
    return out


def _fit_all(jobs, threads):
    """Every job (a list of the core's problems of one fit) in one batch of
    the core: for each, (position in its list, outcome) of the highest
    finite maximum (converged ones first), or None."""
    flat = [p for job in jobs for p in job]
    outcomes = iter(_core.fit_many(flat, threads=threads))
    out = []
    for job in jobs:
        mine = [next(outcomes) for _ in job]
        good = [(o["converged"], o["llf"], k) for k, o in enumerate(mine)
                if "error" not in o and math.isfinite(o["llf"])]
        k = max(good)[2] if good else None
        out.append(None if k is None else (k, mine[k]))
    return out


def _scale(model):
    """The spread of the observed series."""
    return float(np.nanstd(model.y)) or 1.0


def _held(res, settings):
    """The refit's held values: a standard deviation set at 0 is held at
    _NEAR_ZERO of the spread where the space keeps it above 0."""
    scale = float(res.mle_retvals.get("scale", np.nanstd(res.model.y)) or 1.0)
    held = dict(res.fixed, **settings)
    for name in ("sigma_eta", "sigma_eps"):
        if held.get(name) == 0.0:
            extra = {"mu": 0.0} if res.model.mean == "zero" else {}
            if name == "sigma_eps" or fixed_error(dict(held, **extra), res.model.init):
                held[name] = _NEAR_ZERO * scale
    return held


class LRTestResults:
    """A likelihood-ratio test of restrictions: statistic, df (the
    restrictions), pvalue, the reference distribution, and the restricted
    fit; with a bootstrap, bootstrap_pvalue from bootstrap_statistics (the
    LR of each draw from the restricted fit that both refits took; n_used
    of `repetitions`). With several parameters on their bounds, weights
    come from bounded_correlation, their estimates' correlations by the
    information at the restricted fit (None where it is singular there,
    and then the weights of uncorrelated estimates, as the distribution
    says)."""

    def __init__(self, settings, statistic, interior, bounded, restricted, llf,
                 correlation=None):
        self.restrictions = dict(settings)
        self.statistic = statistic
        self.df = interior + len(bounded)
        self.bounded = list(bounded)
        self.bounded_correlation = correlation
        if len(bounded) > 1 and correlation is not None:
            self.weights = chibar_weights(correlation)
        else:
            self.weights = chibar_weights(len(bounded))
        self.pvalue = chibar_pvalue(statistic, interior, self.weights)
        self.llf, self.llf_restricted = llf, restricted.llf
        self.restricted = restricted
        if bounded:
            terms = " + ".join(f"{w:.4g} chi2_{interior + i}"
                               for i, w in enumerate(self.weights))
            self.distribution = f"{terms} ({', '.join(bounded)} on the bound"
            if len(bounded) > 1 and correlation is None:
                self.distribution += ("; no correlations from the information here (t noise, "
                                      "nu, or a singular information at the restricted fit): "
                                      "the weights of uncorrelated estimates")
            self.distribution += ")"
        else:
            self.distribution = f"chi2_{self.df}"
        self.bootstrap_statistics = None
        self.bootstrap_pvalue = math.nan
        self.repetitions = self.n_used = 0
        self.seed = None

    def _set_bootstrap(self, boot, repetitions, seed):
        self.bootstrap_statistics = np.asarray(boot, dtype=float)
        self.repetitions = int(repetitions)
        self.n_used = int(self.bootstrap_statistics.size)
        self.seed = seed
        self.bootstrap_pvalue = (1.0 + float(np.sum(self.bootstrap_statistics >= self.statistic))) \
            / (1.0 + self.n_used)

    def summary_line(self):
        what = ", ".join(f"{n} = {v:g}" for n, v in self.restrictions.items())
        text = (f"LR test of {what}: LR {self.statistic:.4g}, df {self.df}, "
                f"p {self.pvalue:.4g} against {self.distribution}")
        if self.bootstrap_statistics is not None:
            text += (f"; bootstrap p {self.bootstrap_pvalue:.4g} "
                     f"({self.n_used} of {self.repetitions} draws)")
        return text

    def __repr__(self):
        return self.summary_line()


def _restricted_fit(model, held, warm):
    """The core's problems of a fit with `held` held, from the start search
    and from the warm start (by name) moved inside the space."""
    return _problems(model, _base(model, held), held, warm, _scale(model))


def _bootstrap_lr(res, held, restricted, repetitions, seed, threads):
    """The LR of each of `repetitions` series drawn from the restricted fit,
    refitted with the fit's own held values (from the start search) and
    with `held` (from the start search and the draw's own estimates, the
    higher kept), as lr_test refits the data; draws a fit refuses or where
    a refit fails are left out."""
    ys = _null_draws(res, restricted, repetitions, np.random.default_rng(seed))
    models = []
    for m in _draw_models(res, ys):
        try:
            models.append((m, _base(m, dict(res.fixed))) if m is not None else None)
        except ValueError:  # a draw the fit refuses (no spread left, too few periods)
            models.append(None)
    kept = [pair for pair in models if pair is not None]
    full = _fit_all([[b.problem] for _, b in kept], threads)
    jobs, pairs = [], []
    for (m, _), fit in zip(kept, full):
        if fit is None:
            continue
        named = dict(zip(m.full_names, fit[1]["params"]))
        warm = {n: float(named[n]) for n in m.param_names if n not in held}
        try:
            jobs.append(_restricted_fit(m, held, warm))
        except ValueError:
            continue
        pairs.append(fit[1]["llf"])
    out = []
    for llf, fit in zip(pairs, _fit_all(jobs, threads)):
        if fit is not None:
            out.append(max(0.0, 2.0 * (llf - fit[1]["llf"])))
    return out


def lr_test(res, restrictions, bootstrap=0, seed=None, threads=None):
    """The likelihood-ratio test of restrictions that set estimated
    parameters to values ("sigma_eta = 0", {"alpha": 0.1, "beta": 0.8}):
    the model refitted with them held (from the start search and from the
    fit's estimates, the higher maximum kept) against the fit. chi2 with
    one degree of freedom per restriction inside the space; the
    chi-bar-squared mixture for those on a bound (1/2, 1/2 for one; for
    several, the weights of their estimates' correlations by the information
    at the restricted fit, estimate_correlation). A null that takes another
    parameter out of the likelihood is refused.

    bootstrap: a number B of series drawn from the restricted fit, each
    refitted without and with the restrictions in the same way (in batches
    on the core's threads; threads default: every processor), giving also
    the parametric-bootstrap p-value (1 + #{LR_b >= LR}) / (1 + used)."""
    if isinstance(bootstrap, bool) or not isinstance(bootstrap, numbers.Integral) \
            or bootstrap < 0:
        raise ValueError(f"bootstrap must be an integer >= 0 (the number of draws), "
                         f"got {bootstrap!r}")
    settings = _settings(res, restrictions)
    on, edge = _on_bounds(res, settings)
    if edge:
        raise ValueError(edge)
    lost = _unidentifying(res, on)
    if lost:
        raise ValueError(f"no likelihood-ratio test of this null: {lost[0]}; {lost[1]}")
    held = _held(res, settings)
    model = res.model
    extra = {"mu": 0.0} if model.mean == "zero" else {}
    why = fixed_error(dict(held, **extra), model.init)
    if why:
        raise ValueError(f"the restrictions: {why}")
    warm = {n: float(res.params[n]) for n in res.free if n not in held}
    plan = _base(model, held)
    (best,) = _fit_all([_problems(model, plan, held, warm, _scale(model))], 0)
    if best is None:
        raise ValueError("the restricted fit failed from every start")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        restricted = model._results(plan, best[1])
    statistic = max(0.0, 2.0 * (res.llf - restricted.llf))
    correlation = estimate_correlation(res, restricted, on) if len(on) > 1 else None
    out = LRTestResults(settings, statistic, len(settings) - len(on), on, restricted, res.llf,
                        correlation)
    if bootstrap:
        if seed is None:
            seed = np.random.SeedSequence().entropy
        threads = 0 if threads is None else int(threads)
        out._set_bootstrap(_bootstrap_lr(res, held, restricted, int(bootstrap), seed, threads),
                           bootstrap, seed)
    return out


# -- the test of no GARCH -------------------------------------------------------

class NoGarchResults:
    """The sup-LR test of alpha = 0 (no GARCH; beta not identified under
    it): the statistic, each grid point's LR, the bootstrap p-value, and
    how many draws entered it (n_used; n_not_converged of them with a fit
    that ended short of the convergence test, their best maximum kept)."""

    def __init__(self, statistic, by_beta, null, boot, repetitions, seed, not_converged=0):
        self.statistic = statistic
        self.lr_by_beta = dict(by_beta)
        self.beta = next(b for b, v in by_beta.items() if v == statistic)
        self.grid = tuple(by_beta)
        self.null = null
        self.bootstrap_statistics = np.asarray(boot, dtype=float)
        self.repetitions = repetitions
        self.n_used = int(self.bootstrap_statistics.size)
        self.n_failed = repetitions - self.n_used
        self.n_not_converged = int(not_converged)
        self.seed = seed
        self.pvalue = (1.0 + float(np.sum(self.bootstrap_statistics >= statistic))) \
            / (1.0 + self.n_used)

    def summary_line(self):
        return (f"Test of no GARCH (alpha = 0, beta unidentified): sup-LR {self.statistic:.4g} "
                f"over beta in [{min(self.grid):g}, {max(self.grid):g}] (at {self.beta:g}), "
                f"bootstrap p {self.pvalue:.4g} ({self.n_used} draws)")

    def __repr__(self):
        return self.summary_line()


def _grid(res, grid):
    room = Space(res.model.init, res.fixed).budget
    try:
        values = sorted({float(b) for b in grid})
    except (TypeError, ValueError):
        raise ValueError(f"grid must be a list of values of beta, got {grid!r}") from None
    if not values:
        raise ValueError("grid holds no value of beta")
    bad = [b for b in values if not 0.0 <= b < room]
    if bad:
        raise ValueError(f"grid: beta must lie in [0, {room:g}) (the room left for alpha "
                         f"and beta), got {bad}")
    return values


def _held_array(model, held):
    """The core's fixed values over full_names (mu at 0 under mean='zero')."""
    held = dict(held, **({"mu": 0.0} if model.mean == "zero" else {}))
    return np.array([held.get(n, math.nan) for n in model.full_names])


class _Held:
    """One set of held values of the sup-LR's fits, the same for every
    series: as the core takes them, and the space they leave."""

    def __init__(self, model, held):
        self.model = model
        self.held = dict(held, **({"mu": 0.0} if model.mean == "zero" else {}))
        self.fixed = _held_array(model, held)
        self.space = Space(model.init, self.held)

    def inside(self, start, scale):
        """The warm starts of many fits, start a dict by name of values (one
        per fit, or one for all), moved inside the space as _inside moves
        one (scale: each fit's series' spread): rows over full_names, NaN
        where none. A row the moves leave outside the space is the core's
        to refuse (it does not fit it)."""
        scale = np.asarray(scale, dtype=float)
        moved = {}
        for n, v in start.items():
            if n in self.held:
                continue
            v = np.broadcast_to(np.asarray(v, dtype=float), scale.shape)
            lo, hi = self.space.bound(n)[:2]
            if lo == 0.0:
                v = np.maximum(v, _WARM * (1.0 if n in GARCH else scale))
            elif math.isfinite(lo):
                v = np.maximum(v, lo + _WARM_PHI)
            if math.isfinite(hi) and n not in GARCH:
                v = np.minimum(v, hi - _WARM_PHI)
            moved[n] = v
        garch = [n for n in GARCH if n in moved]
        if garch:
            budget = self.space.budget
            total = sum(moved[n] for n in garch)
            over = total >= 0.99 * budget
            with np.errstate(divide="ignore", invalid="ignore"):
                for n in garch:
                    moved[n] = np.where(over, moved[n] * (0.98 * budget / total), moved[n])
        rows = np.full((scale.size, len(self.model.full_names)), math.nan)
        for n, v in moved.items():
            rows[:, self.model.full_names.index(n)] = v
        return rows


class _Fits:
    """A batch of the core's fits of one problem pattern over the rows of a
    matrix of series, gathered as they are added and run at once."""

    def __init__(self, pattern, ys):
        self.pattern, self.ys = pattern, ys
        self.search = int(pattern.get("search", 0))
        self.parts = []

    def add(self, rows, held, start=None):
        """Fits of the series `rows` with `held` (a _Held) held: from the start
        search where start is None, else from its rows (_Held.inside).
        Returns their positions in the batch."""
        rows = np.asarray(rows, dtype=np.int32)
        first = sum(p[0].size for p in self.parts)
        fixed = np.broadcast_to(held.fixed, (rows.size, held.fixed.size))
        if start is None:
            start = np.full(fixed.shape, math.nan)
            search = np.full(rows.size, self.search, dtype=np.int32)
        else:
            search = np.zeros(rows.size, dtype=np.int32)
        self.parts.append((rows, fixed, start, search))
        return np.arange(first, first + rows.size)

    def run(self, threads):
        """(llf, params, converged) over the batch, in the order added; llf
        NaN where the core did not fit or the maximum is not finite."""
        rows, fixed, start, search = (np.concatenate(c) for c in zip(*self.parts))
        llf, params, converged, _ = _core.fit_rows(
            self.pattern, self.ys, rows, np.ascontiguousarray(fixed),
            np.ascontiguousarray(start), search, threads=threads)
        llf = np.where(np.isfinite(llf), llf, math.nan)
        return llf, params, converged


def _highest(llf, converged):
    """Of each fit's refits (along the last axis of llf and converged; NaN
    where a refit failed): the highest finite log-likelihood, converged or
    not (each is the likelihood at a point of the space, so the highest is
    nearest the maximum; NaN where none is finite), and whether a converged
    refit reached it (to _SAME)."""
    good = np.isfinite(llf)
    best = np.max(np.where(good, llf, -math.inf), axis=-1)
    best = np.where(np.any(good, axis=-1), best, math.nan)
    with np.errstate(invalid="ignore"):
        reached = np.any(good & converged & (llf >= best[..., None] - _SAME), axis=-1)
    return best, reached


class _SupPlan:
    """What the sup-LR's fits hold, the same for every series: the model,
    the grid, the free parameters and the _Held of the null, of the full fit
    and of each grid point (fixed: the fit's own held values)."""

    def __init__(self, model, fixed, grid):
        self.model, self.grid = model, list(grid)
        self.room = Space(model.init, fixed).budget
        self.names = [n for n in model.param_names if n not in fixed]
        self.null = _Held(model, dict(fixed, alpha=0.0, beta=0.0))
        self.full = _Held(model, fixed)
        self.at_beta = [_Held(model, dict(fixed, beta=beta)) for beta in self.grid]


def _sup_lr(plan, draws, threads):
    """The sup-LR of each series of draws (a _Draws) with the fits of plan
    (a _SupPlan): per series, None where the fit refuses it, where the
    null's maximum is not finite or no grid point's is; else (the null's
    llf, {beta: LR}, sup, whether the null and every grid point's maximum
    were reached by a converged refit), a grid point without a finite
    maximum at LR NaN.

    Two batches of the core. First the null (alpha = beta = 0) and the full
    fit (beta and alpha free), each from the start search. Then for each
    beta of the grid the fit with beta held, alpha >= 0 and the rest free,
    from the null's maximiser with a little alpha and from the full fit's
    (beta set to the grid's), the highest kept; from the start search
    instead of the full fit's where that failed. The null's start finds the
    maxima near alpha = 0, the full fit's the ridge the highest maximum
    lies on. A start search at every grid point besides (eleven searches
    a series instead of one) found the same sup-LR to 1e-7 on 796 draws
    from four series of 250 periods; on 796 from four of 100 periods, a
    higher one on 6 draws and a lower one on 1 (bench/inference_bench.py
    --against compares the two)."""
    model, grid, names = plan.model, plan.grid, plan.names
    live = np.flatnonzero(draws.usable)
    scale = draws.spread[live]
    first = _Fits(draws.pattern, draws.ys)
    at_null, at_full = first.add(live, plan.null), first.add(live, plan.full)
    llf, params, converged = first.run(threads)
    null_llf, null_ok = llf[at_null], converged[at_null]
    full_ok = np.isfinite(llf[at_full])
    has = np.isfinite(null_llf)
    column = {n: k for k, n in enumerate(model.full_names)}
    null_params, full_params = params[at_null][has], params[at_full][has]
    rows, scale, full_ok = live[has], scale[has], full_ok[has]
    from_null = {n: null_params[:, column[n]] for n in names if n not in GARCH}
    from_full = {n: full_params[:, column[n]] for n in names if n != "beta"}
    second = _Fits(draws.pattern, draws.ys)
    a = np.empty((len(grid), rows.size), dtype=int)
    b = np.empty((len(grid), rows.size), dtype=int)
    for k, (beta, held) in enumerate(zip(grid, plan.at_beta)):
        a[k] = second.add(rows, held, held.inside(
            dict(from_null, alpha=_WARM_ALPHA * (plan.room - beta)), scale))
        b[k, full_ok] = second.add(rows[full_ok], held, held.inside(
            {n: v[full_ok] for n, v in from_full.items()}, scale[full_ok]))
        b[k, ~full_ok] = second.add(rows[~full_ok], held)
    llf, _, converged = second.run(threads)
    # grid point by series: the higher of the two refits
    best, ok = _highest(np.stack([llf[a], llf[b]], axis=-1),
                        np.stack([converged[a], converged[b]], axis=-1))
    null_llf = null_llf[has]
    lr = np.where(np.isfinite(best), np.maximum(0.0, 2.0 * (best - null_llf)), math.nan)
    reached = null_ok[has] & np.all(ok, axis=0)
    out = [None] * draws.usable.size
    for j, row in enumerate(rows):
        values = lr[:, j]
        finite = values[np.isfinite(values)]
        if finite.size:
            out[row] = (float(null_llf[j]), dict(zip(grid, values.tolist())), float(finite.max()),
                        bool(reached[j]))
    return out


class _Draws:
    """Series for the sup-LR (rows of ys, n x T) with the data's fit problem
    as their pattern: which of them the fit takes, and each one's spread."""

    def __init__(self, pattern, ys, usable, spread):
        self.pattern, self.ys, self.usable, self.spread = pattern, ys, usable, spread


def _draw_problems(res, ys):
    """The columns of ys (T x n) as _Draws: the data's fit problem with the
    series in place of y, refusing those the fit refuses (no spread left,
    a spread a double cannot hold): the draws keep the data's missing
    periods, regressors and start, so the rest of the fit's checks hold for
    them as for the data."""
    from .model import SPREAD_RANGE, _check_scale, _check_spread

    model = res.model
    problem = _base(model, dict(res.fixed)).problem
    observed = ~np.isnan(model.y)
    rows = np.ascontiguousarray(np.asarray(ys, dtype=float).T)
    seen = np.ascontiguousarray(rows[:, observed])
    finite = np.all(np.isfinite(seen), axis=1)
    with np.errstate(invalid="ignore", over="ignore"):
        spread = np.std(seen, axis=1)
        big = np.max(np.abs(seen), axis=1)
    usable = np.zeros(rows.shape[0], dtype=bool)
    lo, hi = SPREAD_RANGE
    for i in np.flatnonzero(finite):
        # the fit's own checks where the quick one cannot tell: a spread far
        # inside the range of double, with a constant in the mean, leaves
        # residuals of at least that spread whatever y's scale
        if model.exog is not None or model.mean != "constant" or not \
                (lo <= spread[i] <= hi and spread[i] > 1e-6 * big[i]):
            try:
                _check_scale(seen[i])
                _check_spread(_Series(rows[i], model.mean, model.exog))
            except ValueError:
                continue
        usable[i] = True
    spread = np.where(spread > 0.0, spread, 1.0)
    return _Draws(problem, rows, usable, spread)


class _Series:
    """What the fit's check of the spread reads of a model."""

    def __init__(self, y, mean, exog):
        self.y, self.mean, self.exog = y, mean, exog


def _null_draws(res, null, repetitions, rng):
    """repetitions series drawn from the fitted null (one per column),
    missing where the data are: from the model's start, or under the diffuse
    start from the first observed period's value (the diffuse likelihood
    conditions on it); with the null's innovations, normal or scaled t."""
    model = res.model
    if model.init != "diffuse":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ys = null.simulate(model.y.size, repetitions=repetitions, anchor="start",
                               x=model.x, seed=rng)
        ys = np.array(ys, dtype=float).reshape(model.y.size, -1)
    else:
        p = dict(zip(model.full_names, null._full_params))
        effect = model.exog_effect(null._full_params)
        effect = np.zeros(model.y.size) if effect is None else np.asarray(effect)
        first = int(np.flatnonzero(~np.isnan(model.y))[0])
        a = float(model.y[first] - p["mu"] - effect[first])
        n = model.y.size - first
        x = np.ones(n) if model.x is None else np.ascontiguousarray(model.x[first:], dtype=float)
        z = noise.draws(rng, (repetitions, n), noise.of_results(null))
        tail = _core.simulate_paths(z, x, p["phi"], p["sigma_eta"], p["sigma_eps"], 0.0, 0.0,
                                    a, 0.0, 1.0, p["mu"]).T
        ys = np.full((model.y.size, repetitions), np.nan)
        ys[first:] = tail + effect[first:, None]
    ys[np.isnan(model.y)] = np.nan
    return ys


def _draw_models(res, ys):
    model = res.model
    kw = {"mean": model.mean, "init": model.init}
    kw.update({k: getattr(model, k) for k in ("dist", "h0") if hasattr(model, k)})
    if model.init == "known":
        kw.update(a0=model.a0, p0=model.p0)
    exog = None
    if model.exog is not None:
        import pandas as pd
        exog = pd.DataFrame(np.array(model.exog), columns=list(model.exog_names))
    out = []
    for i in range(ys.shape[1]):
        try:
            out.append(type(model)(ys[:, i], model.x, exog, **kw))
        except ValueError:
            out.append(None)
    return out


def test_no_garch(res, repetitions=199, seed=None, grid=NO_GARCH_GRID, threads=None):
    """The test of no GARCH, H0: alpha = 0 (the factor is 1), where beta is
    not identified. The statistic: the sup over beta on the grid of
    2 (llf_beta - llf_0), llf_beta the maximum with beta held and alpha >= 0
    and the rest free, llf_0 the null's (alpha = beta = 0). The p-value:
    the share of `repetitions` series drawn from the fitted null (and
    refitted in the same way, in batches on the core's threads) whose
    statistic reaches it, (1 + #) / (1 + used); under the diffuse start the
    draws start from the first observed period's value. threads: the
    core's (default: every processor)."""
    if isinstance(repetitions, bool) or not isinstance(repetitions, numbers.Integral) \
            or repetitions < 1:
        raise ValueError(f"repetitions must be an integer >= 1, got {repetitions!r}")
    held = sorted(set(GARCH) & set(res.fixed))
    if held:
        raise ValueError(f"the fit holds {held}: the test of no GARCH needs beta and alpha "
                         "estimated (with beta held, res.lr_test('alpha = 0') is the test)")
    values = _grid(res, grid)
    threads = 0 if threads is None else int(threads)
    if seed is None:
        seed = np.random.SeedSequence().entropy
    fixed = dict(res.fixed)
    plan = _SupPlan(res.model, fixed, values)
    observed = _draw_problems(res, res.model.y[:, None])
    (data,) = _sup_lr(plan, observed, threads)
    if data is None:
        raise ValueError("the null fit (alpha = beta = 0) has no finite maximum, or a fit "
                         "with beta held on the grid has none")
    _, by_beta, statistic, _ = data
    held = dict(fixed, alpha=0.0, beta=0.0)
    # the null's fit again, whole (the batch keeps its maximum alone): the same bits
    (outcome,) = _core.fit_many([dict(observed.pattern, fixed=_held_array(res.model, held))],
                                threads=threads)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        null = res.model._results(_base(res.model, held), outcome)
    ys = _null_draws(res, null, int(repetitions), np.random.default_rng(seed))
    drawn = [d for d in _sup_lr(plan, _draw_problems(res, ys), threads)
             if d is not None and all(math.isfinite(v) for v in d[1].values())]
    boot = [d[2] for d in drawn]
    out = NoGarchResults(statistic, by_beta, null, boot, int(repetitions), seed,
                         not_converged=sum(not d[3] for d in drawn))
    res.__dict__["_no_garch"] = out
    return out
