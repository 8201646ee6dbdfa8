"""The command line and the data files it reads."""
import io
import math
import os
import re
import shlex
import subprocess
import sys
import warnings

import numpy as np
import pytest

import zantrel
from zantrel import __main__ as cli
from zantrel.model import GarchStateSpace
from zantrel.reading import DataError, read_columns, read_series

from conftest import EXAMPLE, EXAMPLE_MODEL, ROOT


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


@pytest.mark.parametrize("text, args, message", [
    # A first line like a number is data, refused where it is no double,
    # never taken for a header (which would lose the period).
    ("1e999\n1\n2\n", {}, r"d.csv:1: column 1 \(y\) '1e999' is out of range for a double"),
    ("-1e999\n1\n2\n", {}, r"d.csv:1: column 1 \(y\) '-1e999' is out of range"),
    ("0x10\n1\n2\n", {}, r"d.csv:1: column 1 \(y\) '0x10' is not a number"),
    ("1_750\n1\n2\n", {}, r"d.csv:1: column 1 \(y\) '1_750' is not a number"),
    ("1e999,abc\n1,2\n", {"x_col": "2"}, r"d.csv:1: column 1 \(y\) '1e999' is out of range"),
    ("2,0x1F\n1,2\n", {"x_col": "2"}, r"d.csv:1: column 2 \(x\) '0x1F' is not a number"),
    # A column number past any line's length is not "numbered from 1".
    ("1\n2\n", {"y_col": "100001"}, "a line holds at most 100000 columns"),
    ("1\n2\n", {"y_col": "99999999999999999999999"}, "a line holds at most 100000 columns"),
    ("1\n2\n", {"y_col": "0"}, "columns are numbered from 1"),
])
def test_a_first_line_like_a_number_is_data(text, args, message, tmp_path):
    path = tmp_path / "d.csv"
    path.write_text(text)
    with pytest.raises(DataError, match=message):
        read_series(path, **args)


def pandas_index_file(path):
    import pandas as pd

    y = pd.Series([1.5, -2.0, 0.25], name="realint",
                  index=pd.date_range("2000-01-01", periods=3, freq="QS"))
    y.to_csv(path)


def pandas_unnamed_frame_file(path):
    import pandas as pd

    pd.DataFrame({"realint": [1.5, -2.0, 0.25], "x": [1.0, 2.0, 3.0]},
                 index=pd.date_range("2000-01-01", periods=3, freq="QS")).to_csv(path)


@pytest.mark.parametrize("make, dated", [
    (pandas_index_file, True),
    (pandas_unnamed_frame_file, True),
    (lambda p: p.write_text(",realint\n0,1.5\n1,-2\n2,0.25\n"), False),
])
def test_a_table_written_by_pandas_has_a_header(make, dated, tmp_path):
    """Series.to_csv() leaves the index column's name empty (,realint);
    the line is a header, y the column after the index."""
    from zantrel.reading import read_dated

    path = tmp_path / "p.csv"
    make(path)
    y, _, names, dates, _ = read_dated(path)
    np.testing.assert_array_equal(y, [1.5, -2.0, 0.25])
    assert names[0] == "realint"
    if dated:
        assert [str(d.date()) for d in dates] == ["2000-01-01", "2000-04-01", "2000-07-01"]
        assert dates.name is None
    else:
        assert dates is None


def _address_space(limit):
    import resource

    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


@pytest.mark.parametrize("source", ["path", "stdin"])
def test_endless_bytes_end_at_the_line_limit(source):
    """/dev/zero is one endless line: the reader stops at 16 MiB of it, by
    the runner's message, in a process allowed 3 GB of address space (a
    reader of the whole file runs out of memory instead)."""
    args = ["/dev/zero"] if source == "path" else ["-"]
    with open("/dev/zero", "rb") as zero:
        done = subprocess.run([sys.executable, "-m", "zantrel", "fit", *args],
                              stdin=zero if source == "stdin" else subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60,
                              preexec_fn=_address_space(3_000_000_000))
    name = "/dev/zero" if source == "path" else r"\(standard input\)"
    assert done.returncode == 1, done.stderr
    assert re.fullmatch(f"zantrel: {name}:1: the line is longer than 16777216 bytes "
                        r"\(16 MiB\), the most the reader takes; this is not a file of "
                        r"numbers\n", done.stderr), done.stderr


