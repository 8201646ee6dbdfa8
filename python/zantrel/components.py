"""The components of a fit, one row a period: y, the smoothed state with its
standard error, the level of y it implies (mu + z_t'gamma + the smoothed
state, with its band) and the conditional volatility. The command line's
`components` writes this table and the components plot draws it."""
import numpy as np
from scipy import stats

COLUMNS = ("y", "smoothed_state", "smoothed_state_se", "level", "level_lower", "level_upper",
           "conditional_volatility")


def components(self, alpha=0.05):
    """A DataFrame over the sample (the data's index, else periods from 0)
    with the columns y, smoothed_state, smoothed_state_se, level (mu +
    z_t'gamma + a_{t|T}; mu + a_{t|T} without regressors), level_lower and
    level_upper (the level -+ the normal quantile at 1 - alpha/2 times the
    state's standard error: the regression effects are estimates held
    fixed) and conditional_volatility (sqrt(sigma_eps^2 h_t x_t))."""
    import pandas as pd

    if not 0.0 < alpha < 1.0:
        raise ValueError(f"alpha must lie in (0, 1), got {alpha!r}")
    f = self._fitted_numbers()
    state, var, _, _ = self._smoothed_numbers()
    state = np.asarray(state, dtype=float)
    se = np.sqrt(np.maximum(np.asarray(var, dtype=float), 0.0))
    level = f.level(state, f.effect)
    q = stats.norm.ppf(1.0 - alpha / 2.0)
    index = f.index if f.index is not None else pd.RangeIndex(f.T)
    columns = (f.y, state, se, level, level - q * se, level + q * se, np.sqrt(f.H))
    return pd.DataFrame(dict(zip(COLUMNS, columns)), index=index)
