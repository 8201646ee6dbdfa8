"""The command line and the data files it reads."""
import io
import math
import os
import re
import subprocess
import sys

import pytest

import zantrel
from zantrel import __main__ as cli
from zantrel.model import GarchStateSpace
from zantrel.reading import DataError, read_columns, read_series

from conftest import EXAMPLE, EXAMPLE_MODEL


@pytest.mark.parametrize("text", [
    "y,x\n1.5,1\n-2,0.5\n3e-1,2\n",
    "1.5,1\n-2,0.5\n3e-1,2\n",
    "y x\n1.5 1\n\n-2\t0.5\n  3e-1   2\n",
    "y,x,\n1.5,1,\n-2,0.5,\n3e-1,2,\n",
    "y,x,,\n1.5,1,,\n-2,0.5,, \n3e-1,2,\n",
    '"y","x"\n"1.5","1"\n"-2",0.5\n3e-1,"2"\n',
    '"obs, y","x"\n1.5,1\n"-2",0.5\n3e-1,2\n',
    "x,y\n1,1.5\n0.5,-2\n2,3e-1\n",
])
def test_forms_of_the_data_file(text, tmp_path):
    path = tmp_path / "d.csv"
    path.write_text(text)
    x_col = "x" if text.lstrip('"').startswith(("x", "y")) else "2"
    y, x, _ = read_series(path, x_col=x_col)
    assert y == [1.5, -2.0, 0.3] and x == [1.0, 0.5, 2.0]
    assert read_series(path)[1] is None  # x only when asked for


def test_column_choice_and_single_column(tmp_path):
    path = tmp_path / "d.csv"
    path.write_text("date,level,scale\n1,10,1\n2,11,2\n")
    assert read_series(path, y_col="level", x_col="3")[:2] == ([10.0, 11.0], [1.0, 2.0])
    single = tmp_path / "s.txt"
    single.write_text("0.5\n0.25\n")
    assert read_series(single) == ([0.5, 0.25], None, ("column 1", None))
    quoted = tmp_path / "q.csv"
    quoted.write_text('"obs, y","x, too",t\n1,2,0\n')
    assert read_series(quoted, y_col="obs, y", x_col="x, too") == ([1.0], [2.0],
                                                                  ("obs, y", "x, too"))
    with pytest.raises(DataError, match=r"no column named 'price' for y "
                       r"\(the header has date, level, scale\)"):
        read_series(path, y_col="price")


@pytest.mark.parametrize("text, message", [
    ("y,x\n1,1\nNA,1\n", r"d.csv:3: column 1 \(y\) is missing \(NA\)"),
    ("y,x\n1,1\n2,\n", r"d.csv:3: column 2 \(x\) is missing \(empty field\)"),
    ("1,1\n2,,\n", r"d.csv:2: column 2 \(x\) is missing"),
    ("1,1\n2\n", r"d.csv:2: no column 2 \(x\): the line has 1 fields"),
    ("y,x\n1,1\nabc,1\n", r"d.csv:3: column 1 \(y\) 'abc' is not a number"),
    ("y,x\n1,inf\n", r"d.csv:2: column 2 \(x\) 'inf' is not finite"),
    ("y,x\n1,1\n" + "7" * 5000 + ",1\n",
     r"d.csv:3: column 1 \(y\) '7{32}\.\.\. \(5000 characters\)' is out of range"),
    ("y,x\n", "no data after the header line"),
    ("", r"no data \(empty file\)"),
    # Fields the runner does not read as numbers, nor (before the package
    # used the runner's reader) did it.
    ("1_0,1\n", "'1_0' is not a number"),
    ("\u0661,1\n", "is not a number"),
    ("\uff11,1\n", "is not a number"),
    ("1\u00a0,1\n", "is not a number"),
    ("1e-400,1\n", "'1e-400' is out of range for a double"),
    ("1,1\r2,1\r", r"d.csv:1: column 2 \(x\) '1.2' is not a number"),
    ("y,x\0\n1,1\n", "d.csv:1: a NUL byte at character 4"),
    ("y,x\n1,1\nnan,1\n", r"d.csv:3: column 1 \(y\) 'nan' is not finite"),
])
def test_bad_data_names_file_line_and_column(text, message, tmp_path):
    path = tmp_path / "d.csv"
    path.write_text(text, encoding="utf-8", newline="")
    with pytest.raises(DataError, match=message):
        read_series(path, x_col="2")


