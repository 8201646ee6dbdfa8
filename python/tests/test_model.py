"""Estimation: the maximum, the parameter space, errors, results."""
import os
import warnings

import numpy as np
import pytest

import zantrel
from zantrel.model import GarchStateSpace, _Transform

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)


@pytest.fixture(scope="module")
def garch_fit():
    y = zantrel.simulate(3000, **TRUE, seed=11)
    return GarchStateSpace(y).fit()


@pytest.mark.parametrize("seed", [1, 2])
def test_no_garch_fit_reaches_statsmodels_maximum(seed):
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    y = zantrel.simulate(500, 0.8, 0.6, 1.0, 0.0, 0.0, seed=seed)
    ours = GarchStateSpace(y).fit(fixed={"alpha": 0, "beta": 0})
    uc = UnobservedComponents(y, "irregular", autoregressive=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = uc.fit(disp=False)
        # statsmodels' default stopping rule leaves ~1e-5 relative in the
        # parameters; polish its own fit so both sit on the maximum.
        theirs = uc.fit(theirs.params, disp=False, method="bfgs", gtol=1e-9, maxiter=1000)
    sm = dict(zip(uc.param_names, theirs.params))
    assert ours.converged
    assert ours.llf == pytest.approx(theirs.llf, abs=1e-6)
    mapped = [ours.params["sigma_eps"] ** 2, ours.params["sigma_eta"] ** 2, ours.params["phi"]]
    np.testing.assert_allclose(mapped, [sm["sigma2.irregular"], sm["sigma2.ar"], sm["ar.L1"]],
                               rtol=1e-4)
    assert ours.params["alpha"] == 0.0 and ours.params["beta"] == 0.0


def test_full_fit_is_near_the_truth(garch_fit):
    r = garch_fit
    assert r.converged and r.k_params == 5
    for name, value in TRUE.items():
        assert abs(r.params[name] - value) < 4 * r.bse[name], name


@pytest.mark.parametrize("fixed", [{}, {"alpha": 0.0}, {"beta": 0.3}, {"alpha": 0.1, "beta": 0.2},
                                   {"phi": 0.5, "sigma_eps": 2.0}])
@pytest.mark.parametrize("stationary", [True, False])
def test_transform_inverts_and_has_the_right_jacobian(fixed, stationary):
    tr = _Transform(fixed, stationary)
    p = np.array([0.7, 0.4, 1.3, 0.35, 0.25])
    for name, value in fixed.items():
        p[zantrel.PARAM_NAMES.index(name)] = value
    u = tr.to_free(p)
    back, J = tr.from_free(u)
    np.testing.assert_allclose(back, p, rtol=1e-12, atol=1e-15)
    for j in range(u.size):
        d = np.zeros_like(u)
        d[j] = 1e-6
        numeric = (tr.from_free(u + d)[0] - tr.from_free(u - d)[0]) / 2e-6
        np.testing.assert_allclose(J[:, j], numeric, rtol=1e-6, atol=1e-9)
    w = tr.from_free(u + 30.0)[0]  # far out: still inside the space
    assert w[3] >= 0 and w[4] >= 0 and w[3] + w[4] < 1


def test_fixed_parameters_are_held(garch_fit):
    y = garch_fit.model.y
    r = GarchStateSpace(y).fit(fixed={"beta": 0.8, "sigma_eps": 1.0})
    assert r.params["beta"] == 0.8 and r.params["sigma_eps"] == 1.0
    assert np.isnan(r.bse["beta"]) and np.isnan(r.bse["sigma_eps"])
    assert r.free == ["phi", "sigma_eta", "alpha"] and r.k_params == 3
    assert "(fixed)" in r.summary()


def test_robust_and_classic_errors_agree_under_the_true_model(garch_fit):
    """Under the true model: the sandwich and the inverse Hessian estimate
    the same matrix."""
    classic = GarchStateSpace(garch_fit.model.y).fit(cov_type="classic")
    assert classic.cov_type == "classic" and garch_fit.cov_type == "robust"
    for name in TRUE:
        assert garch_fit.bse[name] == pytest.approx(classic.bse[name], rel=0.3)
    assert classic.params == garch_fit.params


def test_results_rows_and_standardized_innovations(garch_fit):
    r = garch_fit
    p = r.params
    rows = zantrel.filter(r.model.y, None, *p.values(), 0.0,
                          p["sigma_eta"] ** 2 / (1 - p["phi"] ** 2))
    np.testing.assert_array_equal(r.rows, rows)
    np.testing.assert_array_equal(r.standardized_innovations, rows[0] * np.sqrt(rows[2]))
    d = r.diagnostics(lags=10)
    for key in ("ljung_box", "ljung_box_squared", "jarque_bera"):
        assert 0.0 <= d[key]["pvalue"] <= 1.0
    # The simulated innovations are white and normal: no test should reject hard.
    assert min(d[k]["pvalue"] for k in ("ljung_box", "ljung_box_squared", "jarque_bera")) > 0.001


def test_non_convergence_is_reported():
    y = zantrel.simulate(1000, **TRUE, seed=5)
    r = GarchStateSpace(y).fit(maxiter=2)
    assert not r.converged
    assert "did NOT converge" in r.summary()


Y = np.linspace(-1, 1, 20)


@pytest.mark.parametrize("make, message", [
    (lambda: GarchStateSpace(Y, np.ones(19)), "x has 19 values but y has 20"),
    (lambda: GarchStateSpace([]), "y is empty"),
    (lambda: GarchStateSpace(np.r_[Y, np.nan]), r"y holds a non-finite value \(nan\) at index 20"),
    (lambda: GarchStateSpace(Y, np.r_[np.ones(19), np.inf]), "x holds a non-finite value"),
    (lambda: GarchStateSpace(Y, -np.ones(20)), "x must be >= 0"),
    (lambda: GarchStateSpace(Y, init="diffuse"), "init must be"),
    (lambda: GarchStateSpace(Y, init="known", a0=0.0), "needs both a0 and p0"),
    (lambda: GarchStateSpace(Y, init="known", a0=0.0, p0=-1.0), "p0 must be"),
    (lambda: GarchStateSpace(Y).fit(start={"phi": 1.2}), r"start: phi must satisfy \|phi\| < 1"),
    (lambda: GarchStateSpace(Y).fit(start={"sigma_eta": 0}), "start: sigma_eta must be > 0"),
    (lambda: GarchStateSpace(Y).fit(start={"alpha": 0.5, "beta": 0.6}), "start: alpha \\+ beta"),
    (lambda: GarchStateSpace(Y).fit(fixed={"alpha": 0.5, "beta": 0.5}), "fixed: alpha \\+ beta"),
    (lambda: GarchStateSpace(Y).fit(fixed={"gamma": 0}), "fixed names unknown parameters"),
    (lambda: GarchStateSpace(Y).fit(fixed={"beta": -0.1}), "fixed: beta must be >= 0"),
    (lambda: GarchStateSpace(Y).fit(start={"phi": 0.5}, fixed={"phi": 0.5}), "both name"),
    (lambda: GarchStateSpace(Y).fit(cov_type="hac"), "cov_type must be"),
    (lambda: GarchStateSpace(Y).fit(gradient="fd"), "gradient must be"),
])
def test_bad_input_is_a_clear_value_error(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_plot_diagnostics_writes_a_png_and_keeps_user_files(garch_fit, tmp_path):
    out = tmp_path / "diag.png"
    fig = garch_fit.plot_diagnostics(out)
    assert len(fig.axes) == 5
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(os.listdir(tmp_path)) == ["diag.png"]

    data = tmp_path / "data.csv"
    data.write_text("kept")
    link = tmp_path / "link.png"
    link.symlink_to(data)
    for target, message in [(data, "is the input file"), (link, "is the input file"),
                            (tmp_path, "not a regular file")]:
        with pytest.raises(ValueError, match=message):
            garch_fit.plot_diagnostics(target, inputs=[data])
    assert data.read_text() == "kept"
    assert sorted(os.listdir(tmp_path)) == ["data.csv", "diag.png", "link.png"]
