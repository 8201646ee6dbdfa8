"""The fitted model: estimates, standard errors by a chosen covariance
type, the filter at the estimates, diagnostics, the summary table and the
diagnostics plot. Names follow statsmodels' MLEResults and, for the
volatility, arch's results.

GarchStateSpaceResults gathers what a user asks of a fit from the modules
under it: its estimates and tests (zantrel.estimates), its predictions and
forecasts (zantrel.predictions), and its per-period components and
diagnostics (zantrel.components), all of which read the core's pass of the
model (zantrel.outputs)."""

import functools
import math
import textwrap
import warnings

import numpy as np
import pandas as pd
from statsmodels.tools.sm_exceptions import ValueWarning

import zantrel.dating as dating
import zantrel.edges as edges
from ._core import PERIOD_BEFORE_DIFFUSE, PERIOD_DIFFUSE
from .components import Components
from .estimates import Estimates
from .inputs import _future_exog, _values
from .outputs import core_params, model_pass
from .plots import plot_components, plot_forecast
from .predictions import PredictionResults, Predictions

__all__ = ["GarchStateSpaceResults", "PredictionResults"]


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


def _law(model):
    """The model's noise law and factor start as its constructor takes them
    (none for a model class without them)."""
    return {k: getattr(model, k) for k in ("dist", "h0") if hasattr(model, k)}