def test_the_plot_reads_y_as_the_runner_does(tmp_path):
    """Without finite, a NaN or an infinity is a value (the runner passes it
    to the filter); a column option makes extra fields welcome."""
    path = tmp_path / "d.csv"
    path.write_text("t,y\n0,nan\n1,-inf,3\n")
    y, x = read_columns(path, "y", with_x=False)
    assert x is None and repr(y) == "[nan, -inf]"
    with pytest.raises(DataError, match="is a folder"):
        read_columns(tmp_path, "1")
    with pytest.raises(DataError, match="no.csv: cannot open: No such file"):
        read_columns(tmp_path / "no.csv", "1")


def run_cli(args, **kw):
    """The command line in a process of its own, as a user runs it."""
    return subprocess.run([sys.executable, "-m", "zantrel", *map(str, args)],
                          capture_output=True, text=True, **kw)


@pytest.fixture(scope="module")
def macro(tmp_path_factory):
    """statsmodels' macrodata as the files users have: infl,unemp and
    year,quarter,infl."""
    import statsmodels.api as sm

    d = sm.datasets.macrodata.load_pandas().data
    folder = tmp_path_factory.mktemp("macro")
    two, three = folder / "infl_unemp.csv", folder / "year_quarter_infl.csv"
    d[["infl", "unemp"]].to_csv(two, index=False)
    d[["year", "quarter", "infl"]].to_csv(three, index=False)
    return d, two, three


def summary_number(out, label):
    return float(re.search(re.escape(label) + r" +(\S+)", out).group(1))


def test_fit_prints_the_summary(capsys):
    assert cli.main(["fit", str(EXAMPLE)]) == 0
    out = capsys.readouterr().out
    assert "GarchStateSpace Results" in out and re.search(r"Converged: +yes ", out)
    phi = float(next(line.split()[1] for line in out.splitlines() if line.startswith("phi ")))
    assert abs(phi - 0.95) < 0.05


def test_x_is_read_only_when_named(macro, capsys):
    d, two, three = macro
    expected = GarchStateSpace(d["infl"]).fit()
    assert cli.main(["fit", str(two)]) == 0
    out = capsys.readouterr().out
    assert re.search(r"Dep. Variable: +infl ", out) and re.search(r"x: +none \(x = 1\)", out)
    assert summary_number(out, "Log Likelihood:") == pytest.approx(expected.llf, abs=1e-3)
    with_x = GarchStateSpace(d["infl"], d["unemp"]).fit()
    assert cli.main(["fit", str(two), "--x-col", "unemp"]) == 0
    out = capsys.readouterr().out
    assert re.search(r"Variance mult. x: +unemp ", out)
    assert summary_number(out, "Log Likelihood:") == pytest.approx(with_x.llf, abs=1e-3)
    assert cli.main(["fit", str(three), "--y-col", "infl"]) == 0
    out = capsys.readouterr().out
    assert re.search(r"Dep. Variable: +infl ", out)
    assert summary_number(out, "Log Likelihood:") == pytest.approx(expected.llf, abs=1e-3)


def test_mean_init_start_and_fix_options(macro, capsys):
    d, two, _ = macro
    expected = GarchStateSpace(d["infl"], mean="zero", init="diffuse").fit(
        fixed={"alpha": 0, "beta": 0})
    assert cli.main(["fit", str(two), "--mean", "zero", "--init", "diffuse", "--fix", "alpha=0",
                     "--fix", "beta=0", "--start", "phi=0.9", "--cov-type", "classic"]) == 0
    out = capsys.readouterr().out
    assert re.search(r"Initialization: +diffuse ", out) and re.search(r"Mean: +zero ", out)
    assert summary_number(out, "Log Likelihood:") == pytest.approx(expected.llf, abs=1e-3)
    assert "mu " not in out and re.search(r"Covariance Type: +classic", out)
    # A fixed beta of 0.9 is inside the space: the default start must be too.
    assert cli.main(["fit", str(two), "--fix", "beta=0.9"]) in (0, 3)
    assert "beta             0.9000    (fixed)" in capsys.readouterr().out


