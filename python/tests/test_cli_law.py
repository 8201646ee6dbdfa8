"""The command line's --dist and --h0: the fit and the forecasts they ask
for, and the refusals of values that are none."""
import io
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zantrel
from zantrel import __main__ as cli
from zantrel.model import GarchStateSpace

GARCH = dict(phi=0.9, sigma_eta=0.4, sigma_eps=1.0, beta=0.6, alpha=0.3)


@pytest.fixture(scope="module")
def t_file(tmp_path_factory):
    y = zantrel.simulate(300, **GARCH, seed=21, dist="t", nu=5.0)
    path = tmp_path_factory.mktemp("law") / "t.csv"
    path.write_text("y\n" + "".join(f"{v!r}\n" for v in y))
    return path, y


def quiet_fit(y, **model):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return GarchStateSpace(y, **model).fit()


@pytest.mark.parametrize("args, message", [
    (["--dist", "cauchy"], "invalid choice: 'cauchy'"),
    (["--dist", ""], "invalid choice"),
    (["--h0", "first"], "expected 1 or 'sample', got 'first'"),
    (["--h0", ""], "expected 1 or 'sample'"),
])
@pytest.mark.parametrize("command", [["fit"], ["forecast", "--steps", "2"], ["components"]])
def test_a_law_or_start_that_is_none_is_a_bad_option(t_file, capsys, command, args, message):
    with pytest.raises(SystemExit) as stop:
        cli.main([command[0], str(t_file[0]), *command[1:], *args])
    assert stop.value.code == 2
    assert message in capsys.readouterr().err


def test_fit_with_t_innovations_is_the_models(t_file, capsys):
    path, y = t_file
    assert cli.main(["fit", str(path), "--dist", "t"]) == 0
    text = capsys.readouterr().out
    res = quiet_fit(y, dist="t")
    line = next(s for s in text.splitlines() if s.startswith("nu "))
    assert float(line.split()[1]) == pytest.approx(res.params["nu"], abs=5e-5)
    assert "PIT uniform, KS (D):" in text


def test_a_held_nu_and_the_sample_start_reach_the_model(t_file, capsys):
    path, y = t_file
    assert cli.main(["fit", str(path), "--dist", "t", "--fix", "nu=8", "--h0", "sample"]) == 0
    text = capsys.readouterr().out
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y, dist="t", h0="sample").fit(fixed={"nu": 8.0})
        other = GarchStateSpace(y, dist="t").fit(fixed={"nu": 8.0})
    # The log-likelihood printed is the sample start's (h0 = 1 gives another).
    shown = f"Log Likelihood: {res.llf:.3f}"
    assert f"{other.llf:.3f}" != f"{res.llf:.3f}"
    assert " ".join(shown.split()) in " ".join(text.split())


def test_forecast_with_t_innovations_writes_the_t_interval(t_file, capsys):
    path, y = t_file
    assert cli.main(["forecast", str(path), "--dist", "t", "--steps", "3", "--seed", "4",
                     "--simulations", "2000", "--alpha", "0.1"]) == 0
    table = pd.read_csv(io.StringIO(capsys.readouterr().out), index_col=0)
    res = quiet_fit(y, dist="t")
    nu = float(res.params["nu"])
    mean, se = table["mean"].iloc[0], table["mean_se"].iloc[0]
    lo, hi = stats.t.interval(0.9, nu, loc=mean, scale=se * math.sqrt((nu - 2) / nu))
    np.testing.assert_allclose(table[["mean_ci_lower", "mean_ci_upper"]].iloc[0], [lo, hi],
                               rtol=1e-12)
    want = res.get_forecast(3, simulations=2000, seed=4).summary_frame(alpha=0.1)
    np.testing.assert_allclose(table.to_numpy(), want.to_numpy(), rtol=1e-12)


def test_a_start_the_model_refuses_is_bad_input(t_file, capsys):
    assert cli.main(["fit", str(t_file[0]), "--h0", "-1"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("zantrel: ") and "h0" in err