@pytest.mark.parametrize("line, message", [
    (2**24, None),
    (2**24 + 1, "d.csv:3: the line is longer than 16777216 bytes"),
])
def test_the_line_limit_is_the_runners(line, message, tmp_path):
    """A line of 16 MiB is read; one byte more is refused, naming its line."""
    path = tmp_path / "d.csv"
    with open(path, "wb") as f:
        f.write(b"y,z\n1,2\n2," + b"7" * (line - 2) + b"\n3,4\n")
    if message is None:
        assert read_series(path)[0] == [1.0, 2.0, 3.0]
    else:
        with pytest.raises(DataError, match=message):
            read_series(path)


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
    # A regressor's column is named as one, not as y.
    ("y,m1\n1,1\n", ["--exog-col", "m13"], "d.csv:1: no column named 'm13' for --exog-col "
     "\\(the header has y, m1\\)"),
    ("1,1\n2,1\n", ["--exog-col", "m1"], "no header line to find column 'm1' for --exog-col"),
    ("y,m1\n1,1\n2,a\n", ["--exog-col", "m1"], r"d.csv:3: column 2 \(--exog-col m1\) 'a' "
     "is not a number"),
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


def test_a_closed_standard_output_is_a_message():
    done = subprocess.run(f"{shlex.quote(sys.executable)} -m zantrel fit "
                          f"{shlex.quote(str(EXAMPLE))} >&-", shell=True, stderr=subprocess.PIPE,
                          text=True)
    assert done.returncode == 1
    assert done.stderr == "zantrel: cannot write standard output: Bad file descriptor\n"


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
    assert "is the input" in capsys.readouterr().err
    assert data.read_bytes() == EXAMPLE.read_bytes()
    assert cli.main(["fit", str(data), "--plot", str(tmp_path / "p.png")]) == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.csv", "p.png"]


