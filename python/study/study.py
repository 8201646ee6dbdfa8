"""A worked study of real series with the GARCH-scaled state-space model:
quarterly US CPI inflation (statsmodels' macrodata), the Nile's annual
flow (statsmodels' nile) and the monthly El Nino sea surface temperatures
with seasonal dummies in the mean (statsmodels' elnino). One command, seeded:

    .venv/bin/python python/study/study.py                # docs/study.md and its figures
    .venv/bin/python python/study/study.py --numbers-only # only the numbers, on stdout

Every number the text quotes is printed as a `key = value` line; the test
python/tests/test_study.py compares them with study_numbers.txt beside this
script (regenerate it with --numbers-only > python/study/study_numbers.txt
when a change of the model moves them on purpose).
"""
import argparse
import math
import os
import sys
import warnings

import numpy as np
import pandas as pd
from scipy import stats

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SEED = 20260419
STEPS = 8


def _zantrel():
    import zantrel
    return zantrel


class Numbers:
    """The printed figures, in order: key = value."""

    def __init__(self):
        self.items = []

    def __call__(self, key, value, fmt):
        self.items.append((key, format(value, fmt) if not isinstance(value, str) else value))
        return self.items[-1][1]

    def text(self):
        return "\n".join(f"{k} = {v}" for k, v in self.items) + "\n"


def fit(y, fixed=None, **model):
    """A fit, with the warnings it raised (their classes' names)."""
    zantrel = _zantrel()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = zantrel.GarchStateSpace(y, **model).fit(fixed=fixed)
    res.study_warnings = sorted({type(w.message).__name__ for w in caught})
    return res


def data():
    import statsmodels.api as sm
    macro = sm.datasets.macrodata.load_pandas().data
    first = f"{int(macro['year'].iloc[0])}Q{int(macro['quarter'].iloc[0])}"
    quarters = pd.period_range(first, periods=len(macro), freq="Q")
    infl = pd.Series(macro["infl"].to_numpy(dtype=float), index=quarters, name="infl")
    nile = sm.datasets.nile.load_pandas().data
    years = pd.period_range(str(int(nile["year"].iloc[0])), periods=len(nile), freq="Y")
    flow = pd.Series(nile["volume"].to_numpy(dtype=float), index=years, name="volume")
    return infl, flow


def lr(restricted, full, df=2):
    stat = 2.0 * (full.llf - restricted.llf)
    return stat, float(stats.chi2.sf(stat, df))


