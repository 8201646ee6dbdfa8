"""A parametric bootstrap of one fit: series drawn from the fitted model,
each refitted as the fit was made, on the local cores or on a Dask cluster
(the engine of fit_many), with standard errors and percentile intervals from
their spread. The refits use the fitted model's own class."""
import math
import numbers

import numpy as np
import pandas as pd

import zantrel.edges as edges
import zantrel.engine as engine
from .parameters import ALL_NAMES, Space


def _draws(res, repetitions, seed):
    """repetitions series drawn from the fitted model from its start
    (res.simulate), one per column, missing where the data are. The normal
    draws fill the repetitions one after another, so repetition i depends
    on seed and i only."""
    model = res.model
    if model.init == "diffuse":
        raise ValueError("a fit with the diffuse start has no start to draw the series from; "
                         "bootstrap a fit with init='stationary' or init='known'")
    n = model.y.size
    # (with regressors, the sample's own: simulate's default over the sample)
    ys = np.array(res.simulate(n, repetitions=repetitions, anchor="start", x=model.x,
                               seed=np.random.default_rng(seed)), dtype=float).reshape(n, -1)
    ys[np.isnan(model.y)] = np.nan
    return ys


def _refit_args(res):
    """The model's and fit's arguments that refit a draw as res was fitted,
    with the same start search (not from res's estimates: a draw's best
    maximum need not be the one nearest them)."""
    model = res.model
    model_kw = {"mean": model.mean, "init": model.init}
    if model.exog is not None:
        model_kw["exog"] = pd.DataFrame(np.array(model.exog), columns=list(model.exog_names))
    if model.init == "known":
        model_kw.update(a0=model.a0, p0=model.p0)
    return model_kw, dict(fixed=dict(res.fixed), cov_type=res.cov_type)


class BootstrapResults:
    """A parametric bootstrap of one fit: the estimates of every refitted
    draw, their spread as standard errors, percentile intervals."""

    def __init__(self, res, table, seed):
        self.fit = res
        self.table = table
        self.seed = seed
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
        ci = self.conf_int(alpha)
        lo, hi = f"[{alpha / 2:g}", f"{1 - alpha / 2:g}]"
        lines = [f"Parametric bootstrap: {self.repetitions} draws, {self.n_used} refitted "
                 f"and converged (seed {self.seed}); {self.n_not_converged} not converged "
                 f"({100.0 * self.n_not_converged / self.repetitions:.1f} %) and "
                 f"{self.n_failed - self.n_not_converged} failed, left out"]
        if self.edges:
            lines.append("Converged draws on an edge: " + ", ".join(
                f"{why} {100.0 * share:.1f} %" for why, share in self.edges.items()))
        lines += [f"{'':<12}{'coef':>10}{'boot s.e.':>11}{self.fit.cov_type + ' s.e.':>14}"
                  f"{lo:>12}{hi:>12}"]
        for n in self.params.index:
            if n not in self.free:
                lines.append(f"{n:<12}{self.params[n]:>10.4f}{'(fixed)':>11}")
                continue
            lines.append(f"{n:<12}{self.params[n]:>10.4f}{self.bse[n]:>11.4f}"
                         f"{float(self.fit.bse[n]):>14.4f}{ci.loc[n, 'lower']:>12.4f}"
                         f"{ci.loc[n, 'upper']:>12.4f}")
        return "\n".join(lines)

    def __repr__(self):
        return self.summary()


def bootstrap(res, repetitions=200, client=None, seed=None, **kwargs):
    """Parametric bootstrap of a fit: draws repetitions series from the
    fitted model (same length, x and start), refits each as res was fitted
    (the same fixed parameters and covariance type, from the fit's own start
    search, not from res's estimates) through fit_many, and summarises the
    spread.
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
    ys = _draws(res, int(repetitions), seed)
    model_kw, fit_kw = _refit_args(res)
    table = engine.fit_many(model_class, ys, res.model.x, client=client, **kwargs, **model_kw,
                            **fit_kw)
    return BootstrapResults(res, table, seed)
