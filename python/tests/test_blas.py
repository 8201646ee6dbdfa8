"""Every number a fit reports is the same to the bit whichever BLAS numpy
loads: the reference one, or OpenBLAS (what a stock Debian machine has) on
one thread or several. Each case runs in its own process, the library chosen
through its alternatives folder on LD_LIBRARY_PATH, the system left as it is."""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import EXAMPLE

LIBDIR = pathlib.Path("/usr/lib/x86_64-linux-gnu")
# (folder holding libblas.so.3 / liblapack.so.3, OpenBLAS threads, a file
# name the process must have mapped)
CASES = {"reference": ("blas", 1, "blas/libblas.so.3"),
         "openblas-1": ("openblas-pthread", 1, "libopenblas"),
         "openblas-8": ("openblas-pthread", 8, "libopenblas")}

PROBE = r"""
import sys
import numpy as np
from zantrel import GarchStateSpace

data = np.loadtxt(sys.argv[1], delimiter=",", skiprows=1)
res = GarchStateSpace(data[:, 0], data[:, 1]).fit()
d = res.diagnostics()
fc = res.get_forecast(8, x=np.ones(8), seed=1)
boot = res.bootstrap(16, seed=3, scheduler="sync")
sm = res.smoothed_state
figures = {
    "params": res.params, "bse": res.bse, "pvalues": res.pvalues, "llf": [res.llf],
    "conf_int": np.ravel(res.conf_int()),
    "diagnostics": [d["ljung_box"]["statistic"], d["ljung_box_squared"]["statistic"],
                    d["jarque_bera"]["statistic"], d["jarque_bera"]["skew"],
                    d["jarque_bera"]["kurtosis"], d["pit"]["ks"]["statistic"],
                    d["pit"]["berkowitz"]["statistic"]],
    "volatility": res.conditional_volatility, "smoothed": sm,
    "forecast": np.r_[fc.predicted_mean, fc.se_mean],
    "bootstrap": np.r_[boot.bse, np.ravel(boot.conf_int())],
}
maps = open("/proc/self/maps").read()
print("maps", "libopenblas" in maps, "blas/libblas.so.3" in maps)
for name, values in figures.items():
    print(name, " ".join(float(v).hex() for v in np.ravel(np.asarray(values, dtype=float))))
"""


def _run(case):
    folder, threads, must_map = CASES[case]
    where = LIBDIR / folder
    if not (where / "libblas.so.3").exists():
        pytest.fail(f"{where} has no libblas.so.3: scripts/setup.sh installs both BLAS kinds")
    env = dict(os.environ, LD_LIBRARY_PATH=f"{where}:{LIBDIR / 'lapack'}",
               OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", PROBE, str(EXAMPLE)], env=env, check=True,
                         capture_output=True, text=True).stdout.splitlines()
    openblas, reference = out[0].split()[1:]
    assert (openblas == "True") == (must_map == "libopenblas"), f"{case}: {out[0]}"
    assert (reference == "True") == (must_map != "libopenblas"), f"{case}: {out[0]}"
    return dict(line.split(" ", 1) for line in out[1:])


@pytest.fixture(scope="module")
def figures():
    return {case: _run(case) for case in CASES}


@pytest.mark.parametrize("case", [c for c in CASES if c != "reference"])
def test_a_fit_gives_the_same_bits_under_any_blas(figures, case):
    base, other = figures["reference"], figures[case]
    assert base.keys() == other.keys()
    differ = [name for name in base if base[name] != other[name]]
    assert not differ, f"{case} differs from the reference BLAS in {differ}"