def inflation(n, infl):
    """The four inflation fits, the tests, the trend, the variance factor,
    the forecasts and the diagnostics."""
    n("infl.periods", len(infl), "d")
    n("infl.first", str(infl.index[0]), "")
    n("infl.last", str(infl.index[-1]), "")
    const = {"alpha": 0.0, "beta": 0.0}
    fits = {
        "ar_const": fit(infl, fixed=const, mean="constant"),
        "ar_garch": fit(infl, mean="constant"),
        "rw_const": fit(infl, fixed={"phi": 1.0, **const}, mean="zero", init="diffuse"),
        "rw_garch": fit(infl, fixed={"phi": 1.0}, mean="zero", init="diffuse"),
    }
    for key, res in fits.items():
        n(f"infl.{key}.llf", res.llf, ".3f")
        n(f"infl.{key}.aic", res.aic, ".2f")
        for name in res.param_names:
            n(f"infl.{key}.{name}", float(res.params[name]), ".4f")
        n(f"infl.{key}.converged", "yes" if res.converged else "no", "")
        n(f"infl.{key}.warnings", ",".join(res.study_warnings) or "none", "")
    for kind in ("ar", "rw"):
        stat, p = lr(fits[f"{kind}_const"], fits[f"{kind}_garch"])
        n(f"infl.{kind}.lr", stat, ".2f")
        n(f"infl.{kind}.lr_pvalue", p, ".2e")

    res = fits["rw_garch"]
    h = res.variance_factor
    eras = {"1973-1982": ("1973Q1", "1982Q4"), "1986-2006": ("1986Q1", "2006Q4"),
            "2007-2009": ("2007Q1", str(infl.index[-1]))}
    for label, (a, b) in eras.items():
        n(f"infl.h_mean.{label}", float(h[a:b].mean()), ".3f")
    n("infl.h_peak", float(h.max()), ".3f")
    n("infl.h_peak_quarter", str(h.idxmax()), "")
    n("infl.h_min", float(h.min()), ".3f")
    n("infl.h_min_quarter", str(h.idxmin()), "")
    vol = res.conditional_volatility
    n("infl.vol_mean.1973-1982", float(vol["1973Q1":"1982Q4"].mean()), ".3f")
    n("infl.vol_mean.1986-2006", float(vol["1986Q1":"2006Q4"].mean()), ".3f")
    n("infl.const_sigma_eps", float(fits["rw_const"].params["sigma_eps"]), ".3f")

    trend, var = res.smoothed_state, res.smoothed_state_cov
    n("infl.trend_peak", float(trend.max()), ".2f")
    n("infl.trend_peak_quarter", str(trend.idxmax()), "")
    n("infl.trend_last", float(trend.iloc[-1]), ".2f")
    n("infl.trend_last_band", 1.96 * math.sqrt(float(var.iloc[-1])), ".2f")
    for label, (a, b) in list(eras.items())[:2]:
        n(f"infl.band_mean.{label}", float((1.96 * np.sqrt(var[a:b])).mean()), ".3f")
    const_var = fits["rw_const"].smoothed_state_cov
    n("infl.const_band_mean", float((1.96 * np.sqrt(const_var.iloc[1:-1])).mean()), ".3f")

    fc = res.get_forecast(STEPS, simulations=20000, seed=SEED)
    frame = fc.summary_frame()
    for j, (quarter, row) in enumerate(frame.iterrows(), 1):
        n(f"infl.forecast.{j}.quarter", str(quarter), "")
        n(f"infl.forecast.{j}.mean", row["mean"], ".3f")
        n(f"infl.forecast.{j}.lower", row["mean_ci_lower"], ".2f")
        n(f"infl.forecast.{j}.upper", row["mean_ci_upper"], ".2f")
        n(f"infl.forecast.{j}.h", row["variance_factor"], ".3f")
    cfc = fits["rw_const"].get_forecast(STEPS).summary_frame()
    n("infl.const_forecast.1.width", float(cfc["mean_ci_upper"].iloc[0] -
                                           cfc["mean_ci_lower"].iloc[0]), ".2f")
    n("infl.const_forecast.8.width", float(cfc["mean_ci_upper"].iloc[-1] -
                                           cfc["mean_ci_lower"].iloc[-1]), ".2f")
    n("infl.forecast.1.width", float(frame["mean_ci_upper"].iloc[0] -
                                     frame["mean_ci_lower"].iloc[0]), ".2f")
    n("infl.forecast.8.width", float(frame["mean_ci_upper"].iloc[-1] -
                                     frame["mean_ci_lower"].iloc[-1]), ".2f")
    for key in ("rw_const", "rw_garch"):
        d = fits[key].diagnostics(lags=10)
        n(f"infl.{key}.ljung_box_p", d["ljung_box"]["pvalue"], ".3f")
        n(f"infl.{key}.ljung_box_squared_p", d["ljung_box_squared"]["pvalue"], ".3f")
        n(f"infl.{key}.jarque_bera", d["jarque_bera"]["statistic"], ".2f")
        n(f"infl.{key}.kurtosis", d["jarque_bera"]["kurtosis"], ".2f")
    return fits, fc


