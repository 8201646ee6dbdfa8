"""The parameter space as Python sees it (zantrel.parameters, read from the
core's estimation/space.*): each bound and whether its end is reached, the
room beta and alpha share with one of them held, held values the fit takes
or refuses with the core's reason, estimates on the edge, and simulate
refusing exactly what the space refuses."""
import math
import re
import warnings

import numpy as np
import pytest

import zantrel
from zantrel import GarchStateSpace, edges, parameters
from zantrel.parameters import Space

INF = math.inf


@pytest.mark.parametrize("name, init, fixed, bound", [
    ("phi", "stationary", {}, (-1.0, 1.0, True, True)),
    ("phi", "known", {}, (-INF, INF, True, True)),
    ("phi", "diffuse", {}, (-INF, INF, True, True)),
    ("sigma_eta", "stationary", {}, (0.0, INF, True, True)),
    ("sigma_eps", "diffuse", {}, (0.0, INF, True, True)),
    ("beta", "stationary", {}, (0.0, 1.0, False, True)),
    ("alpha", "stationary", {"beta": 0.75}, (0.0, 0.25, False, True)),
    ("beta", "known", {"alpha": 0.5}, (0.0, 0.5, False, True)),
    ("mu", "stationary", {}, (-INF, INF, True, True)),
    ("exog0", "stationary", {}, (-INF, INF, True, True)),
])
def test_each_bound_and_its_ends(name, init, fixed, bound):
    assert Space(init, fixed).bound(name) == bound


@pytest.mark.parametrize("fixed, budget", [
    ({}, 1.0), ({"beta": 0.6}, 1.0 - 0.6), ({"alpha": 0.3}, 1.0 - 0.3),
    ({"beta": 0.6, "alpha": 0.3}, (1.0 - 0.6) - 0.3)])
def test_the_room_the_held_weights_leave(fixed, budget):
    assert parameters.budget("stationary", fixed) == budget


Y = zantrel.simulate(300, 0.7, 0.5, 1.0, 0.5, 0.2, seed=7)


@pytest.mark.parametrize("model, fixed, start, refused", [
    ({}, {"sigma_eta": 0.0}, None,
     "fixed: sigma_eta held at 0 under the stationary start keeps the state at 0, where phi "
     "has no information"),
    ({}, {"sigma_eta": 0.0, "phi": 0.7}, None, None),
    (dict(init="known", a0=1.0, p0=0.5), {"sigma_eta": 0.0}, None, None),
    (dict(init="diffuse"), {"sigma_eta": 0.0}, None, None),
    (dict(init="known", a0=1.0, p0=0.5), {"sigma_eta": -0.1}, None,
     "fixed: sigma_eta must be >= 0, got -0.1"),
    ({}, {}, {"sigma_eta": 0.0}, "start_params: sigma_eta must be > 0, got 0.0"),
    ({}, {"sigma_eps": 0.0}, None, "fixed: sigma_eps must be > 0, got 0.0"),
    ({}, {"phi": 1.0}, None, "fixed: phi must satisfy |phi| < 1 for the stationary start"),
    (dict(init="known", a0=0.0, p0=1.0), {"phi": 1.0}, None, None),
    ({}, {"beta": 0.7}, {"alpha": 0.3},
     "start_params: alpha + beta must be < 1, got 1.0 (start alpha = 0.3, fixed beta = 0.7)"),
    ({}, {"alpha": 0.3}, {"beta": 0.69}, None),
    ({}, {"alpha": 0.5, "beta": 0.5}, None,
     "fixed: beta = 0.5 + alpha = 0.5 is outside the parameter space"),
    ({}, {"beta": 0.0}, None, None),
], ids=["sigma_eta_0_phi_free_stationary", "sigma_eta_0_phi_held", "sigma_eta_0_known",
        "sigma_eta_0_diffuse", "sigma_eta_below_0", "sigma_eta_start_0", "sigma_eps_0",
        "phi_1_stationary", "phi_1_known", "start_beyond_the_room", "start_inside_the_room",
        "no_room_left", "beta_held_at_0"])
def test_the_fit_takes_or_refuses_held_values(model, fixed, start, refused):
    m = GarchStateSpace(Y, **model)
    if refused:
        with pytest.raises(ValueError, match="^" + re.escape(refused)):
            m.fit(fixed=fixed, start_params=start)
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = m.fit(fixed=fixed, start_params=start)
    assert res.mle_retvals["converged"]
    for name, value in fixed.items():
        assert res.params[name] == value
        assert math.isnan(res.bse[name])
    assert all(math.isfinite(res.bse[n]) for n in res.free)


