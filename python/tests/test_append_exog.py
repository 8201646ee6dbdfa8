"""New periods with regressors that follow no pattern: append and extend at
the fit's parameters against a numpy likelihood over the whole series, the
sample's regressors first and the new periods' after them."""
import warnings

import numpy as np
import pandas as pd
import pytest

import numpy_model as nm
import zantrel

P = dict(phi=0.6, sigma_eta=0.5, sigma_eps=0.8, beta=0.4, alpha=0.2, mu=1.0)
T, NEW = 150, 30


def _trend(n, first):
    return (np.arange(first, first + n) / 50.0)[:, None]


def _noise(n, first):
    return np.random.default_rng(71 + first).normal(size=(n, 2))


def _trend_and_break(n, first):
    t = np.arange(first, first + n)
    return np.column_stack([t / 50.0, (t >= 120).astype(float)])


# the regressors, and whether extend can take them: a break that is 1 over all
# the new periods spans the constant of a model over those periods alone
REGRESSORS = [(_trend, True), (_noise, True), (_trend_and_break, False)]


@pytest.mark.parametrize("regressors, extends", REGRESSORS,
                         ids=["trend", "noise", "trend and break"])
@pytest.mark.parametrize("as_frame", [False, True])
def test_new_periods_follow_the_sample_with_their_regressors(regressors, extends, as_frame):
    z_all = regressors(T + NEW, 0)
    k = z_all.shape[1]
    gamma = [2.0, -1.5][:k]
    y_all = nm.simulate(T + NEW, dict(P, gamma=gamma), seed=72, z=z_all)
    z_old, z_new = z_all[:T], z_all[T:]
    names = [f"z{j}" for j in range(k)]
    if as_frame:
        z_old = pd.DataFrame(z_old, columns=names)
        z_new = pd.DataFrame(z_new, columns=names)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = zantrel.GarchStateSpace(y_all[:T], exog=z_old).fit()
    params = res.params
    effects = [n for n in params.index if n not in nm.NAMES]
    p = {n: float(params[n]) for n in nm.NAMES}
    p["gamma"] = [float(params[n]) for n in effects]
    whole = nm.filter_rows(y_all, p, z=z_all)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        appended = res.append(y_all[T:], exog=z_new)
        extended = res.extend(y_all[T:], exog=z_new) if extends else None
    assert appended.llf == pytest.approx(float(np.sum(whole[0])), rel=1e-10)
    np.testing.assert_allclose(np.asarray(appended.resid), whole[1], rtol=1e-9, atol=1e-12)
    if extended is not None:
        assert extended.llf == pytest.approx(float(np.sum(whole[0][T:])), rel=1e-10)
