"""Draws of the state given the data: the simulation smoother.

Given the data and the parameters, the variance factor h_t is a known
function of the periods before t, so the model is linear and Gaussian with
the observation variance H_t = sigma_eps^2 h_t x_t, and the simulation
smoother of Durbin and Koopman (2002) draws from p(a | y) exactly. The
core (_core.simulation_smooth) makes every draw from the filter's own rows
and the standard normal draws made here.
"""
import numpy as np

import zantrel._core as _core
from .parameters import _MU, _PHI, _SEPS, _SETA

# Normal draws made at once: the draws go to the core in groups of at most
# this many normals, so the normals never take more memory than this.
_NORMALS_AT_ONCE = 1 << 22


class StateDraws:
    """Draws of the state given the data, one column per draw.

    state: the state a_t (without the mean), T x nsimulations.
    level: the mean of y given the state, mu + z_t'gamma + a_t (mu + a_t
    without regressors), T x nsimulations.
    A DataFrame over the data's index when the data had one, else a numpy
    array. Each column is a path from p(a | y, params): over many draws the
    columns' mean and variance in a period are res.smoothed_state's and
    res.smoothed_state_cov's."""

    def __init__(self, state, level, nsimulations):
        self.state = state
        self.level = level
        self.nsimulations = nsimulations

    def __repr__(self):
        return f"<StateDraws: {self.state.shape[0]} periods x {self.nsimulations} draws>"


def _count(n):
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
        raise ValueError(f"nsimulations must be a positive integer, got {n!r}")
    return int(n)


def draw_states(res, nsimulations, rng):
    """nsimulations x T draws of the state from the core, rng's normals made
    in groups of draws (the same normals, in the same order, as at once)."""
    rows = np.ascontiguousarray(res.rows)
    T = rows.shape[1]
    full = res._full_params
    per_draw = 2 * T + 1
    step = max(1, _NORMALS_AT_ONCE // per_draw)
    out = np.empty((nsimulations, T))
    for i in range(0, nsimulations, step):
        z = rng.standard_normal((min(step, nsimulations - i), per_draw))
        out[i:i + z.shape[0]] = _core.simulation_smooth(
            rows, res.model.x, full[_PHI], full[_SETA], full[_SEPS], kinds=res.kinds, z=z)[0]
    return out


def simulation_smoother(res, nsimulations, seed=None):
    """nsimulations draws of the state given the data at these parameters
    (the simulation smoother of Durbin and Koopman 2002): a StateDraws with
    .state and .level (mu + z'gamma + state), each T x nsimulations.

    Missing periods are drawn from the state's passage through them; under
    the diffuse start the diffuse period's state is the observation less
    its drawn noise (y - mu - z'gamma - e), and the missing periods before
    it are drawn back from it. seed: an int, None, or a numpy Generator."""
    n = _count(nsimulations)
    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    draws = draw_states(res, n, rng)
    state = draws.T
    mu = res._full_params[_MU]
    effect = res.model.exog_effect(res._full_params)
    # The grouping of the package's other levels: mu + a, (mu + z'gamma) + a.
    level = mu + state if effect is None else (mu + effect)[:, None] + state
    index = res.model.index
    if index is None:
        return StateDraws(np.ascontiguousarray(state), np.ascontiguousarray(level), n)
    import pandas as pd
    return StateDraws(pd.DataFrame(state, index=index), pd.DataFrame(level, index=index), n)
