"""The worked study's numbers against the committed ones beside its script
(python/study/study_numbers.txt), and its text built from them."""
import importlib.util
import io
import math
import pathlib
from contextlib import redirect_stdout

import pytest

pytest.importorskip("statsmodels.api")

STUDY = pathlib.Path(__file__).resolve().parents[1] / "study"


def load(text):
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition(" = ")
        out[key] = value
    return out


def allowed(golden):
    """Two units of the last printed digit (the optimiser's last steps move
    the fourth decimal of a parameter across machines, not more)."""
    mantissa = golden.lower().split("e")[0]
    decimals = len(mantissa.split(".")[1]) if "." in mantissa else 0
    unit = 10.0 ** -decimals
    if "e" in golden.lower():
        unit *= 10.0 ** int(golden.lower().split("e")[1])
    return 2 * unit


@pytest.fixture(scope="module")
def study():
    found = importlib.util.spec_from_file_location("zantrel_study", STUDY / "study.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_study_numbers_match_the_committed_ones(study, tmp_path):
    buf = io.StringIO()
    with redirect_stdout(buf):
        study.main(["--numbers-only"])
    fresh = load(buf.getvalue())
    golden = load((STUDY / "study_numbers.txt").read_text())
    assert list(fresh) == list(golden)
    for key, want in golden.items():
        got = fresh[key]
        try:
            g, w = float(got), float(want)
        except ValueError:
            assert got == want, key
            continue
        assert math.isfinite(g), key
        assert abs(g - w) <= allowed(want), (key, got, want)
    # The text is built from the same numbers (a key it quotes and the script
    # does not print fails here), and it quotes the headline ones.
    n = study.Numbers()
    n.items = list(fresh.items())
    text = pathlib.Path(study.document(n, str(tmp_path))).read_text()
    for key in ("infl.rw.lr", "infl.h_mean.1973-1982", "infl.h_mean.1986-2006",
                "nile.level.sigma_eps2", "nile.level.sigma_eta2", "infl.forecast.8.upper"):
        assert fresh[key] in text, key
