"""A parametric bootstrap of one fit: series drawn from the fitted model,
each refitted as the fit was made, on the local cores or on a Dask cluster
(the engine of fit_many), with standard errors and percentile intervals from
their spread. The refits use the fitted model's own class."""
import math
import numbers
import warnings

import numpy as np
import pandas as pd

import zantrel.edges as edges
import zantrel.engine as engine
from .parameters import ALL_NAMES, EDGE, GARCH, Space, point_error


def shrink_distance(res):
    """c_T, in standard errors: an estimate closer than c_T standard errors
    to a bound of the space is drawn from at the bound. c_T =
    sqrt(2 log log T) (T the observed periods), the law of the iterated
    logarithm's rate: it grows without limit, so that an estimate whose
    true value is on the bound is shrunk onto it with probability tending
    to 1, while c_T se still shrinks to 0, so that an interior value is
    left alone in large samples (the shrinking bootstrap of Cavaliere,
    Nielsen, Pedersen and Rahbek 2022; Andrews 2000 shows the plain
    parametric bootstrap is inconsistent on a bound)."""
    T = max(int(res.nobs), 16)
    return math.sqrt(2.0 * math.log(math.log(T)))


def _onto(res, six, name, value):
    """six with name set to value, or to value moved EDGE of its unit into
    the space where the space is open there (sigma_eps > 0)."""
    out = dict(six, **{name: value})
    if point_error([out[n] for n in ALL_NAMES], res.model.init) is None:
        return out
    unit = float(res.mle_retvals.get("scale", 1.0)) if value == 0.0 else max(abs(value), 1.0)
    return dict(six, **{name: value + EDGE * unit * (1.0 if value <= six[name] else -1.0)})


def shrunk_params(res):
    """(the six parameters the bootstrap draws from, {name: (estimate, value
    drawn from)}): each free parameter whose estimate lies within
    shrink_distance(res) standard errors of a bound of the space (or on one,
    where it has no standard error) set onto that bound: 0 for sigma_eta,
    sigma_eps, beta and alpha, the room for beta + alpha (both scaled
    up to it). phi is left alone: its bound under the stationary start is
    a unit root, where that start has no distribution to draw from, not a
    bound the estimate's distribution piles up on."""
    c = shrink_distance(res)
    six = dict(zip(ALL_NAMES, (float(v) for v in res._full_params[:len(ALL_NAMES)])))
    cov = res.cov_params()
    space = Space(res.model.init, res.fixed)
    scale = float(res.mle_retvals.get("scale", 1.0))
    on = edges.at_bounds([six[n] for n in ALL_NAMES], set(res.free), space, scale)
    free = [n for n in ALL_NAMES if n in res.free]

    def near(distance, variance, name):
        se = math.sqrt(variance) if variance > 0 else math.nan
        return name in on if not math.isfinite(se) else distance < c * se

    out = dict(six)
    for name in free:
        lo = space.bound(name)[0]
        variance = float(cov.loc[name, name])
        if lo == 0.0 and near(six[name], variance, name):
            out = _onto(res, out, name, 0.0)
    garch = [n for n in GARCH if n in free]
    if garch:
        room = space.budget + sum(six[n] for n in GARCH if n not in free)
        total = six["beta"] + six["alpha"]
        variance = float(cov.loc[garch, garch].to_numpy().sum())
        on_room = any(on.get(n, "").startswith("at the bound alpha + beta") for n in garch)
        se = math.sqrt(variance) if variance > 0 else math.nan
        # (one of them may be at 0 already; both at 0 are far from the room)
        left = sum(out[n] for n in garch)
        if left > 0 and (on_room if not math.isfinite(se) else room - total < c * se):
            held = sum(out[n] for n in GARCH) - left
            for n in garch:
                out[n] = out[n] * (room * (1.0 - EDGE) - held) / left
    moved = {n: (six[n], out[n]) for n in free if out[n] != six[n]}
    return out, moved


