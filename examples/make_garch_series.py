#!/usr/bin/python3
"""Simulates a series from the model the filter assumes, seeded, so the
same file comes out every time:

    /usr/bin/python3 examples/make_garch_series.py > examples/garch_series.csv

    y_t     = a_t + e_t,         e_t ~ N(0, sigma_eps^2 * h_t * x_t)
    a_{t+1} = phi * a_t + eta_t, eta_t ~ N(0, sigma_eta^2)
    h_{t+1} = (1 - beta - alpha) + beta * h_t + alpha * v_t^2 / sigma_eps^2

h is driven by the filter's own innovations v_t, so the filter runs
alongside the simulation. x is 1, with a calm stretch (0.5) and a noisy
one (2) so that the multipliers show in the bands.

Model of the shipped file: phi 0.95, sigma_eta 0.3, sigma_eps 1,
beta 0.6, alpha 0.3, a0 0, p0 1; 300 periods; seed 20240611.
"""
import math
import random

T = 300
SEED = 20240611
PHI, SIGMA_ETA, SIGMA_EPS, BETA, ALPHA, A0, P0 = 0.95, 0.3, 1.0, 0.6, 0.3, 0.0, 1.0


def multiplier(t):
    if 100 <= t < 140:
        return 0.5
    if 200 <= t < 230:
        return 2.0
    return 1.0


def main():
    rng = random.Random(SEED)
    Q, S = SIGMA_ETA * SIGMA_ETA, SIGMA_EPS * SIGMA_EPS
    omega = (1.0 - BETA) - ALPHA
    state = rng.gauss(A0, math.sqrt(P0))   # the true state
    a, P, h = A0, P0, 1.0                  # the filter's prediction
    print("y,x")
    for t in range(T):
        x = multiplier(t)
        y = state + rng.gauss(0.0, math.sqrt(S * h * x))
        print(f"{y:.6f},{x:g}")
        y = float(f"{y:.6f}")              # the filter sees what the file holds
        v = y - a
        F = (S * h) * x + P
        K = (PHI * P) / F
        a, P, h = (PHI * a + K * v,
                   (PHI * PHI * P + Q) - (K * K) * F,
                   (BETA * h + omega) + ((ALPHA * v) * v) / S)
        state = PHI * state + rng.gauss(0.0, SIGMA_ETA)


if __name__ == "__main__":
    main()
