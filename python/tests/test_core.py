"""The compiled filter and log-likelihood."""
import numpy as np
import pytest

import zantrel
from zantrel.model import GarchStateSpace

from conftest import EXAMPLE, EXAMPLE_MODEL


def random_case(tmp_path):
    rng = np.random.default_rng(20261222)
    T = 400
    y = rng.standard_normal(T) * 2.0
    x = rng.uniform(0.3, 3.0, T)
    path = tmp_path / "random.csv"
    with open(path, "w") as f:
        f.write("y,x\n")
        for a, b in zip(y, x):
            f.write(f"{a!r},{b!r}\n")
    model = dict(phi=0.83, sigma_eta=0.7, sigma_eps=1.3, beta=0.55, alpha=0.35, a0=0.4, p0=2.5)
    return path, y, x, model


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("case", ["example", "random"])
def test_filter_has_the_shipped_librarys_bits(case, runner, example, tmp_path):
    if case == "example":
        path, (y, x), model = EXAMPLE, example, EXAMPLE_MODEL
    else:
        path, y, x, model = random_case(tmp_path)
    rows = zantrel.filter(y, x, **model)
    expected = runner(path, model)
    assert rows.shape == expected.shape == (6, y.size)
    assert np.all(np.isfinite(rows))
    np.testing.assert_array_equal(bits(rows), bits(expected))


def test_filter_shapes_and_defaults(example):
    y, _ = example
    rows = zantrel.filter(y, None, **EXAMPLE_MODEL)
    assert rows.dtype == np.float64 and rows.shape == (6, y.size) and rows.flags.c_contiguous
    np.testing.assert_array_equal(rows, zantrel.filter(y, np.ones_like(y), **EXAMPLE_MODEL))
    assert zantrel.filter(np.empty(0), np.empty(0), **EXAMPLE_MODEL).shape == (6, 0)


@pytest.mark.parametrize("y, x, message", [
    (np.zeros(5), np.ones(4), "x has 4 values but y has 5"),
    (np.zeros((2, 3)), None, "y must be one-dimensional"),
    (np.zeros(3), np.ones((3, 1)), "x must be one-dimensional"),
])
def test_filter_rejects_bad_shapes(y, x, message):
    with pytest.raises(ValueError, match=message):
        zantrel.filter(y, x, **EXAMPLE_MODEL)
    with pytest.raises(ValueError, match=message):
        zantrel.loglik(y, x, **EXAMPLE_MODEL)


def test_loglik_is_that_of_the_filter_rows(example):
    y, x = example
    rows = zantrel.filter(y, x, **EXAMPLE_MODEL)
    from_rows = -0.5 * np.sum(np.log(2 * np.pi) - np.log(rows[2]) + rows[0] ** 2 * rows[2])
    value = zantrel.loglik(y, x, **EXAMPLE_MODEL)
    value2, grad = zantrel.loglik(y, x, **EXAMPLE_MODEL, gradient=True)
    assert value == pytest.approx(from_rows, rel=1e-13)
    assert value2 == value
    assert grad.shape == (7,)


@pytest.mark.parametrize("init", ["stationary", "known"])
def test_model_score_is_the_derivative_of_its_loglike(init, example):
    """The five-parameter score, including the chain rule through the
    stationary start, against central differences."""
    y, x = example
    kw = {} if init == "stationary" else dict(a0=0.2, p0=1.5)
    m = GarchStateSpace(y, x, mean="zero", init=init, **kw)
    p = np.array([0.9, 0.4, 0.9, 0.5, 0.25])
    numeric = []
    for k in range(5):
        h = 1e-6
        up, down = p.copy(), p.copy()
        up[k] += h
        down[k] -= h
        numeric.append((m.loglike(up) - m.loglike(down)) / (2 * h))
    np.testing.assert_allclose(m.score(p), numeric, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(m.score_obs(p).sum(axis=0), m.score(p), rtol=1e-10, atol=1e-9)


def test_inputs_other_than_contiguous_float64_are_converted(example):
    y, x = example
    want = zantrel.filter(y, x, **EXAMPLE_MODEL)
    strided = np.repeat(y, 2)[::2]
    assert not strided.flags.c_contiguous
    np.testing.assert_array_equal(zantrel.filter(strided, list(x), **EXAMPLE_MODEL), want)
    np.testing.assert_array_equal(zantrel.filter(y.astype(np.float32), x, **EXAMPLE_MODEL),
                                  zantrel.filter(y.astype(np.float32).astype(float), x,
                                                 **EXAMPLE_MODEL))
    with pytest.raises(TypeError, match="y must be an array of numbers"):
        zantrel.filter(["a", "b"], None, **EXAMPLE_MODEL)
