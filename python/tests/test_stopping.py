"""When a fit stops: as close to the maximum, in the estimates' standard
errors, at T = 10^5 as at T = 10^3, and in about as many evaluations."""
import warnings

import numpy as np
import pytest

import zantrel
from zantrel import GarchStateSpace

SETTINGS = {
    "persistent level": dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1),
    "quick level, strong GARCH": dict(phi=0.5, sigma_eta=1.0, sigma_eps=0.5, beta=0.6,
                                      alpha=0.3),
}
SEEDS = range(4)


def fit_from_truth(true, T, seed):
    y = zantrel.simulate(T, **true, seed=seed)
    model = GarchStateSpace(y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = model.fit(start_params=dict(true, mu=0.0), search=False)
    return model, res


def remaining_gain(model, params):
    """The log-likelihood a Newton step from params would still gain,
    g' (-H)^-1 g / 2, with H from central differences of the score (numpy
    here, not the core's Hessian): the squared distance to the maximum in
    standard errors, halved."""
    x = np.asarray(params, float)
    g = model.score(x)
    H = np.empty((x.size, x.size))
    for j in range(x.size):
        h = 1e-5 * max(abs(x[j]), 1e-2)
        up, down = x.copy(), x.copy()
        up[j] += h
        down[j] -= h
        H[:, j] = (model.score(up) - model.score(down)) / (2 * h)
    H = 0.5 * (H + H.T)
    return 0.5 * g @ np.linalg.solve(-H, g)


@pytest.mark.parametrize("setting", SETTINGS)
def test_long_series_stop_as_near_the_maximum_in_as_many_evaluations(setting):
    true = SETTINGS[setting]
    evaluations = {}
    for T in (1_000, 100_000):
        counts = []
        for seed in SEEDS:
            model, res = fit_from_truth(true, T, seed)
            assert res.converged, (T, seed)
            # inside the space (on the edge sigma_eps -> 0 the gain in the natural
            # parameters means nothing)
            if res.params["sigma_eps"] > 1e-2 * res.params["sigma_eta"]:
                assert remaining_gain(model, res.params.to_numpy()) < 1e-8, (T, seed)
            counts.append(res.mle_retvals["fcalls"])
        evaluations[T] = counts
    assert np.mean(evaluations[100_000]) <= 1.3 * np.mean(evaluations[1_000]), evaluations
    assert max(evaluations[100_000]) <= 1.3 * max(evaluations[1_000]), evaluations