def test_bad_data_is_one_line_on_stderr(tmp_path, capsys):
    path = tmp_path / "d.csv"
    path.write_text("y,x\n1,1\n2,NA\n")
    assert cli.main(["fit", str(path), "--x-col", "x"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("zantrel: ") and "d.csv:3" in err and "every period needs a value" in err


# -- dates, forecasts and components from the command line ---------------------

def macro_file(tmp_path, dates=True, header=True):
    """statsmodels' macrodata inflation, quarterly from 1959Q1, with its
    dates in the first column."""
    import pandas as pd
    import statsmodels.api as sm

    m = sm.datasets.macrodata.load_pandas().data
    index = pd.period_range("1959Q1", periods=len(m), freq="Q")
    frame = pd.DataFrame({"infl": m["infl"].to_numpy(), "unemp": m["unemp"].to_numpy()})
    if dates:
        frame.insert(0, "date", index.to_timestamp().strftime("%Y-%m-%d"))
    path = tmp_path / "macro.csv"
    frame.to_csv(path, index=False, header=header)
    dated = pd.DatetimeIndex(index.to_timestamp(), freq="QS-OCT", name="date")
    return path, pd.Series(m["infl"].to_numpy(), index=dated, name="infl")


@pytest.mark.parametrize("lines, y_col, want_y, want_dates", [
    ("date,v\n2000-01-01,1\n2000-04-01,2\n2000-07-01,\n", None, [1, 2, math.nan],
     ["2000-01-01", "2000-04-01", "2000-07-01"]),
    ('"1959Q1" 0.5 9\n"1959Q2" 0.25 8\n', None, [0.5, 0.25], ["1959-01-01", "1959-04-01"]),
    ("when,y,v\n2001-03,4,5\n2001-04,6,7\n", None, [4, 6], ["2001-03-01", "2001-04-01"]),
    ("date,a,b\n2000-01-01,1,10\n2000-02-01,2,20\n", "b", [10, 20],
     ["2000-01-01", "2000-02-01"]),
    ("1,10\n2,20\n", None, [1, 2], None),  # numbers stay numbers
    # pandas' Series.to_csv() with an unnamed index: the header ",name"; y
    # is the column after the index, dated or numbered.
    (",realint\n2000-01-01,1.5\n2000-04-01,2.5\n", None, [1.5, 2.5],
     ["2000-01-01", "2000-04-01"]),
    (",realint\n0,1.5\n1,2.5\n", None, [1.5, 2.5], None),
    ('\ufeff"",realint,x\n0,1.5,7\n1,,8\n', None, [1.5, math.nan], None),
    (",realint,x\n0,1.5,7\n1,2.5,8\n", "x", [7, 8], None),
])
def test_a_first_column_of_dates_is_the_index(tmp_path, lines, y_col, want_y, want_dates):
    from zantrel.reading import read_dated

    path = tmp_path / "d.csv"
    path.write_text(lines)
    y, _, _, dates, _ = read_dated(path, y_col, y_missing=True)
    np.testing.assert_array_equal(y, want_y)
    if want_dates is None:
        assert dates is None
    else:
        assert [str(d.date()) for d in dates] == want_dates


@pytest.mark.parametrize("lines, message", [
    ("date,y\n2000-03-01,1\n2000-02-01,2\n2000-04-01,3\n",
     r"d.csv:3: the date '2000-02-01' is before the one on line 2 \('2000-03-01'\); the dates "
     "must increase, oldest first"),
    ("date,y\n2000-01-01,1\n\n2000-01-01,2\n",
     r"d.csv:4: the date '2000-01-01' is the same as the one on line 2"),
    ("date,y\n2000-04-01,1\n2000-03-01,2\n2000-02-01,3\n2000-01-01,4\n",
     r"d.csv:3: the date '2000-03-01' is before"),  # newest first
    ("date,y\n2000-01-01,1\n,2\n2000-03-01,3\n",
     r"d.csv:3: the date in column 1 is missing; every period needs its date"),
    ("date,y\n2000-01-01,1\nNA,2\n2000-03-01,3\n", r"d.csv:3: the date in column 1 is missing"),
])
def test_dates_that_do_not_increase_are_refused(tmp_path, lines, message, capsys):
    from zantrel.reading import read_dated

    path = tmp_path / "d.csv"
    path.write_text(lines)
    with pytest.raises(DataError, match=message):
        read_dated(path, y_missing=True)
    assert cli.main(["fit", str(path)]) == 1
    err = capsys.readouterr().err
    assert re.search(message, err) and len(err.splitlines()) == 1, err


def test_a_first_column_of_text_names_the_option(tmp_path, capsys):
    path = tmp_path / "d.csv"
    path.write_text("region,y2\nnorth,1\nsouth,2\n")
    assert cli.main(["fit", str(path)]) == 1
    err = capsys.readouterr().err
    assert "column 1 ('region') holds 'north', which is neither a number nor a date" in err
    assert "--y-col" in err


def test_fit_reads_the_dates_and_names_the_sample(tmp_path, capsys):
    path, y = macro_file(tmp_path)
    assert cli.main(["fit", str(path), "--plot", str(tmp_path / "d.png")]) == 0
    out, err = capsys.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = GarchStateSpace(y).fit()
    assert summary_number(out, "Log Likelihood:") == pytest.approx(expected.llf, abs=1e-3)
    assert "Sample:" in out and "1959-01-01 - 2009-07-01" in out
    assert "ValueWarning" not in err  # a regular file's dates carry their frequency
    assert (tmp_path / "d.png").read_bytes().startswith(b"\x89PNG")


def _read_table(text):
    import pandas as pd
    return pd.read_csv(io.StringIO(text), index_col=0)


@pytest.mark.parametrize("to_file", [False, True])
def test_forecast_writes_dated_forecasts(tmp_path, capsys, to_file):
    path, y = macro_file(tmp_path)
    out_csv, png = tmp_path / "fc.csv", tmp_path / "fc.png"
    args = ["forecast", str(path), "--steps", "5", "--seed", "3", "--plot", str(png)]
    assert cli.main(args + (["-o", str(out_csv)] if to_file else [])) == 0
    out = capsys.readouterr().out
    table = _read_table(out_csv.read_text() if to_file else out)
    assert (out == "") == to_file
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = GarchStateSpace(y).fit().get_forecast(5, seed=3).summary_frame()
    assert list(table.index) == ["2009-10-01", "2010-01-01", "2010-04-01", "2010-07-01",
                                 "2010-10-01"]
    assert list(table.columns) == list(want.columns)
    np.testing.assert_allclose(table.to_numpy(), want.to_numpy(), rtol=1e-5)
    assert png.read_bytes().startswith(b"\x89PNG")


def test_components_writes_the_state_band_and_volatility(tmp_path, capsys):
    from scipy import stats

    path, y = macro_file(tmp_path, dates=False, header=False)
    out_csv = tmp_path / "c.csv"
    assert cli.main(["components", str(path), "--alpha", "0.1", "-o", str(out_csv),
                     "--plot", str(tmp_path / "c.png")]) == 0
    table = _read_table(out_csv.read_text())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y.to_numpy()).fit()
    assert table.index.name == "period" and list(table.index) == list(range(len(y)))
    se = np.sqrt(res.smoothed_state_cov)
    np.testing.assert_allclose(table["smoothed_state"], res.smoothed_state, rtol=1e-6)
    np.testing.assert_allclose(table["level_upper"] - table["level"],
                               stats.norm.ppf(0.95) * se, rtol=1e-6)
    np.testing.assert_allclose(table["conditional_volatility"], res.conditional_volatility,
                               rtol=1e-6)


@pytest.mark.parametrize("args, message", [
    (["forecast", "{data}", "--steps", "0"], "must be at least 1"),
    (["forecast", "{data}", "--steps", "3", "-o", "{data}"], "is the input"),
    (["components", "{data}", "--alpha", "1.5"], "must lie in (0, 1)"),
    (["forecast", "{data}", "--steps", "3", "--simulations", "10"], "at least 100 paths"),
])
def test_forecast_and_components_refusals(tmp_path, capsys, args, message):
    path, _ = macro_file(tmp_path)
    before = path.read_bytes()
    try:
        code = cli.main([a.format(data=path) for a in args])
    except SystemExit as e:  # argparse's own refusals
        code = e.code
    assert code in (1, 2)
    assert message in capsys.readouterr().err
    assert path.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["macro.csv"]


def readme_commands():
    """The README's command lines that run the package or the runner, with
    their continuation lines joined."""
    import shlex

    text = (ROOT / "README.md").read_text()
    lines = []
    for block in re.findall(r"```sh\n(.*?)```", text, re.S):
        for line in block.replace("\\\n", " ").splitlines():
            line = line.split(" #", 1)[0].strip()
            if line.startswith((".venv/bin/python -m zantrel", "build/linux-i386/zantrel-run")):
                lines.append(shlex.split(line))
    return lines


def test_readme_command_lines_run(tmp_path):
    """Every README line of `.venv/bin/python -m zantrel ...` (and the runner's
    line, when scripts/test.sh names the runner) runs as pasted, in a copy
    of the folders it reads and writes."""
    import shutil

    commands = readme_commands()
    assert sum(c[:3] == [".venv/bin/python", "-m", "zantrel"] for c in commands) >= 5
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    (tmp_path / "docs").mkdir()
    runner = os.environ.get("ZANTREL_RUN")
    for argv in commands:
        if argv[0].startswith("build/"):
            if not runner:
                continue
            argv = [runner, *argv[1:]]
        elif argv[3:4] == ["plot"] and not runner:
            continue  # draws the runner's output
        else:
            argv = [sys.executable, *argv[1:]]
        r = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True)
        assert r.returncode == 0, (argv, r.stderr)
    written = {p.name for p in tmp_path.rglob("*") if p.is_file()}
    assert {"garch_series_diagnostics.png", "forecast.csv", "forecast.png", "components.csv",
            "components.png"} <= written
    if runner:
        assert {"result.csv", "example.png"} <= written