def test_fit_reads_standard_input(monkeypatch, capsys):
    y = zantrel.simulate(200, 0.8, 0.6, 1.0, 0.0, 0.0, seed=3)
    monkeypatch.setattr("sys.stdin", io.StringIO("".join(f"{v!r}\n" for v in y)))
    code = cli.main(["fit", "-", "--fix", "alpha=0", "--fix", "beta=0"])
    out = capsys.readouterr().out
    assert code == 0 and re.search(r"No. Observations: +200\n", out)
    assert "alpha            0.0000    (fixed)" in out
    assert re.search(r"Dep. Variable: +column 1 ", out)


def test_missing_y_is_a_missing_period(tmp_path, capsys):
    y = zantrel.simulate(200, 0.8, 0.6, 1.0, 0.0, 0.0, seed=3)
    lines = [f"{v!r}" for v in y]
    lines[5], lines[50] = "NA", "NaN"
    path = tmp_path / "gaps.csv"
    path.write_text("level\n" + "\n".join(lines) + "\n")
    assert cli.main(["fit", str(path)]) == 0
    out = capsys.readouterr().out
    assert re.search(r"No. Observations: +198\n", out) and re.search(r"Missing periods: +2\n",
                                                                      out)


def test_warnings_go_to_stderr_and_the_summary(tmp_path):
    import statsmodels.api as sm

    path = tmp_path / "nile.csv"
    sm.datasets.nile.load_pandas().data[["volume"]].to_csv(path, index=False)
    done = run_cli(["fit", path, "--mean", "zero", "--init", "known", "--a0", "0", "--p0", "1e7",
                    "--fix", "phi=1"])
    assert done.returncode == 0
    assert "zantrel: warning: BoundaryWarning: sigma_eps" in done.stderr
    assert "Traceback" not in done.stderr
    assert "Warnings:\n[1] BoundaryWarning: sigma_eps" in done.stdout
    done = run_cli(["fit", path, "--maxiter", "2"])
    assert done.returncode == 3 and "ConvergenceWarning: the optimiser did not converge" in \
        done.stderr and re.search(r"Converged: +NO ", done.stdout)


@pytest.mark.parametrize("content, args, message", [
    ("y\n1\n", [], "1 observed period with a likelihood term is too few for 6 free parameters"),
    ("y\n1\n2\n", [], "2 observed periods"),
    ("y\n1\nNA\n", ["--fix", "alpha=1.5"], "fixed: alpha must be < 1"),
    # Bytes that are not UTF-8 are no number either; the message shows them
    # as U+FFFD.
    (b"y\n1\n2\n\xff3\n", [], "d.csv:4: column 1 \\(y\\) '\ufffd3' is not a number"),
    (b"\xef\xbb\xbfy\n1\n\xe9\n", [], "d.csv:3: column 1 \\(y\\) '\ufffd' is not a number"),
    ("y,x\n1,1\n", ["--x-col", "z"], "no column named 'z' for x"),
])
def test_bad_input_is_one_line_on_stderr(content, args, message, tmp_path):
    path = tmp_path / "d.csv"
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
    done = run_cli(["fit", path, *args])
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("zantrel: ") and len(done.stderr.splitlines()) == 1
    assert re.search(message, done.stderr)