def nile(n, flow):
    """The classic local level (alpha = beta = 0) against statsmodels, and
    what the GARCH factor adds."""
    import statsmodels.api as sm
    n("nile.periods", len(flow), "d")
    level = fit(flow, fixed={"phi": 1.0, "alpha": 0.0, "beta": 0.0}, mean="zero",
                init="diffuse")
    garch = fit(flow, fixed={"phi": 1.0}, mean="zero", init="diffuse")
    n("nile.level.sigma_eps2", float(level.params["sigma_eps"]) ** 2, ".1f")
    n("nile.level.sigma_eta2", float(level.params["sigma_eta"]) ** 2, ".1f")
    n("nile.level.llf", level.llf, ".3f")
    uc = sm.tsa.UnobservedComponents(flow.to_numpy(), "llevel", use_exact_diffuse=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = uc.fit(disp=False)
    n("nile.statsmodels.sigma_eps2", float(ref.params[0]), ".1f")
    n("nile.statsmodels.sigma_eta2", float(ref.params[1]), ".1f")
    ours = [float(level.params["sigma_eps"]) ** 2, float(level.params["sigma_eta"]) ** 2]
    ref_at_ours = uc.smooth(ours)
    # statsmodels' own likelihood at its estimate and at ours: which is the higher maximum.
    n("nile.statsmodels.llf_at_its_estimate", float(ref.llf), ".4f")
    n("nile.statsmodels.llf_at_ours", float(uc.loglike(np.array(ours))), ".4f")
    n("nile.statsmodels.llf_gain_at_ours", float(uc.loglike(np.array(ours))) - float(ref.llf),
      ".1e")
    n("nile.statsmodels.max_state_difference",
      float(np.max(np.abs(level.smoothed_state.to_numpy() - ref_at_ours.smoothed_state[0]))),
      ".1e")
    n("nile.statsmodels.max_state_var_difference",
      float(np.max(np.abs(level.smoothed_state_cov.to_numpy() -
                          ref_at_ours.smoothed_state_cov[0, 0]))), ".1e")
    s, v = level.smoothed_state, level.smoothed_state_cov
    n("nile.level.1871", float(s.iloc[0]), ".1f")
    n("nile.level.1897", float(s["1897"]), ".1f")
    n("nile.level.1900", float(s["1900"]), ".1f")
    n("nile.level.1970", float(s.iloc[-1]), ".1f")
    n("nile.level.band_1871", 1.96 * math.sqrt(float(v.iloc[0])), ".1f")
    n("nile.level.band_1920", 1.96 * math.sqrt(float(v["1920"])), ".1f")
    for name in ("sigma_eps", "sigma_eta", "beta", "alpha"):
        n(f"nile.garch.{name}", float(garch.params[name]), ".4f")
    n("nile.garch.llf", garch.llf, ".3f")
    stat, p = lr(level, garch)
    n("nile.lr", stat, ".3f")
    n("nile.lr_pvalue", p, ".3f")
    h = garch.variance_factor
    n("nile.garch.h_min", float(h.min()), ".3f")
    n("nile.garch.h_max", float(h.max()), ".3f")
    n("nile.garch.max_level_shift",
      float(np.max(np.abs(garch.smoothed_state.to_numpy() - s.to_numpy()))), ".1f")
    return level, garch


MONTHS = ("jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec")


def elnino(n):
    """Monthly sea surface temperature with a dummy for each month but
    January in the mean: the seasonal effects, and what the noise and its
    variance factor show once the seasonal mean is out."""
    import statsmodels.api as sm
    table = sm.datasets.elnino.load_pandas().data
    months = pd.period_range(f"{int(table['YEAR'].iloc[0])}-01", periods=12 * len(table),
                             freq="M")
    y = pd.Series(table.iloc[:, 1:].to_numpy(dtype=float).ravel(), index=months, name="sst")
    dummies = pd.DataFrame({m: (months.month == i + 1).astype(float)
                            for i, m in enumerate(MONTHS) if i > 0}, index=months)
    n("nino.first", str(months[0]), "s")
    n("nino.last", str(months[-1]), "s")
    n("nino.periods", len(y), "d")
    seasonal = fit(y, fixed={"alpha": 0.0, "beta": 0.0}, exog=dummies)
    seasonal_garch = fit(y, exog=dummies)
    plain = fit(y, fixed={"alpha": 0.0, "beta": 0.0})
    for key, res in (("seasonal", seasonal), ("plain", plain)):
        n(f"nino.{key}.llf", res.llf, ".3f")
        for name in ("phi", "sigma_eta", "mu"):
            n(f"nino.{key}.{name}", float(res.params[name]), ".4f")
            n(f"nino.{key}.{name}.bse", float(res.bse[name]), ".4f")
        n(f"nino.{key}.warnings", ", ".join(res.study_warnings) or "none", "s")
        z = res.standardized_innovations
        by_month = (z * z).groupby(z.index.month).mean()
        for i, m in enumerate(MONTHS):
            n(f"nino.{key}.innovation_square.{m}", float(by_month.iloc[i]), ".2f")
    for m in MONTHS[1:]:
        n(f"nino.effect.{m}", float(seasonal.params[m]), ".3f")
        n(f"nino.effect.{m}.bse", float(seasonal.bse[m]), ".3f")
    stat, p = lr(plain, seasonal, df=11)
    n("nino.seasonal.lr", stat, ".1f")
    n("nino.seasonal_garch.llf", seasonal_garch.llf, ".3f")
    n("nino.garch.lr", max(0.0, 2.0 * (seasonal_garch.llf - seasonal.llf)), ".3f")
    return seasonal


def figures(out, fits, fc, level, garch):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    paths = {}
    res = fits["rw_garch"]
    paths["inflation"] = os.path.join(out, "study_inflation.png")
    fig = res.plot_components(fname=paths["inflation"])
    plt.close(fig)
    paths["forecast"] = os.path.join(out, "study_inflation_forecast.png")
    fig = res.plot_forecast(STEPS, history=48, simulations=20000, seed=SEED,
                            fname=paths["forecast"])
    plt.close(fig)
    paths["nile"] = os.path.join(out, "study_nile.png")
    fig = level.plot_components(fname=paths["nile"])
    plt.close(fig)
    return paths


def document(n, out):
    """docs/study.md, its numbers taken from the ones printed."""
    v = dict(n.items)
    f = lambda key: v[key]  # noqa: E731
    fc_rows = "\n".join(
        f"| {f(f'infl.forecast.{j}.quarter')} | {f(f'infl.forecast.{j}.mean')} | "
        f"{f(f'infl.forecast.{j}.lower')} | {f(f'infl.forecast.{j}.upper')} | "
        f"{f(f'infl.forecast.{j}.h')} |" for j in range(1, STEPS + 1))
    fit_rows = "\n".join(
        f"| {label} | {f(f'infl.{k}.llf')} | {f(f'infl.{k}.aic')} | {f(f'infl.{k}.phi')} | "
        f"{f(f'infl.{k}.sigma_eta')} | {f(f'infl.{k}.sigma_eps')} | {f(f'infl.{k}.beta')} | "
        f"{f(f'infl.{k}.alpha')} | {v.get(f'infl.{k}.mu', '-')} |"
        for k, label in (("ar_const", "AR(1) state + mean, constant variance"),
                         ("ar_garch", "AR(1) state + mean, GARCH-scaled"),
                         ("rw_const", "random-walk trend, diffuse, constant variance"),
                         ("rw_garch", "random-walk trend, diffuse, GARCH-scaled")))
    effect_rows = "\n".join(
        f"| {m} | {f(f'nino.effect.{m}')} | {f(f'nino.effect.{m}.bse')} | "
        f"{f(f'nino.seasonal.innovation_square.{m}')} | {f(f'nino.plain.innovation_square.{m}')} |"
        for m in MONTHS[1:])
    text = f"""# A worked study: US inflation, the Nile and El Nino

Generated by `python/study/study.py` (one command, seeded:
`.venv/bin/python python/study/study.py`); every number below is one the script prints
(`--numbers-only`), and `python/tests/test_study.py` checks them against
`python/study/study_numbers.txt`. The data are statsmodels' own data sets.

## Quarterly US CPI inflation, {f('infl.first')} to {f('infl.last')} ({f('infl.periods')} quarters)

Four models of `macrodata`'s `infl` (annualised quarterly CPI inflation, per cent):
an AR(1) state with a constant mean and a random-walk trend with the exact diffuse
start, each with a constant noise variance (alpha = beta = 0) and with the
GARCH-scaled one.

| model | llf | AIC | phi | sigma_eta | sigma_eps | beta | alpha | mu |
|---|---:|---:|---:|---:|---:|---:|---:|---:|
{fit_rows}

**The GARCH factor is needed.** The likelihood-ratio statistic for alpha = beta = 0 is
{f('infl.rw.lr')} for the random-walk trend and {f('infl.ar.lr')} for the AR(1) state
(p = {f('infl.rw.lr_pvalue')} and {f('infl.ar.lr_pvalue')} against chi-squared with 2
degrees of freedom; beta is not identified under the null and alpha = 0 lies on the
edge of the space, so the chi-squared(2) reference is only a guide — at statistics this
large the conclusion does not depend on it). The two trends fit about equally well
(llf {f('infl.rw_garch.llf')} against {f('infl.ar_garch.llf')}, with phi
{f('infl.ar_garch.phi')} in the AR case); the rest of the study uses the random-walk
trend, the usual reading of trend inflation.

![Inflation: data, smoothed trend with its 95 % band, and the conditional volatility](study_inflation.png)

**The trend.** The smoothed trend peaks at {f('infl.trend_peak')} % in
{f('infl.trend_peak_quarter')} and ends at {f('infl.trend_last')} % in {f('infl.last')}
(95 % band +/- {f('infl.trend_last_band')}). Its band is narrow where the noise is calm:
on average +/- {f('infl.band_mean.1986-2006')} over 1986-2006 against
+/- {f('infl.band_mean.1973-1982')} over 1973-1982, while the constant-variance model
gives one width throughout (+/- {f('infl.const_band_mean')} on average).

**The variance factor** (bottom panel, as the noise's standard deviation
sigma_eps sqrt(h_t)): h averages {f('infl.h_mean.1973-1982')} over 1973-1982, the years
of the oil shocks and the Volcker disinflation, and {f('infl.h_mean.1986-2006')} over
1986-2006, the calm after the mid-1980s; the noise's standard deviation averages
{f('infl.vol_mean.1973-1982')} and {f('infl.vol_mean.1986-2006')} points in the two
eras, against a single {f('infl.const_sigma_eps')} in the constant-variance model.
The factor peaks at {f('infl.h_peak')} in {f('infl.h_peak_quarter')} and averages
{f('infl.h_mean.2007-2009')} over 2007-2009, when the oil-price swing and the financial
crisis return the noise; its lowest value is {f('infl.h_min')} in
{f('infl.h_min_quarter')}.

**Eight quarters ahead.** Forecasts from the state after the sample (mean exact;
intervals from 20 000 simulated paths of the innovations form, step 1 exact):

| quarter | mean | 95 % lower | 95 % upper | E h |
|---|---:|---:|---:|---:|
{fc_rows}

![Inflation: the last twelve years and eight quarters of forecasts](study_inflation_forecast.png)

The sample ends in the turbulence of 2008-2009, so the GARCH model's first interval is
wide ({f('infl.forecast.1.width')} points against the constant-variance model's
{f('infl.const_forecast.1.width')}); at eight quarters the two widths are
{f('infl.forecast.8.width')} and {f('infl.const_forecast.8.width')}. The expected factor
ahead goes from {f('infl.forecast.1.h')} to {f('infl.forecast.8.h')}, not towards 1:
in this model the factor is driven by the whole innovation v_t, whose expected square
is sigma_eps^2 h_t x_t + P_t, so its long-run level carries the state's uncertainty
P_t / sigma_eps^2 as well.

**Diagnostics** of the standardized innovations (10 lags). On the squares, Ljung-Box
p = {f('infl.rw_garch.ljung_box_squared_p')} against {f('infl.rw_const.ljung_box_squared_p')}
for the constant variance: the GARCH factor takes up the clustering of the squares. On
the innovations themselves p = {f('infl.rw_garch.ljung_box_p')} (constant variance:
{f('infl.rw_const.ljung_box_p')}): once the calm periods weigh more, some serial
correlation at short lags shows at the 5 % level, which a richer trend (or a mean
equation) would have to take up; Jarque-Bera {f('infl.rw_garch.jarque_bera')} with kurtosis
{f('infl.rw_garch.kurtosis')} (constant variance: {f('infl.rw_const.jarque_bera')},
{f('infl.rw_const.kurtosis')}): fat tails remain, fewer than without the factor.

## The Nile, 1871 to 1970 ({f('nile.periods')} years)

With alpha = beta = 0 the model is the classic local level. Its maximum with the exact
diffuse start: sigma_eps^2 = {f('nile.level.sigma_eps2')} and sigma_eta^2 =
{f('nile.level.sigma_eta2')}, the classic 15099 and 1469.1, llf {f('nile.level.llf')}.
statsmodels' `UnobservedComponents` with its exact diffuse start stops at
{f('nile.statsmodels.sigma_eps2')} and {f('nile.statsmodels.sigma_eta2')}; its own
log-likelihood is {f('nile.statsmodels.llf_gain_at_ours')} higher at ours (both
{f('nile.statsmodels.llf_at_ours')} to four decimals: the likelihood is flat there, and
statsmodels' value differs from ours by its constant -1/2 log 2 pi for the diffuse
period). At these variances the smoothed level and its variance equal
statsmodels' to {f('nile.statsmodels.max_state_difference')} and
{f('nile.statsmodels.max_state_var_difference')}.

![The Nile: flow, smoothed level with its 95 % band](study_nile.png)

The smoothed level falls from {f('nile.level.1897')} in 1897 to {f('nile.level.1900')} in
1900 (the Aswan dam, 1898 to 1902), from {f('nile.level.1871')} in 1871 to
{f('nile.level.1970')} in 1970; its band is +/- {f('nile.level.band_1871')} at the start
and +/- {f('nile.level.band_1920')} in mid-sample.

**What the GARCH factor adds: nothing that the data support.** With alpha and beta free
the fit moves to beta = {f('nile.garch.beta')}, alpha = {f('nile.garch.alpha')}, llf
{f('nile.garch.llf')}: the likelihood-ratio statistic is {f('nile.lr')} (p =
{f('nile.lr_pvalue')}), h stays between {f('nile.garch.h_min')} and
{f('nile.garch.h_max')}, and the smoothed level moves by at most
{f('nile.garch.max_level_shift')}. The Nile's noise has a constant variance; the
factor is there to find clustering, not to invent it.

## El Nino: monthly sea surface temperature, {f('nino.first')} to {f('nino.last')} ({f('nino.periods')} months)

statsmodels' `elnino` data, the monthly mean temperature (degrees C) of the eastern
tropical Pacific, have a strong annual cycle. In the mean go a dummy for each month
but January (`exog`, eleven columns named after the months; with the constant a
twelfth would be collinear, and the model refuses it), an AR(1) state about it.

| month | effect against January | std. err. | mean squared std. innovation, seasonal mean | same, constant mean only |
|---|---:|---:|---:|---:|
{effect_rows}

January's mean is mu = {f('nino.seasonal.mu')} ({f('nino.seasonal.mu.bse')}); the cycle
peaks in March ({f('nino.effect.mar')}) and bottoms out in September
({f('nino.effect.sep')}), a range of about six degrees. Around it the anomaly is an
AR(1) with phi = {f('nino.seasonal.phi')} ({f('nino.seasonal.phi.bse')}) and sigma_eta =
{f('nino.seasonal.sigma_eta')}; the log-likelihood is {f('nino.seasonal.llf')} against
{f('nino.plain.llf')} with the constant mean alone (likelihood ratio
{f('nino.seasonal.lr')} on 11 degrees of freedom). Without the seasonal mean the state
has to carry the cycle: phi = {f('nino.plain.phi')}, sigma_eta = {f('nino.plain.sigma_eta')}.

**What the volatility shows once the seasonal mean is out.** In both fits the
measurement noise goes to the edge sigma_eps = 0 (warnings: {f('nino.seasonal.warnings')}):
at the monthly frequency the temperature is its smooth anomaly, with no noise of its own
for the GARCH factor to scale. With alpha and beta free the log-likelihood stays at
{f('nino.seasonal_garch.llf')} (likelihood ratio {f('nino.garch.lr')}): the factor finds
nothing. What remains is a seasonal spread of the innovations (the last two columns,
each month's mean squared standardized innovation): with the seasonal mean out it is
largest in April and May ({f('nino.seasonal.innovation_square.apr')},
{f('nino.seasonal.innovation_square.may')}) and smallest in December
({f('nino.seasonal.innovation_square.dec')}), the known spring season of the largest
surprises; with the constant mean alone the spread is the misfitted cycle's, largest in
January and February ({f('nino.plain.innovation_square.jan')},
{f('nino.plain.innovation_square.feb')}) where the cycle turns fastest. A spread that
follows the calendar is a deterministic one: it belongs to the state's variance by season
(or to x, where the noise carries the variance), not to a GARCH factor, which follows
the innovations' own clustering.
"""
    from zantrel.files import write_safely
    path = os.path.join(out, "study.md")
    write_safely(path, lambda fh: fh.write(text.encode()))
    return path


def main(argv=None):
    ap = argparse.ArgumentParser(description="The worked study: US inflation and the Nile.")
    ap.add_argument("--numbers-only", action="store_true",
                    help="print the numbers and write nothing")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs"),
                    help="folder for study.md and its figures (default: docs/)")
    args = ap.parse_args(argv)
    infl, flow = data()
    n = Numbers()
    fits, fc = inflation(n, infl)
    level, garch = nile(n, flow)
    elnino(n)
    sys.stdout.write(n.text())
    if not args.numbers_only:
        paths = figures(args.out, fits, fc, level, garch)
        paths["text"] = document(n, args.out)
        for p in paths.values():
            print(f"wrote {p}", file=sys.stderr)


if __name__ == "__main__":
    main()