def test_forecasts_of_irregular_dates_are_numbered_and_say_why(tmp_path, capsys):
    days = ["2000-01-01", "2000-01-05", "2000-01-07", "2000-02-11", "2000-03-01",
            "2000-03-02", "2000-04-09", "2000-05-01", "2000-05-03", "2000-06-01",
            "2000-06-19", "2000-07-01"]
    path = tmp_path / "irregular.csv"
    path.write_text("date,v\n" + "".join(f"{d},{1 + (i % 3) / 2}\n" for i, d in enumerate(days)))
    assert cli.main(["forecast", str(path), "--steps", "2", "--fix", "alpha=0", "--fix",
                     "beta=0"]) in (0, 3)
    out, err = capsys.readouterr()
    assert out.splitlines()[0].startswith("period,mean,") and out.splitlines()[1][:3] == "12,"
    assert "zantrel: warning: ValueWarning: A date index has been provided, but it has no " \
           "associated frequency" in err
    assert "zantrel: warning: ValueWarning: No supported index is available" in err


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


@pytest.mark.parametrize("command", [
    "forecast in.csv --steps 4 >> in.csv",
    "fit in.csv >> in.csv",
    "components in.csv 1<> in.csv",
    "fit - < in.csv >> in.csv",
    "forecast --steps 2 link.csv >> in.csv",
])
def test_standard_output_onto_the_input_is_refused(command, tmp_path):
    """The input's own file as standard output, told by device and inode:
    refused before anything is read, the file as it was."""
    data = EXAMPLE.read_bytes()
    (tmp_path / "in.csv").write_bytes(data)
    (tmp_path / "link.csv").symlink_to("in.csv")
    done = subprocess.run(f"{shlex.quote(sys.executable)} -m zantrel {command}", shell=True,
                          cwd=tmp_path, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 1
    assert done.stderr == ("zantrel: standard output is the input file; writing it would "
                           "destroy the data\n")
    assert (tmp_path / "in.csv").read_bytes() == data


@pytest.fixture
def no_fit(monkeypatch):
    """A fit that fails the test: a refusal must come before the work."""
    def fit(self, *args, **kw):
        raise AssertionError("the fit ran before the outputs were checked")

    monkeypatch.setattr(GarchStateSpace, "fit", fit)


@pytest.mark.parametrize("args, message", [
    (["forecast", "--steps", "2", "-o", "{tmp}/absent/dir/f.csv"],
     "absent/dir/f.csv: cannot write in {tmp}/absent/dir: No such file or directory"),
    (["fit", "--plot", "{tmp}/absent/p.png"], "absent/p.png: cannot write in"),
    (["forecast", "--steps", "2", "-o", "{tmp}/same", "--plot", "{tmp}/same"],
     "-o {tmp}/same and --plot {tmp}/same name the same file"),
    (["components", "-o", "{tmp}/t.csv", "--plot", "{tmp}/../{name}/t.csv"],
     "name the same file"),
    (["components", "-o", "{tmp}/ro/t.csv"], "t.csv: cannot write in"),
])
def test_outputs_are_refused_before_the_fit(args, message, tmp_path, capsys, no_fit):
    ro = tmp_path / "ro"
    ro.mkdir(mode=0o555)
    if os.access(ro, os.W_OK) and "ro/" in " ".join(args):
        pytest.skip("this user may write in a read-only folder")
    fill = dict(tmp=tmp_path, name=tmp_path.name)
    argv = [args[0], str(EXAMPLE)] + [a.format(**fill) for a in args[1:]]
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert message.format(**fill) in err and len(err.splitlines()) == 1, err
    assert sorted(os.listdir(tmp_path)) == ["ro"]


@pytest.mark.parametrize("command, plot", [
    (["forecast", "--steps", "3"], "plot_forecast"),
    (["components"], "plot_components"),
])
def test_a_failed_plot_leaves_the_table_unwritten(command, plot, tmp_path, capsys,
                                                  monkeypatch):
    """All outputs or none: the table waits in its temporary until the plot
    is written; the plot's failure leaves the table's file as it was."""
    from zantrel.results import GarchStateSpaceResults

    def full(self, *args, **kw):
        raise OSError(28, "No space left on device", kw.get("fname"))

    monkeypatch.setattr(GarchStateSpaceResults, plot, full)
    table = tmp_path / "t.csv"
    table.write_text("an earlier table\n")
    argv = [command[0], str(EXAMPLE), *command[1:], "-o", str(table), "--plot",
            str(tmp_path / "p.png")]
    assert cli.main(argv) == 1
    assert "No space left on device" in capsys.readouterr().err
    assert table.read_text() == "an earlier table\n"
    assert sorted(os.listdir(tmp_path)) == ["t.csv"]


def _long_series(T):
    from zantrel.simulate import simulate

    return np.asarray(simulate(T, 0.9, 0.5, 1.0, 0.6, 0.3, seed=1))


def test_ctrl_c_ends_the_core_fit_at_once():
    """SIGINT while the core fits without the GIL: KeyboardInterrupt at the
    core's next evaluation, not after the whole fit (several seconds)."""
    import signal
    import threading
    import time

    model = GarchStateSpace(_long_series(1_000_000))
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = []

    def interrupt():
        time.sleep(1.0)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    t0 = time.perf_counter()
    timer = threading.Thread(target=interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            model.fit()
        ended = time.perf_counter()
    finally:
        timer.join()
        signal.signal(signal.SIGINT, old)
    assert sent, "the fit ended before the signal"
    assert ended - sent[0] < 0.5, (ended - sent[0], ended - t0)
    # The flag is the fit's own: the next fit runs to its end.
    assert GarchStateSpace(_long_series(300)).fit().converged


def test_ctrl_c_on_the_command_line_is_one_line_and_status_130(tmp_path):
    import signal
    import time

    path = tmp_path / "long.csv"
    np.savetxt(path, _long_series(1_000_000), fmt="%.17g")
    # Student-t noise makes the fit several times the 2 s before the signal
    # (about 12 s here against 3 s for normal noise, which a quick machine
    # could finish before it), so the signal lands in the core's fit.
    p = subprocess.Popen([sys.executable, "-m", "zantrel", "fit", "--dist", "t", str(path)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(2.0)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert (p.returncode, out, err) == (130, "", "zantrel: interrupted\n")


@pytest.mark.parametrize("redirect", ["<&-", "</dev/null"])
def test_standard_input_closed_or_empty_is_no_data(redirect):
    done = subprocess.run(f"{shlex.quote(sys.executable)} -m zantrel fit - {redirect}",
                          shell=True, capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (1, "zantrel: (standard input): no data (empty "
                                                 "file)\n")


# -- forecasts with regressors: --future ---------------------------------------

def quarters(start, n):
    import pandas as pd
    return pd.date_range(start, periods=n, freq="QS-OCT")


@pytest.fixture(scope="module")
def seasonal(tmp_path_factory):
    """A quarterly series with three seasonal dummies (date,y,Q2,Q3,Q4) and
    the dummies of the four quarters after it."""
    import pandas as pd

    rng = np.random.default_rng(5)
    index = quarters("2000-01-01", 60)
    q = index.quarter
    z = pd.DataFrame({f"Q{k}": (q == k).astype(int) for k in (2, 3, 4)}, index=index)
    y = 1.0 + z.to_numpy() @ np.array([2.0, -1.0, 0.5]) + np.cumsum(
        0.3 * rng.standard_normal(60)) + 0.4 * rng.standard_normal(60)
    folder = tmp_path_factory.mktemp("seasonal")
    path = folder / "d.csv"
    frame = z.assign(y=y)[["y", "Q2", "Q3", "Q4"]]
    frame.index.name = "date"
    frame.to_csv(path, float_format=lambda v: repr(float(v)))
    ahead = quarters("2015-01-01", 4)
    zf = pd.DataFrame({f"Q{k}": (ahead.quarter == k).astype(int) for k in (2, 3, 4)},
                      index=ahead)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(pd.Series(y, index=index), exog=z).fit(
            fixed={"alpha": 0.0, "beta": 0.0})
    return path, zf, res.get_forecast(4, exog=zf).predicted_mean.to_numpy()


def future_text(zf, dates=True, header=True, rows=None, index_name="date"):
    frame = zf.copy() if rows is None else zf.iloc[rows]
    lines = [(index_name + "," if dates else "") + ",".join(frame.columns)] if header else []
    for d, row in frame.iterrows():
        lines.append((f"{d:%Y-%m-%d}," if dates else "") + ",".join(str(v) for v in row))
    return "\n".join(lines) + "\n"


SEASONAL = ["--exog-col", "Q2", "--exog-col", "Q3", "--exog-col", "Q4", "--fix", "alpha=0",
            "--fix", "beta=0", "--steps", "4"]


@pytest.mark.parametrize("form", [
    dict(),  # dated, with a header
    dict(dates=False),  # by position
    dict(header=False),  # the regressors in --exog-col order after the dates
    dict(dates=False, header=False),
    dict(index_name=""),  # pandas' frame with an unnamed index: ",Q2,Q3,Q4"
    dict(columns=["Q4", "Q2", "Q3"]),  # by name, in any order
    dict(before=2),  # dated rows from before the forecast's first period
    dict(dates=False, extra=3),  # rows past the last step are not needed
])
def test_future_regressors_in_every_form(seasonal, tmp_path, form, capsys):
    import pandas as pd

    path, zf, want = seasonal
    form = dict(form)
    columns = form.pop("columns", list(zf.columns))
    before, extra = form.pop("before", 0), form.pop("extra", 0)
    index = quarters(zf.index[0] - pd.DateOffset(months=3 * before), 4 + before + extra)
    frame = pd.DataFrame({c: (index.quarter == int(c[1])).astype(int) for c in columns},
                         index=index)
    future = tmp_path / "future.csv"
    future.write_text(future_text(frame, **form))
    out, png = tmp_path / "fc.csv", tmp_path / "fc.png"
    assert cli.main(["forecast", str(path), *SEASONAL, "--future", str(future),
                     "-o", str(out), "--plot", str(png)]) == 0, capsys.readouterr().err
    np.testing.assert_allclose(_read_table(out.read_text())["mean"], want, rtol=1e-9)
    assert png.read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize("args, form, message", [
    ([], None, "forecast with --exog-col needs --future FILE.csv: the values of the regressors "
               "Q2, Q3, Q4 for the 4 periods"),
    (["--future", "{future}"], dict(rows=[0, 1, 2]),
     "regressors for 3 of the 4 periods to forecast (--steps 4); the file ends before period "
     "4 dated 2015-10-01"),
    (["--future", "{future}"], dict(dates=False, rows=[0, 1]), "regressors for 2 of the 4"),
    (["--future", "{future}"], dict(rows=[0, 1, 3]),
     "the row after 2015-04-01 is dated 2015-10-01, not 2015-07-01: a gap"),
    (["--future", "{future}"], dict(rows=[1, 2, 3]),
     "no row dated 2015-01-01, the first period after the sample"),
    (["--future", "{future}"], dict(blank=(1, "Q3")),
     "regressor 'Q3' is missing in data row 2 (period 2015-04-01 of the forecast)"),
    (["--future", "{future}"], dict(drop="Q4"), "no column named 'Q4' for the regressor Q4"),
    (["--future", "{future}", "-o", "{future}"], dict(), "is the input"),
])
def test_future_regressors_refused(seasonal, tmp_path, capsys, args, form, message):
    path, zf, _ = seasonal
    future = tmp_path / "future.csv"
    if form is not None:
        form, frame = dict(form), zf.astype(float)
        if "blank" in form:
            row, col = form.pop("blank")
            frame.iloc[row, frame.columns.get_loc(col)] = np.nan
        if "drop" in form:
            frame = frame.drop(columns=form.pop("drop"))
        future.write_text(future_text(frame, **form).replace("nan", ""))
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    code = cli.main(["forecast", str(path), *SEASONAL,
                     *(a.format(future=future) for a in args)])
    err = capsys.readouterr().err
    assert code == 1 and message in err, err
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_future_regressors_need_a_model_with_them(seasonal, tmp_path, capsys):
    path, zf, _ = seasonal
    future = tmp_path / "future.csv"
    future.write_text(future_text(zf))
    assert cli.main(["forecast", str(path), "--steps", "2", "--future", str(future)]) == 1
    assert "--future gives regressors of the periods to forecast, but the model has none" in \
        capsys.readouterr().err