@pytest.mark.parametrize("plot, message", [
    ("", "--plot: needs a file name"),
    ("out.png/", "names a folder"),
])
def test_plot_names_that_are_no_file_are_refused(plot, message, tmp_path):
    done = run_cli(["fit", EXAMPLE, "--plot", plot], cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr and "Traceback" not in done.stderr
    assert os.listdir(tmp_path) == []


def test_a_full_disk_is_a_message():
    with open("/dev/full", "w") as full:
        done = subprocess.run([sys.executable, "-m", "zantrel", "fit", str(EXAMPLE)],
                              stdout=full, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 1
    assert done.stderr == "zantrel: cannot write standard output: No space left on device\n"


def test_a_file_size_limit_is_a_message(tmp_path):
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (512, 512))

    with open(tmp_path / "out.txt", "w") as out:
        done = subprocess.run([sys.executable, "-m", "zantrel", "fit", str(EXAMPLE)],
                              stdout=out, stderr=subprocess.PIPE, text=True, preexec_fn=limit)
    assert done.returncode == 1
    assert done.stderr == "zantrel: cannot write standard output: File too large\n"


def test_running_out_of_memory_is_a_message(monkeypatch, capsys):
    def exhausted(self, *args, **kw):
        raise MemoryError("y: not enough memory for a copy of its 300 values (0.0 GiB)")

    monkeypatch.setattr(GarchStateSpace, "fit", exhausted)
    assert cli.main(["fit", str(EXAMPLE)]) == 1
    assert capsys.readouterr().err == ("zantrel: out of memory: y: not enough memory for a copy "
                                       "of its 300 values (0.0 GiB)\n")


def test_plot_never_replaces_the_input(tmp_path, capsys):
    data = tmp_path / "d.csv"
    data.write_bytes(EXAMPLE.read_bytes())
    assert cli.main(["fit", str(data), "--plot", str(data)]) == 1
    assert "is the input file" in capsys.readouterr().err
    assert data.read_bytes() == EXAMPLE.read_bytes()
    assert cli.main(["fit", str(data), "--plot", str(tmp_path / "p.png")]) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.csv", "p.png"]


def test_bad_data_is_one_line_on_stderr(tmp_path, capsys):
    path = tmp_path / "d.csv"
    path.write_text("y,x\n1,1\n2,NA\n")
    assert cli.main(["fit", str(path), "--x-col", "x"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("zantrel: ") and "d.csv:3" in err and "every period needs a value" in err


def test_exog_columns_are_the_regressors_of_the_mean(tmp_path, capsys):
    import numpy as np
    rng = np.random.default_rng(2)
    T = 120
    q = np.arange(T) % 4
    y = 1.0 + 2.0 * (q == 1) - 1.5 * (q == 3) + rng.standard_normal(T)
    y[7] = np.nan
    lines = ["y,Q2,Q4,level"] + [
        f"{'' if np.isnan(v) else repr(float(v))},{int(k == 1)},{'' if t == 8 else int(k == 3)},"
        f"{int(t >= 60)}" for t, (v, k) in enumerate(zip(y, q))]
    path = tmp_path / "d.csv"
    path.write_text("\n".join(lines) + "\n")
    code = cli.main(["fit", str(path), "--exog-col", "Q2", "--exog-col", "4", "--fix",
                     "Q2=2", "--fix", "alpha=0"])
    out = capsys.readouterr().out
    assert code in (0, 3)
    rows = {line.split()[0]: line.split() for line in out.splitlines() if line.strip()}
    assert rows["Q2"][1] == "2.0000" and rows["level"][0] == "level"
    import pandas as pd
    z = pd.DataFrame({"Q2": (q == 1).astype(float), "level": (np.arange(T) >= 60) * 1.0})
    with __import__("warnings").catch_warnings():
        __import__("warnings").simplefilter("ignore")
        want = GarchStateSpace(y, exog=z).fit(fixed={"Q2": 2.0, "alpha": 0.0})
    assert float(rows["level"][1]) == pytest.approx(want.params["level"], abs=1e-4)
    # A column that is not there, a regressor missing where y is observed, a
    # name that is no parameter.
    for args, message in ((["--exog-col", "nope"], "nope"),
                          (["--exog-col", "Q4"], "'Q4' is not finite"),
                          (["--exog-col", "Q2", "--fix", "Q3=1"], "unknown parameters")):
        assert cli.main(["fit", str(path), *args]) == 1
        assert message in capsys.readouterr().err