class GarchStateSpaceResults(Estimates, Predictions, Components):
    """The fitted model. Made by GarchStateSpace.fit()."""

    def __init__(self, model, params, *, fixed, free, cov_type, mle_retvals, notes=(),
                 cov=None, llf=None, estimated=True, start=None):
        self.model = model
        # Parameters given (model.filter) rather than estimated: no Hessian
        # is needed for the OPG covariance, nor a maximum to check.
        self._estimated = estimated
        names = list(model.param_names)
        self.param_names = tuple(names)
        self._full_params = np.asarray(params, dtype=float)  # the six and the effects, data's units
        # One index for every Series over the parameters: building one costs more
        # than the fit of a short series.
        self._names = pd.Index(names, dtype=object)
        self.params = pd.Series(model._named(self._full_params), index=self._names, name="params")
        self.fixed = dict(fixed)
        # Indices (into the six) of the estimated parameters; mu under
        # mean='zero' is neither estimated nor a parameter.
        self._free = list(free)
        self.free = [model.full_names[k] for k in self._free]
        self.k_params = len(self._free)
        # The core's pass at these parameters: every per-period output, from
        # the model's start or (start) from the state a sample before it
        # ends in. With regressors its rows are the filter's on y - z'gamma.
        self._start = None if start is None else tuple(float(v) for v in start)
        self._pass = model_pass(model, self._full_params, self._start,
                                mle_retvals.get("state_var"))
        self.rows, self.kinds = self._pass["rows"], self._pass["kinds"]
        self.filter_end = np.array(self._pass["end"])
        self._z = self._pass["standardized"]
        # The counts by the core's period kinds: the diffuse periods (none
        # when phi = 0 ends the diffuse stage at a missing one) and the
        # periods with a term. As statsmodels: the diffuse periods count as
        # observations, and a diffuse state counts as a parameter (Durbin
        # and Koopman 2012, 7.4).
        self.nobs_diffuse = int(np.count_nonzero(self.kinds == PERIOD_DIFFUSE))
        self.nobs = int(self._pass["terms"]) + self.nobs_diffuse
        self.nobs_missing = model.nobs_missing
        self.nobs_effective = self.nobs
        self.df_model = self.k_params + self.nobs_diffuse
        # The periods of the diffuse stage, which lead the sample.
        self._after_diffuse = int(np.count_nonzero(
            (self.kinds == PERIOD_DIFFUSE) | (self.kinds == PERIOD_BEFORE_DIFFUSE)))
        self.mle_retvals = dict(mle_retvals)
        self.converged = bool(self.mle_retvals.get("converged", True))
        self.message = self.mle_retvals.get("message", "")
        self.iterations = self.mle_retvals.get("iterations", 0)
        self.cov_type = cov_type
        if llf is None:
            # At the corner the six leave the start's variance out: the pass has it.
            llf = (model.loglike(self._full_params)
                   if self._start is None and not self.mle_retvals.get("corner")
                   else math.fsum(self._pass["llf_obs"]))
        self.llf = float(llf)
        self.warning_list = list(notes)
        self._cov = self._covariance(cov)
        self._no_test = self._untested()
        self.warnings = [message for _, message in self.warning_list]

    @functools.cached_property
    def optima(self):
        """Every distinct local maximum the start search reached, best first:
        a DataFrame of llf, the parameters, converged and the start it came
        from (0 the default start). Built when asked for: a DataFrame costs
        more than the fit of a short series."""
        names = list(self.param_names)
        return pd.DataFrame(
            [dict(llf=o["llf"], **dict(zip(names, o["params"][:len(names)])),
                  converged=o["converged"], start=o["start"])
             for o in (self.mle_retvals.get("optima") or [])],
            columns=["llf", *names, "converged", "start"])

    # -- helpers -------------------------------------------------------------

    def _core_params(self):
        """The core's eight values at these parameters (zantrel.outputs.core_params)."""
        return core_params(self.model, self._full_params, self.mle_retvals.get("state_var"))

    # -- the same parameters on more data or other data (statsmodels' names) --

    def _like(self, y, x, quiet=True, z=None):
        """A model as this one (mean, start, regressors' names) over other
        data, with z its regressors' values (T x k) when it has them; quiet:
        its index is this one's continued, whose warnings were given already."""
        m = self.model
        exog = None
        if z is not None:
            exog = pd.DataFrame(z, columns=list(m.exog_names),
                                index=y.index if isinstance(y, pd.Series) else None)
        with warnings.catch_warnings():
            if quiet:
                warnings.simplefilter("ignore", ValueWarning)
            return type(m)(y, x, exog, mean=m.mean, init=m.init, a0=m.a0, p0=m.p0,
                           **_law(m))

    def _carried(self, model, note, refit=False, fit_kwargs=None, start=None):
        """Results over `model` at these parameters, with this fit's
        covariance (statsmodels' 'custom' covariance); with refit, a new fit
        from these estimates, the same parameters held. start: the state
        (a, P, h) the pass over model's periods starts from, if not its own."""
        if refit:
            kw = dict(fit_kwargs or {})
            kw.setdefault("start_params", {n: float(self.params[n]) for n in self.free})
            kw.setdefault("fixed", dict(self.fixed) or None)
            kw.setdefault("cov_type", self.cov_type)
            if self.mle_retvals.get("bounds"):
                kw.setdefault("bounds", dict(self.mle_retvals["bounds"]))
            return model.fit(**kw)
        if fit_kwargs:
            raise ValueError("fit_kwargs is for refit=True only: without it the parameters "
                             "and their covariance are this fit's")
        res = type(self)(model, self._full_params, fixed=self.fixed, free=self._free,
                         cov_type="none", mle_retvals=self.mle_retvals, start=start)
        res._cov, res.cov_type = self._cov.copy(), self.cov_type
        res._origin_notes = [note]
        return res

    def _new_data(self, endog, x, what):
        """(y values, x values or None, the index of the new periods) of data
        that continues this sample; a pandas endog must carry the index the
        sample's would continue with (statsmodels' check)."""
        y_new, index, _ = _values("y", endog, missing=True)
        if y_new.size == 0:
            raise ValueError(f"{what}: endog holds no period")
        m, T, n = self.model, self.model.y.size, y_new.size
        expected = None
        if m.index is not None:
            expected = dating.span(m.index, T, T, T + n - 1, warn_numbered=False)
            if index is not None and not dating.extendable(m.index):
                expected = index
            if index is not None and not index.equals(expected):
                raise ValueError(f"{what}: the given endog does not have an index that extends "
                                 f"the index of the model: expected {expected[0]} .. "
                                 f"{expected[-1]}, got {index[0]} .. {index[-1]}")
        if (x is None) != (m.x is None):
            raise ValueError(f"{what}: " + ("x for the new periods is needed (the model has x)"
                                            if x is None else "the model has no x"))
        x_new = None
        if x is not None:
            x_new, _, _ = _values("x", x, missing=False)
            if x_new.size != n:
                raise ValueError(f"{what}: x has {x_new.size} values for {n} new periods")
        return y_new, x_new, expected

    def _series(self, y, x, index):
        m = self.model
        if index is None:
            return y, x
        return (pd.Series(y, index=index, name=m.endog_name),
                None if x is None else pd.Series(x, index=index, name=m.exog_name))

    def append(self, endog, x=None, refit=False, fit_kwargs=None, exog=None):
        """These parameters over the sample with `endog` (the periods right
        after it) appended, as statsmodels' MLEResults.append; refit=True
        fits again from these estimates. x and exog: the new periods'
        multipliers and regressors (needed when the model has them)."""
        y_new, x_new, later = self._new_data(endog, x, "append")
        m = self.model
        z_new = _future_exog(m, exog, y_new.size, "append")
        z = None if z_new is None else np.concatenate([np.asarray(m.exog), z_new])
        y = np.concatenate([m.y, y_new])
        xs = None if m.x is None else np.concatenate([m.x, x_new])
        index = None if m.index is None else (
            dating.span(m.index, m.y.size, 0, y.size - 1, warn_numbered=False)
            if dating.extendable(m.index) else m.index.append(later))
        return self._carried(self._like(*self._series(y, xs, index), z=z),
                             "Parameters from a fit to the sample before the appended periods.",
                             refit, fit_kwargs)

    def apply(self, endog, x=None, refit=False, fit_kwargs=None, exog=None):
        """These parameters over a new sample unrelated to this one, as
        statsmodels' MLEResults.apply (the same mean and start); refit=True
        fits again from these estimates. exog: the new sample's regressors
        (needed when the model has them)."""
        z = _future_exog(self.model, exog, len(endog), "apply")
        return self._carried(self._like(endog, x, quiet=False, z=z),
                             "Parameters from a fit to another sample.", refit, fit_kwargs)

    def extend(self, endog, x=None, exog=None):
        """Results over the new periods `endog` only, which follow this sample,
        starting from the state after it (a, P and the variance factor h), as
        statsmodels' MLEResults.extend: the filter, log-likelihood, smoother and
        forecasts of the new periods given this sample's end state."""
        y_new, x_new, index = self._new_data(endog, x, "extend")
        a, P, h = (float(v) for v in self.filter_end)
        m = self.model
        z_new = _future_exog(m, exog, y_new.size, "extend")
        y_s, x_s = self._series(y_new, x_new, index)
        exog_new = None if z_new is None else pd.DataFrame(
            z_new, columns=list(m.exog_names),
            index=y_s.index if isinstance(y_s, pd.Series) else None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ValueWarning)
            # (the factor starts from the end state's h: h0 does not apply)
            model = type(m)(y_s, x_s, exog_new, mean=m.mean, init="known", a0=a, p0=P,
                            **{k: v for k, v in _law(m).items() if k != "h0"})
        # The pass over the new periods starts from the end state, h included:
        # it is the whole sample's pass over them.
        return self._carried(model, "Parameters from a fit to the sample these periods "
                             "continue; the filter starts from its end state.",
                             start=(a, P, h))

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

    def _sample(self):
        """The sample's first and last period: dates or labels of the index,
        else positions."""
        index = self.model.index
        if index is None:
            return f"0 - {self.model.y.size - 1}"
        if isinstance(index, pd.DatetimeIndex):
            fmt = "%Y-%m-%d" if (index == index.normalize()).all() else "%Y-%m-%d %H:%M"
            return f"{index[0].strftime(fmt)} - {index[-1].strftime(fmt)}"
        return f"{index[0]} - {index[-1]}"

    def summary(self, alpha=0.05, lags=None):
        """statsmodels' Summary (zantrel.summary.Summary): print() shows the
        table in statsmodels' manner; .tables, as_latex(), as_html() and
        as_csv() give the model, parameter and diagnostics tables, with the
        warnings and notes as the extra text."""
        from .summary import Summary

        m = self.model
        width = 78
        rule, thin = "=" * width, "-" * width
        left = [("Dep. Variable:", m.endog_name),
                ("Variance mult. x:", m.exog_name if m.exog_name else "none (x = 1)"),
                ("Model:", "GarchStateSpace" if m.dist == "normal" else "GarchStateSpace-t"),
                ("Mean:", m.mean),
                ("Initialization:", self._init_text()),
                ("Sample:", self._sample()),
                ("Covariance Type:", self.cov_type),
                ("Converged:", "yes" if self.converged else "NO")]
        right = [("No. Observations:", f"{self.nobs}"),
                 ("Missing periods:", f"{self.nobs_missing}"),
                 ("Periods:", f"{m.y.size}"),
                 ("Log Likelihood:", f"{self.llf:.3f}"),
                 ("AIC:", f"{self.aic:.3f}"),
                 ("BIC:", f"{self.bic:.3f}"),
                 ("HQIC:", f"{self.hqic:.3f}"),
                 ("Iterations:", f"{self.iterations}")]
        lines = ["GarchStateSpace Results".center(width), rule]
        for (lk, lv), (rk, rv) in zip(left, right):
            lv = lv if len(lv) <= 24 else lv[:21] + "..."
            lines.append(f"{lk:<18}{lv:>24}" + " " * 2 + f"{rk:<18}{rv:>16}")
        info = [(lk, lv, rk, rv) for (lk, lv), (rk, rv) in zip(left, right)]
        lo, hi = f"[{alpha / 2:g}", f"{1 - alpha / 2:g}]"
        lines += [rule, f"{'':<12}{'coef':>11}{'std err':>11}{'z':>10}{'P>|z|':>9}"
                        f"{lo:>12}{hi:>13}", thin]
        ci = self.conf_int(alpha).to_numpy()
        p, se, z, pv = (s.to_numpy() for s in (self.params, self.bse, self.tvalues,
                                                 self.pvalues))
        cells = []
        for i, n in enumerate(self.param_names):
            if n in self.fixed:
                lines.append(f"{n:<12}{_cell(p[i], 11, 4)}{'(fixed)':>11}")
                cells.append([_cell(p[i], 11, 4).strip(), "(fixed)", "", "", "", ""])
                continue
            if self._no_test.get(n) == edges.X_ZERO:
                lines.append(f"{n:<12}{'':>11}  {self._no_test[n]}"[:width])
                cells.append(["", "not identified", "", "", "", ""])
                continue
            if n in self._no_test:
                lines.append(f"{n:<12}{_cell(p[i], 11, 4)}  no test: {self._no_test[n]}"[:width])
                cells.append([_cell(p[i], 11, 4).strip(), "no test", "", "", "", ""])
                continue
            row = [_cell(p[i], 11, 4), _cell(se[i], 11, 4), _cell(z[i], 10, 3),
                   _cell(pv[i], 9, 3, small=False), _cell(ci[i, 0], 12, 4),
                   _cell(ci[i, 1], 13, 4)]
            lines.append(f"{n:<12}" + "".join(row))
            cells.append([c.strip() for c in row])
        params = (("coef", "std err", "z", "P>|z|", lo, hi), self.param_names, cells)
        bound_tests = self.bound_tests()
        if bound_tests:
            lines.append(thin)
            for n, (lr, pv) in bound_tests.items():
                lines.append(f"LR test of {n} = 0: LR {lr:.4g}, p {pv:.4g} "
                             "(1/2 chi2_0 + 1/2 chi2_1)")
        normality = self.normality_test()
        if normality is not None:
            lines += [thin] + textwrap.wrap(
                f"Student-t noise, nu = {self.params['nu']:.4g}. LR test of normal noise "
                f"(nu = inf): LR {normality.statistic:.4g}, p {normality.pvalue:.4g} "
                "(1/2 chi2_0 + 1/2 chi2_1)", width)
        if m.h0 == "sample":
            lines += [thin] + textwrap.wrap(
                "The variance factor starts from the sample: presample variance and squared "
                "residual the mean of (y - mu)^2 (h0='sample').", width)
        if "_no_garch" in self.__dict__:
            lines += [thin] + textwrap.wrap(self._no_garch.summary_line(), width)
        d = self.diagnostics(lags)
        lines.append(rule)
        diagnostics = []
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
            pit = d["pit"]
            if pit is not None:
                ks, bk = pit["ks"], pit["berkowitz"]
                rowsd += [("PIT uniform, KS (D):", ks["statistic"], "PIT Berkowitz (LR):",
                           bk["statistic"]),
                          ("Prob(D):", ks["pvalue"], "Prob(LR):", bk["pvalue"])]
            for a, av, b, bv in rowsd:
                small = not a.startswith("Prob")
                left_cell = _cell(av, 10, 2, small)
                right_cell = _cell(bv, 10, 2, not b.startswith('Prob'))
                lines.append(f"{a:<30}{left_cell}   {b:<25}{right_cell}")
                diagnostics.append((a, left_cell.strip(), b, right_cell.strip()))
        lines.append(rule)
        extra = []
        if self.warning_list:
            lines.append("Warnings:")
            extra.append("Warnings:")
            for i, (type_, message) in enumerate(self.warning_list, 1):
                wrapped = textwrap.wrap(f"[{i}] {type_.__name__}: {message}", width,
                                        subsequent_indent="    ")
                lines += wrapped
                extra += wrapped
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
        elif self.cov_type == "oim":
            notes.append("Covariance: the inverse observed information, from the derivatives "
                         "of the innovations and their variances (Harvey 1989; statsmodels' "
                         "'oim').")
        elif self.cov_type == "robust_oim":
            notes.append("Covariance: robust, the sandwich I^-1 (sum_t s_t s_t') I^-1 with I "
                         "the observed information (statsmodels' 'robust_oim').")
        if edges.integrated(self._full_params, self.free):
            notes.append("alpha + beta = 1: the variance factor is integrated (h_t has no mean "
                         "of 1 to return to), so sigma_eps is not the noise's standard "
                         "deviation but the scale of h_t's wandering level; the noise's "
                         "standard deviation in each period is conditional_volatility.")
        if m.init == "known":
            notes.append("init='known': the first observation's term is in the "
                         "log-likelihood, so the value depends on the given p0.")
        elif m.init == "diffuse" and self.nobs_diffuse:
            notes.append("init='diffuse': the first observed period adds nothing to the "
                         "log-likelihood; the diffuse state counts as a parameter in AIC/BIC.")
        notes += [n for n in [edges.corner_note(self)] if n]
        notes += self._summary_notes()
        if self._estimated and self.free:
            from .profile import study_note
            notes.append(study_note(self.nobs))
        if notes:
            lines.append("Notes:")
            extra.append("Notes:")
            for i, note in enumerate(notes, 1):
                wrapped = textwrap.wrap(f"[{i}] {note}", width, subsequent_indent="    ")
                lines += wrapped
                extra += wrapped
        return Summary("\n".join(lines), info, params, diagnostics, extra)

    def _summary_notes(self):
        """Further notes: where the parameters came from when not from this fit."""
        return list(getattr(self, "_origin_notes", ()))

    # The figures of a fit (plots.py).
    plot_components = plot_components
    plot_forecast = plot_forecast
    from .draws import simulation_smoother  # draws of the state given the data (draws.py)
    from .saving import save  # the results to a file, zantrel.load reads them back (saving.py)
