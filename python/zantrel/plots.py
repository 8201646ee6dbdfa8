"""Figures of a fit: its components (data, smoothed state with its band,
conditional volatility) and its forecasts (history, mean, intervals).

Both return pyplot figures; given a path they also write a PNG through the
package's no-loss writer (files.write_safely)."""
import numpy as np

from .components import components
from .parameters import EDGE


def _axis(index, n, offset=0):
    """Plottable x values for an index (None: period numbers)."""
    if index is None:
        return np.arange(offset, offset + n)
    import pandas as pd
    if isinstance(index, pd.PeriodIndex):
        return index.to_timestamp()
    return index


def _xlabel(t):
    import pandas as pd
    return "date" if isinstance(t, pd.DatetimeIndex) else "period"


def _observed_limits(values, first, margin=0.05):
    """y limits spanning the finite values from position `first` on."""
    finite = [v[first:][np.isfinite(v[first:])] for v in values]
    finite = np.concatenate(finite) if finite else np.empty(0)
    if finite.size == 0:
        return None
    lo, hi = float(finite.min()), float(finite.max())
    pad = margin * (hi - lo) if hi > lo else max(abs(hi), 1.0) * margin
    return lo - pad, hi + pad


def _save(fig, fname, inputs):
    if fname is not None:
        from .files import write_safely
        write_safely(fname, lambda f: fig.savefig(f, format="png", dpi=110), inputs=inputs)


def _label(res, f):
    free = getattr(res, "free", None)
    garch = f.alpha != 0.0 or f.beta != 0.0 or (free is not None and
                                                 {"alpha", "beta"} & set(free))
    kind = "GARCH-scaled noise" if garch else "constant noise variance"
    return f"{f.name}: {'random-walk' if f.phi == 1.0 else 'AR(1)'} state, {kind}"


def _level_label(f):
    """The legend's name of the drawn level: what it adds up."""
    if f.effect is not None:
        return "mean + regression effects + smoothed state" if f.mu != 0.0 else \
            "regression effects + smoothed state"
    return "smoothed level" if f.mu == 0.0 else "mean + smoothed state"


def plot_components(self, fname=None, alpha=0.05, figsize=(10, 7), inputs=()):
    """Two panels over the sample: the data with its level (mu + z_t'gamma +
    the smoothed state: the components table's) and the (1 - alpha) band,
    and the conditional volatility sqrt(sigma_eps^2 h_t x_t).
    Returns the pyplot Figure; with fname also writes it as PNG (never over
    a file in `inputs`, never losing the file it replaces)."""
    import matplotlib.pyplot as plt

    f = self._fitted_numbers()
    table = components(self, alpha)
    level = table["level"].to_numpy()
    lower, upper = table["level_lower"].to_numpy(), table["level_upper"].to_numpy()
    t = _axis(f.index, f.T)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=figsize, sharex=True,
                                      height_ratios=(2, 1), layout="constrained")
    top.plot(t, f.y, color="0.35", lw=0.9, marker=".", ms=3, label="data")
    top.fill_between(t, lower, upper, color="C0", alpha=0.25,
                     label=f"{100 * (1 - alpha):g} % band")
    top.plot(t, level, color="C0", lw=1.8, label=_level_label(f))
    top.set_ylabel(f.name)
    top.set_title("Data and smoothed state")
    top.legend(loc="best", frameon=False)
    top.grid(alpha=0.3)
    # The scale is the observed span's: a back-cast before the first
    # observation (the diffuse start with leading gaps) is drawn but may
    # run off the panel.
    observed = np.flatnonzero(~np.isnan(f.y))
    limits = _observed_limits([f.y, lower, upper], int(observed[0])) \
        if observed.size else None
    if limits is not None:
        top.set_ylim(*limits)
    vol = np.sqrt(f.H)
    bottom.plot(t, vol, color="C3", lw=1.2)
    bottom.set_ylabel("noise s.d.")
    bottom.set_title(r"Conditional volatility $\sqrt{\sigma_\varepsilon^2 h_t x_t}$")
    spread = float(np.nanstd(f.y)) if observed.size > 1 else 0.0
    if f.sigma_eps < EDGE * spread:
        # At its bound the noise is ~0 and its GARCH factor tells nothing:
        # drawn on the data's scale with a note, not magnified to fill the panel.
        bottom.set_ylim(0.0, spread)
        bottom.text(0.5, 0.5, f"sigma_eps = {f.sigma_eps:.3g} is at its bound 0: no "
                    "observation noise, the volatility is not identified",
                    transform=bottom.transAxes, ha="center", va="center", color="C3")
    bottom.set_xlabel(_xlabel(t) if f.index is not None else "period")
    bottom.grid(alpha=0.3)
    fig.suptitle(_label(self, f))
    _save(fig, fname, inputs)
    return fig


def plot_forecast(self, steps=8, x=None, alpha=0.05, history=None, method=None,
                  simulations=10000, seed=None, fname=None, figsize=(10, 5), inputs=(),
                  exog=None):
    """The last `history` periods of the data (default all), the forecast mean
    for `steps` periods and its (1 - alpha) intervals (get_forecast's; exog:
    the regressors of those periods, needed when the model has regressors).
    Returns the pyplot Figure; with fname also writes it as PNG."""
    import matplotlib.pyplot as plt

    f = self._fitted_numbers()
    fc = self.get_forecast(steps, x=x, method=method, simulations=simulations, seed=seed,
                           exog=exog)
    ci = np.asarray(fc.conf_int(alpha))
    mean = np.asarray(fc.predicted_mean)
    n = f.T if history is None else max(1, min(int(history), f.T))
    # One axis for the history and the forecasts: dates when the periods
    # after the sample can be dated, else every period by position.
    t_all = _axis(f.span(f.T - n, f.T + steps - 1, warn=False), n + steps, f.T - n)
    t_hist, t_fc = t_all[:n], t_all[n:]
    fig, ax = plt.subplots(figsize=figsize, layout="constrained")
    ax.plot(t_hist, f.y[f.T - n:], color="0.35", lw=0.9, marker=".", ms=3, label="data")
    # The forecast joined to the last observation.
    ax.plot([t_hist[-1], t_fc[0]], [f.y[-1], mean[0]], color="C1", lw=1, ls=":")
    ax.fill_between(t_fc, ci[:, 0], ci[:, 1], color="C1", alpha=0.25,
                    label=f"{100 * (1 - alpha):g} % interval ({fc.method})")
    ax.plot(t_fc, mean, color="C1", lw=1.8, marker="o", ms=3, label="forecast mean")
    ax.axvline(t_hist[-1], color="0.6", lw=0.8, ls="--")
    ax.set_ylabel(f.name)
    ax.set_xlabel(_xlabel(t_all))
    ax.set_title(f"{_label(self, f)}: {steps}-step forecast")
    ax.legend(loc="best", frameon=False)
    ax.grid(alpha=0.3)
    _save(fig, fname, inputs)
    return fig
