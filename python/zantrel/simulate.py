"""Drawing series from the model through its innovations form."""
import math

import numpy as np


def simulate(T, phi, sigma_eta, sigma_eps, beta, alpha, x=None, a0=0.0, p0=None, seed=None):
    """Draws y_0 .. y_{T-1} from the model.

    Each period draws y_t = a_t + sqrt(F_t) z_t with z_t standard normal,
    a_t and F_t being the filter's prediction and innovation variance, then
    applies the filter's own update to v_t = y_t - a_t. The filter's
    log-likelihood of the result is therefore the series' exact likelihood.

    x: variance multipliers (default 1). p0 defaults to the stationary
    variance sigma_eta^2 / (1 - phi^2). seed: an int, None, or a
    numpy Generator.
    """
    if isinstance(T, bool) or not isinstance(T, (int, np.integer)) or T < 0:
        raise ValueError(f"T must be a non-negative integer, got {T!r}")
    T = int(T)
    values = dict(phi=phi, sigma_eta=sigma_eta, sigma_eps=sigma_eps, beta=beta, alpha=alpha, a0=a0)
    for name, value in values.items():
        if not math.isfinite(value):
            raise ValueError(f"{name} must be finite, got {value!r}")
    if not sigma_eps > 0:
        raise ValueError(f"sigma_eps must be > 0 (a standard deviation), got {sigma_eps!r}")
    if not sigma_eta >= 0:
        raise ValueError(f"sigma_eta must be >= 0 (a standard deviation), got {sigma_eta!r}")
    for name in ("beta", "alpha"):
        if not values[name] >= 0:
            raise ValueError(f"{name} must be >= 0, got {values[name]!r}")
    phi, beta, alpha, a0 = float(phi), float(beta), float(alpha), float(a0)
    Q = float(sigma_eta) * float(sigma_eta)
    S = float(sigma_eps) * float(sigma_eps)
    if S == 0.0:
        raise ValueError(f"sigma_eps = {sigma_eps!r} squares to 0 in double precision")
    if p0 is None:
        if not abs(phi) < 1.0:
            raise ValueError(f"p0 is needed when |phi| >= 1 (phi = {phi!r})")
        p0 = Q / (1.0 - phi * phi)
    elif not (math.isfinite(p0) and p0 >= 0.0):
        raise ValueError(f"p0 must be a finite variance >= 0, got {p0!r}")
    if x is None:
        x = np.ones(T)
    else:
        x = np.asarray(x, dtype=float)
        if x.shape != (T,):
            raise ValueError(f"x must hold T = {T} values, got shape {x.shape}")
        if not np.all(np.isfinite(x)) or np.any(x < 0):
            raise ValueError("x must hold finite values >= 0")

    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    z = rng.standard_normal(T)
    y = np.empty(T)
    # Same expressions, in the same order, as the filter's loop.
    Phi2 = phi * phi
    omega = (1.0 - beta) - alpha
    a, P, h = a0, float(p0), 1.0
    for t in range(T):
        F = (S * h) * float(x[t]) + P
        if not F > 0.0:
            raise ValueError(f"the innovation variance is not positive at period {t} (F = {F!r})")
        yt = a + math.sqrt(F) * float(z[t])
        y[t] = yt
        v = yt - a
        K = (phi * P) / F
        a = phi * a + K * v
        P = (Phi2 * P + Q) - (K * K) * F
        h = (beta * h + omega) + ((alpha * v) * v) / S
    return y
