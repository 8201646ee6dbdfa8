import os
import pathlib
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "garch_series.csv"
# The model the shipped example was simulated from (examples/make_garch_series.py).
EXAMPLE_MODEL = dict(phi=0.95, sigma_eta=0.3, sigma_eps=1.0, beta=0.6, alpha=0.3, a0=0.0, p0=1.0)


@pytest.fixture(scope="session")
def runner():
    """The Linux i386 runner over zantrel_lin.so. scripts/test.sh names it in
    ZANTREL_RUN; when that is set the program must exist."""
    path = os.environ.get("ZANTREL_RUN")
    if not path:
        pytest.skip("ZANTREL_RUN is not set (scripts/test.sh sets it)")
    assert os.access(path, os.X_OK), f"ZANTREL_RUN={path} is not an executable program"

    def run(data, model):
        args = [path, str(data)]
        for name, value in model.items():
            args += ["--" + name.replace("_", "-"), repr(float(value))]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        table = np.loadtxt(out.splitlines(), delimiter=",", skiprows=1, ndmin=2)
        return table[:, 1:].T  # rows v, K, invF, h, a, P

    return run


@pytest.fixture(scope="session")
def example():
    data = np.loadtxt(EXAMPLE, delimiter=",", skiprows=1)
    return data[:, 0], data[:, 1]


def assert_same_outcome(a, b):
    """Two outcomes of the core's fit hold the same keys and the same bits,
    each local maximum of "optima" (a list of dicts) field by field."""
    assert a.keys() == b.keys()
    for key in a:
        if key == "optima":
            assert len(a[key]) == len(b[key])
            for x, y in zip(a[key], b[key]):
                for field in x:
                    np.testing.assert_array_equal(x[field], y[field], err_msg=field)
            continue
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)