def _draws(res, repetitions, seed, params=None):
    """repetitions series drawn from the fitted model from its start
    (res.simulate, with the fit's innovations: normal, or scaled t's under
    dist="t"), one per column, missing where the data are; with
    params (the six by name), from the model at those values instead, the
    regression effects the fit's. The normal draws fill the repetitions
    one after another, so repetition i depends on seed and i only."""
    model = res.model
    if model.init == "diffuse":
        raise ValueError("a fit with the diffuse start has no start to draw the series from; "
                         "bootstrap a fit with init='stationary' or init='known'")
    n = model.y.size
    source = res
    if params is not None:
        given = {n_: (params[n_] if n_ in params else float(res.params[n_]))
                 for n_ in res.param_names}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            source = model.filter(given, cov_type="none")
    # (with regressors, the sample's own: simulate's default over the sample)
    ys = np.array(source.simulate(n, repetitions=repetitions, anchor="start", x=model.x,
                                  seed=np.random.default_rng(seed)), dtype=float).reshape(n, -1)
    ys[np.isnan(model.y)] = np.nan
    return ys


def _refit_args(res):
    """The model's and fit's arguments that refit a draw as res was fitted,
    with the same start search (not from res's estimates: a draw's best
    maximum need not be the one nearest them)."""
    model = res.model
    model_kw = {"mean": model.mean, "init": model.init, "dist": model.dist, "h0": model.h0}
    if model.exog is not None:
        model_kw["exog"] = pd.DataFrame(np.array(model.exog), columns=list(model.exog_names))
    if model.init == "known":
        model_kw.update(a0=model.a0, p0=model.p0)
    fit_kw = dict(fixed=dict(res.fixed), cov_type=res.cov_type)
    if res.mle_retvals.get("bounds"):  # the fit's own bounds
        fit_kw["bounds"] = dict(res.mle_retvals["bounds"])
    return model_kw, fit_kw


