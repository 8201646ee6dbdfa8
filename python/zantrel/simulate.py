"""Drawing series from the model through its innovations form."""
import math

import numpy as np

import zantrel._core as _core
from . import noise
from .parameters import ALL_NAMES, point_error, stationary_p0


def simulate(T, phi, sigma_eta, sigma_eps, beta, alpha, x=None, a0=0.0, p0=None, seed=None,
             dist="normal", nu=None):
    """Draws y_0 .. y_{T-1} from the model.

    Each period draws y_t = a_t + sqrt(F_t) z_t with z_t of mean 0 and
    variance 1 (standard normal, or with dist="t" Student's t with nu > 2
    degrees of freedom times sqrt((nu - 2) / nu), so that v_t has the
    scaled t law of variance F_t the t model's likelihood takes),
    a_t and F_t being the filter's prediction and innovation variance, then
    applies the filter's own update to v_t = sqrt(F_t) z_t: the core's
    forward simulation (the paths of _core.simulate_paths from a0, p0 and
    h = 1 with the draws z of the seed). The filter's log-likelihood of the
    result (under dist's density) is therefore the series' exact likelihood.
    Where P_t = 0 (sigma_eta = 0 and p0 = 0) v_t is the observation noise
    itself, of variance sigma_eps^2 h_t x_t; otherwise the noise and the
    state's error share v_t and only their sum has dist's law.

    x: variance multipliers (default 1). p0 defaults to the stationary
    variance sigma_eta^2 / (1 - phi^2) (the stationary start; with p0
    given, the known start a0, p0). The parameters must lie in the model's
    space (zantrel.parameters) as given values: sigma_eta may be 0, phi
    being given. seed: an int, None, or a numpy Generator.
    """
    if isinstance(T, bool) or not isinstance(T, (int, np.integer)) or T < 0:
        raise ValueError(f"T must be a non-negative integer, got {T!r}")
    T = int(T)
    phi, sigma_eta, sigma_eps = float(phi), float(sigma_eta), float(sigma_eps)
    beta, alpha, a0 = float(beta), float(alpha), float(a0)
    nu = noise.law(dist, nu)
    # The core's parameters by name: no mean, nu at +inf for normal draws.
    given = dict(phi=phi, sigma_eta=sigma_eta, sigma_eps=sigma_eps, beta=beta, alpha=alpha,
                 mu=0.0, nu=math.inf if nu is None else nu)
    six = [given[n] for n in ALL_NAMES]
    why = point_error(six, "known")
    if why:
        raise ValueError(why)
    if not math.isfinite(a0):
        raise ValueError(f"a0 must be finite, got {a0!r}")
    if sigma_eps * sigma_eps == 0.0:
        raise ValueError(f"sigma_eps = {sigma_eps!r} squares to 0 in double precision")
    if p0 is None:
        why = point_error(six, "stationary")
        if why:
            raise ValueError(f"p0 is needed: the stationary start has none here ({why})")
        p0 = stationary_p0(phi, sigma_eta)
    elif not (math.isfinite(p0) and p0 >= 0.0):
        raise ValueError(f"p0 must be a finite variance >= 0, got {p0!r}")
    if x is not None:
        x = np.ascontiguousarray(x, dtype=float)
        if x.shape != (T,):
            raise ValueError(f"x must hold T = {T} values, got shape {x.shape}")
        if not np.all(np.isfinite(x)) or np.any(x < 0):
            raise ValueError("x must hold finite values >= 0")

    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    params = (phi, sigma_eta, sigma_eps, beta, alpha)
    y = np.empty(T)
    bad, t, F = _draw(y, x, params, (a0, float(p0), 1.0), rng, nu)
    if bad:
        raise ValueError(f"the innovation variance is not positive at period {t} (F = {F!r})")
    return y


# A long series is drawn in pieces of _PIECE periods.
_PIECE = 1 << 15


def _draw(y, x, params, state, rng, nu=None):
    """Fills y with the core's path from state (a, P, h) and rng's draws of
    unit variance (noise.draws: normal, or scaled t's for nu), in order. For a long series this thread makes the normal draws
    piece after piece while the core runs the path on a thread of its own
    over each piece as soon as its draws are made (the draws are the faster;
    neither holds the GIL): the same path to the bit as one call. Returns
    (stopped, period, F): whether an innovation variance was not positive,
    where, and its value."""
    T = y.size
    if T <= 2 * _PIECE:
        z = noise.draws(rng, T, nu)
        _, bad, F = _core.simulate_path(z, x, *params, *state, out=y)
    else:
        z = np.empty(T)
        draw = _core.PathDraw(z, x, y, *params, *state)
        for i in range(0, T, _PIECE):
            noise.draws(rng, None, nu, out=z[i:i + _PIECE])
            draw.ready(min(i + _PIECE, T))
        bad, F = draw.finish()
    return bad >= 0, bad, F