def test_given_values_may_hold_sigma_eta_at_0():
    """filter() at given values holds every parameter: sigma_eta = 0 is in
    the space there, and the state stays at 0 under the stationary start."""
    res = GarchStateSpace(Y).filter(dict(phi=0.7, sigma_eta=0.0, sigma_eps=1.0, beta=0.5,
                                         alpha=0.2, mu=0.0), cov_type="none")
    assert np.all(res.predicted_state == 0.0) and math.isfinite(res.llf)
    with pytest.raises(ValueError, match=r"params: alpha \+ beta must be < 1, got 1.0"):
        GarchStateSpace(Y).filter(dict(phi=0.7, sigma_eta=0.5, sigma_eps=1.0, beta=0.8,
                                       alpha=0.2, mu=0.0))


@pytest.mark.parametrize("values, init", [
    (dict(sigma_eta=-0.5), "known"),
    (dict(sigma_eps=0.0), "known"),
    (dict(beta=0.7, alpha=0.3), "known"),
    (dict(beta=1.5, alpha=0.0), "known"),
    (dict(alpha=-0.1), "known"),
    (dict(phi=1.0), "stationary"),
    (dict(phi=math.inf), "known"),
])
def test_simulate_refuses_what_the_space_refuses(values, init):
    given = dict(phi=0.5, sigma_eta=0.3, sigma_eps=1.0, beta=0.5, alpha=0.1) | values
    why = parameters.point_error([given[n] for n in parameters.PARAM_NAMES] + [0.0], init)
    assert why
    with pytest.raises(ValueError) as refused:
        zantrel.simulate(20, **given, seed=1)
    assert why in str(refused.value)


def test_simulate_takes_sigma_eta_0_with_the_state_at_its_start():
    """sigma_eta = 0 with phi given: the state decays from a0 without shocks,
    so with p0 = 0 and no noise in the factor's start the draws are a0 phi^t
    plus the noise alone (the core's path with sigma_eta = 0)."""
    y = zantrel.simulate(50, 0.5, 0.0, 1.0, 0.0, 0.0, a0=4.0, p0=0.0, seed=3)
    z = np.random.default_rng(3).standard_normal(50)
    # F_t = sigma_eps^2 and a_t is the filtered mean: y_t = a_t + z_t, a_{t+1} = phi a_t
    # (K = 0 with P = 0), so the state never learns from the draws.
    np.testing.assert_allclose(y, 4.0 * 0.5 ** np.arange(50) + z, rtol=0, atol=1e-12)


@pytest.mark.parametrize("params, free, init, fixed, scale, expected", [
    # A standard deviation's 0 is judged against the series' spread.
    ([0.5, 1e-5, 1.0, 0.3, 0.2, 0.0], {"sigma_eta"}, "stationary", {}, 1.0,
     {"sigma_eta": "at the bound sigma_eta = 0"}),
    ([0.5, 1e-5, 1.0, 0.3, 0.2, 0.0], {"sigma_eta"}, "stationary", {}, 0.01, {}),
    # beta's 0 against the room alpha leaves.
    ([0.5, 0.5, 1.0, 5e-5, 0.9, 0.0], {"beta"}, "stationary", {"alpha": 0.9}, 1.0, {}),
    ([0.5, 0.5, 1.0, 5e-5, 0.0, 0.0], {"beta"}, "stationary", {"alpha": 0.0}, 1.0,
     {"beta": "at the bound beta = 0"}),
    ([0.5, 0.5, 1.0, 0.7, 0.29999, 0.0], {"beta", "alpha"}, "stationary", {}, 1.0,
     {"beta": "at the bound alpha + beta = 1", "alpha": "at the bound alpha + beta = 1"}),
    ([0.99995, 0.5, 1.0, 0.3, 0.2, 0.0], {"phi"}, "stationary", {}, 1.0,
     {"phi": "at the bound |phi| = 1 of the stationary start"}),
    ([0.99995, 0.5, 1.0, 0.3, 0.2, 0.0], {"phi"}, "known", {}, 1.0, {}),
    # A held parameter is on no edge.
    ([0.5, 0.0, 1.0, 0.3, 0.2, 0.0], {"phi"}, "known", {"sigma_eta": 0.0}, 1.0, {}),
], ids=["sigma_eta_near_0", "sigma_eta_on_a_smaller_scale", "beta_in_a_small_room",
        "beta_in_the_whole_room", "sum_at_1", "phi_stationary", "phi_known", "held"])
def test_estimates_on_the_edge(params, free, init, fixed, scale, expected):
    assert edges.at_bounds(params, free, Space(init, fixed), scale) == expected


def test_wald_intervals_end_at_the_bounds():
    """A free beta with alpha held: its interval ends at the room alpha
    leaves, a standard deviation's at 0."""
    y = zantrel.simulate(200, 0.6, 0.05, 1.0, 0.6, 0.35, seed=12)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y).fit(fixed={"alpha": 0.35})
    ci = res.conf_int(alpha=1e-9)
    space = Space("stationary", {"alpha": 0.35})
    for name in res.free:
        if name in res._no_test:
            continue
        lo, hi = space.bound(name)[:2]
        assert lo <= ci.loc[name, 0] <= ci.loc[name, 1] <= hi, name
    assert ci.loc["beta", 1] == space.budget or "beta" in res._no_test
