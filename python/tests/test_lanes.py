"""Four evaluations in one pass of the lanes (zantrel._core.model_loglik_lanes)
against the model's recursion written out in numpy (numpy_model.py): the
value, and the gradient against central differences of that recursion; and
each evaluation's bits in every lane position and on every compiled path."""
import numpy as np
import pytest

from zantrel import _core

import numpy_model as nm

NAMES = ("phi", "sigma_eta", "sigma_eps", "beta", "alpha", "a0", "p0", "mu")


def _series(T, seed, gaps=(), k=0, multipliers=False):
    rng = np.random.default_rng(seed)
    y = (np.cumsum(rng.normal(size=T)) * 0.3
         + rng.normal(size=T) * (1 + 0.5 * np.sin(0.1 * np.arange(T))))
    y[list(gaps)] = np.nan
    x = 0.5 + rng.uniform(size=T) * 2 if multipliers else None
    z = None
    if k:
        z = np.column_stack([np.sin(0.3 * (j + 1) * np.arange(T)) + 0.1 * j for j in range(k)])
    return y, x, z


# name, T, gaps, k, multipliers, diffuse, params (the model's eight), gamma
CASES = [
    ("known start", 80, (), 0, False, False, (0.8, 0.4, 1.1, 0.6, 0.2, 0.3, 0.9, 0.1), ()),
    ("gaps and multipliers", 90, (0, 7, 8, 50), 0, True, False,
     (0.5, 0.6, 0.9, 0.3, 0.4, -0.2, 2.0, 0.5), ()),
    ("diffuse, first periods missing", 70, (0, 1, 30), 0, False, True,
     (0.9, 0.5, 1.2, 0.7, 0.1, 0.0, 0.0, -0.3), ()),
    ("negative phi, three effects", 75, (10, 11), 3, True, False,
     (-0.4, 0.7, 0.8, 0.2, 0.5, 0.0, 1.5, 0.2), (0.3, -0.2, 0.1)),
    ("diffuse with two effects", 65, (4,), 2, False, True,
     (0.7, 0.3, 1.0, 0.5, 0.3, 0.0, 0.0, 0.0), (0.5, -0.4)),
]


def _numpy_value(y, x, z, params, gamma, diffuse):
    p = dict(zip(NAMES, params))
    p["gamma"] = np.asarray(gamma, float)
    kw = {"init": "diffuse"} if diffuse else {"init": "known", "a0": p["a0"], "p0": p["p0"]}
    return nm.loglik(y, p, x=x, z=z, **kw)


def _lanes(cases_data, path="public"):
    ys, xs, ps, ds, zs, gs = zip(*cases_data)
    k = len(gs[0])
    return _core.model_loglik_lanes(list(ys), list(xs), np.array(ps, float), list(ds),
                                    list(zs), np.array(gs, float).reshape(len(ys), k), path=path)


def _data(case):
    name, T, gaps, k, mult, diffuse, params, gamma = case
    y, x, z = _series(T, T, gaps, k, mult)
    return y, x, params, diffuse, z, gamma


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_the_lanes_give_the_numpy_recursion_and_its_derivatives(case):
    y, x, params, diffuse, z, gamma = _data(case)
    values, grad = _lanes([(y, x, params, diffuse, z, gamma)])
    want = _numpy_value(y, x, z, params, gamma, diffuse)
    assert values[0] == pytest.approx(want, rel=1e-12)
    # Central differences of the numpy recursion, in each of the 8 + k.
    theta = np.array(list(params) + list(gamma), float)
    for j in range(theta.size):
        h = 1e-6 * max(1.0, abs(theta[j]))
        up, down = theta.copy(), theta.copy()
        up[j] += h
        down[j] -= h
        fd = (_numpy_value(y, x, z, up[:8], up[8:], diffuse)
              - _numpy_value(y, x, z, down[:8], down[8:], diffuse)) / (2 * h)
        assert grad[0, j] == pytest.approx(fd, rel=1e-5, abs=1e-6), j


@pytest.mark.parametrize("position", range(4))
@pytest.mark.parametrize("path", ["public", "portable", "avx2"])
def test_an_evaluation_has_its_bits_in_any_lane_and_on_any_path(position, path):
    # Each case of one k in the lane `position`, beside the others of the
    # same k (one series at other parameters where there are too few).
    for k in sorted({c[3] for c in CASES}):
        group = [_data(c) for c in CASES if c[3] == k]
        for me in group:
            T = len(me[0])
            others = [(me[0], me[1], tuple(np.array(me[2]) * [1, 1.3, 0.7, 1, 1, 1, 1, 1]),
                       not me[3], me[4], me[5])]
            others += [o for o in group if o is not me and len(o[0]) == T]
            while len(others) < 3:
                others.append(others[-1])
            lanes = others[:3]
            lanes.insert(position, me)
            values, grad = _lanes(lanes, path)
            alone_v, alone_g = _lanes([me], "portable")
            assert values[position].tobytes() == alone_v[0].tobytes()
            assert grad[position].tobytes() == alone_g[0].tobytes()