class BootstrapResults:
    """A parametric bootstrap of one fit: the estimates of every refitted
    draw, their spread as standard errors, percentile intervals."""

    def __init__(self, res, table, seed, shrunk=None):
        self.fit = res
        self.table = table
        self.seed = seed
        # {name: (estimate, value the series were drawn from)}
        self.shrunk = dict(shrunk or {})
        self.repetitions = len(table)
        names = list(res.param_names)
        self.params = pd.Series([float(res.params[n]) for n in names], index=names)
        ok = table["converged"].to_numpy() & (table["error"] == "").to_numpy()
        self.n_used = int(ok.sum())
        self.n_failed = self.repetitions - self.n_used
        self.estimates = table["params"][ok]
        self.free = list(res.free)
        bse = self.estimates.std(ddof=1)
        bse[[n for n in names if n not in self.free]] = math.nan
        self.bse = bse
        self.n_not_converged = int((~table["converged"].to_numpy()
                                    & (table["error"] == "").to_numpy()).sum())
        self.edges = self._edge_shares(res, table, ok)

    @staticmethod
    def _edge_shares(res, table, ok):
        """{edge: share of the refitted and converged draws ending on it}."""
        space = Space(res.model.init, res.fixed)
        scale = float(res.mle_retvals.get("scale", 1.0))
        counts = {}
        params = table["params"]
        zeros = np.zeros(len(table))
        rows = np.column_stack([params[n].to_numpy(float) if n in params else zeros
                                for n in ALL_NAMES])[ok]
        free = set(res.free)
        for row in rows.tolist():
            for why in set(edges.at_bounds(row, free, space, scale).values()):
                counts[why] = counts.get(why, 0) + 1
        n = max(int(ok.sum()), 1)
        return {why.replace("at the bound ", ""): c / n for why, c in sorted(counts.items())}

    def conf_int(self, alpha=0.05):
        """Percentile intervals of the free parameters (columns lower, upper)."""
        if not 0 < alpha < 1:
            raise ValueError(f"alpha must lie between 0 and 1, got {alpha!r}")
        est = self.estimates[self.free]
        return pd.DataFrame({"lower": est.quantile(alpha / 2.0),
                             "upper": est.quantile(1.0 - alpha / 2.0)})

    def summary(self, alpha=0.05):
        """statsmodels' Summary (zantrel.summary.Summary) as the fit's:
        print() shows the table; .tables, as_latex(), as_html() and as_csv()
        give the draws' counts and the parameters' table (estimate, bootstrap
        and fit standard errors, percentile interval)."""
        from .summary import Summary

        ci = self.conf_int(alpha)
        lo, hi = f"[{alpha / 2:g}", f"{1 - alpha / 2:g}]"
        fit_se = self.fit.cov_type + " s.e."
        not_conv = self.n_not_converged
        lines = [f"Parametric bootstrap: {self.repetitions} draws, {self.n_used} refitted "
                 f"and converged (seed {self.seed}); {not_conv} not converged "
                 f"({100.0 * not_conv / self.repetitions:.1f} %) and "
                 f"{self.n_failed - not_conv} failed, left out"]
        info = [("Draws:", f"{self.repetitions}", "Refitted, converged:", f"{self.n_used}"),
                ("Not converged:", f"{not_conv}", "Failed:", f"{self.n_failed - not_conv}"),
                ("Seed:", f"{self.seed}", "Fit's covariance:", self.fit.cov_type)]
        extra = []
        if self.shrunk:
            lines.append("Drawn at the bound (estimate within sqrt(2 log log T) s.e. of it): "
                         + ", ".join(f"{n} {est:.4g} -> {to:.4g}"
                                     for n, (est, to) in self.shrunk.items()))
            extra.append(lines[-1])
        if self.edges:
            lines.append("Converged draws on an edge: " + ", ".join(
                f"{why} {100.0 * share:.1f} %" for why, share in self.edges.items()))
            extra.append(lines[-1])
        lines += [f"{'':<12}{'coef':>10}{'boot s.e.':>11}{fit_se:>14}"
                  f"{lo:>12}{hi:>12}"]
        cells = []
        for n in self.params.index:
            if n not in self.free:
                lines.append(f"{n:<12}{self.params[n]:>10.4f}{'(fixed)':>11}")
                cells.append([f"{self.params[n]:.4f}", "(fixed)", "", "", ""])
                continue
            row = [f"{self.params[n]:.4f}", f"{self.bse[n]:.4f}",
                   f"{float(self.fit.bse[n]):.4f}", f"{ci.loc[n, 'lower']:.4f}",
                   f"{ci.loc[n, 'upper']:.4f}"]
            lines.append(f"{n:<12}{row[0]:>10}{row[1]:>11}{row[2]:>14}{row[3]:>12}"
                         f"{row[4]:>12}")
            cells.append(row)
        params = (("coef", "boot s.e.", fit_se, lo, hi), list(self.params.index), cells)
        return Summary("\n".join(lines), info, params, None, extra,
                       title="Parametric bootstrap")

    def __repr__(self):
        return self.summary().as_text()


def bootstrap(res, repetitions=200, client=None, seed=None, shrink=True, **kwargs):
    """Parametric bootstrap of a fit: draws repetitions series from the
    fitted model (same length, x and start), refits each as res was fitted
    (the same fixed parameters and covariance type, from the fit's own start
    search, not from res's estimates) through fit_many, and summarises the
    spread.
    shrink: draw from the estimates with those near a bound set onto it
    (shrunk_params); False draws from the estimates themselves.
    The draws depend on seed only, so the result is the same on any number
    of workers. kwargs go to fit_many (n_workers, scheduler, chunksize,
    progress)."""
    if isinstance(repetitions, bool) or not isinstance(repetitions, numbers.Integral) \
            or repetitions < 2:
        raise ValueError(f"repetitions must be an integer >= 2, got {repetitions!r}")
    if seed is None:
        seed = np.random.SeedSequence().entropy
    model_class = type(res.model)
    bad = sorted(set(kwargs) & set(engine.model_arguments(model_class))
                 | set(kwargs) & set(engine.fit_signature(model_class).parameters))
    if bad:
        raise TypeError(f"bootstrap refits as the fit was made; it does not take {bad}")
    params, shrunk = shrunk_params(res) if shrink else (None, {})
    ys = _draws(res, int(repetitions), seed, params if shrunk else None)
    model_kw, fit_kw = _refit_args(res)
    table = engine.fit_many(model_class, ys, res.model.x, client=client, **kwargs, **model_kw,
                            **fit_kw)
    return BootstrapResults(res, table, seed, shrunk)
