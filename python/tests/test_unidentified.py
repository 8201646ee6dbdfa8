"""Multipliers x that are 0 wherever y is observed take the noise out of the
likelihood: sigma_eps, beta and alpha are then not identified, which the fit
says, and the summary prints no estimate for them."""
import re
import warnings

import numpy as np
import pytest

import numpy_model as nm
import zantrel
from zantrel.exceptions import IdentificationWarning

P = dict(phi=0.7, sigma_eta=0.8, sigma_eps=1.0, beta=0.5, alpha=0.2, mu=0.3)
T = 240
LOST = ("sigma_eps", "beta", "alpha")


def _x_cases():
    y = nm.simulate(T, P, seed=91)
    gapped = y.copy()
    gapped[::7] = np.nan
    x_gapped = np.where(np.isnan(gapped), 2.0, 0.0)  # nonzero only where y is missing
    some = np.where(np.arange(T) < T // 2, 0.0, 1.0)
    # y, x, whether the noise is out of every observed period
    return [(y, np.zeros(T), True), (gapped, x_gapped, True), (y, some, False)]


@pytest.mark.parametrize("case", range(3), ids=["x = 0", "x = 0 where observed", "half 0"])
def test_parameters_x_takes_out_of_the_likelihood_are_named(case):
    y, x, out = _x_cases()[case]
    # the premise, from the numpy likelihood: sigma_eps, beta and alpha
    # change nothing exactly when x is 0 wherever y is observed
    moved = dict(P, sigma_eps=3.0, beta=0.1, alpha=0.6)
    same = nm.loglik(y, P, x=x) == nm.loglik(y, moved, x=x)
    assert same == out
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = zantrel.GarchStateSpace(y, x).fit()
    named = {n for w in caught if issubclass(w.category, IdentificationWarning)
             for n in LOST if str(w.message).startswith(f"{n} is not identified: x is 0")}
    assert named == (set(LOST) if out else set())
    text = str(res.summary())
    for n in LOST:
        row = re.search(rf"^{n} +(.*)$", text, re.M).group(1)
        has_number = re.match(r"-?\d", row) is not None
        assert has_number != out, row
    assert res.llf == pytest.approx(nm.loglik(y, {n: float(res.params[n]) for n in P}, x=x),
                                    rel=1e-10)
