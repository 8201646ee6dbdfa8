"""The command line and the data files it reads."""
import io

import pytest

import zantrel
from zantrel import __main__ as cli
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
    y, x, _ = read_series(path)
    assert y == [1.5, -2.0, 0.3] and x == [1.0, 0.5, 2.0]


def test_column_choice_and_single_column(tmp_path):
    path = tmp_path / "d.csv"
    path.write_text("date,level,scale\n1,10,1\n2,11,2\n")
    assert read_series(path, y_col="level", x_col="3")[:2] == ([10.0, 11.0], [1.0, 2.0])
    single = tmp_path / "s.txt"
    single.write_text("0.5\n0.25\n")
    assert read_series(single) == ([0.5, 0.25], None, ("y", "x"))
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
    ("1,1\n2,1,3\n", r"d.csv:2: expected 2 fields \(y, x\), found 3"),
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
    ("1,1\r2,1\r", r"d.csv:1: expected 2 fields \(y, x\), found 3"),
    ("y,x\0\n1,1\n", "d.csv:1: a NUL byte at character 4"),
    ("y,x\n1,1\nnan,1\n", r"d.csv:3: column 1 \(y\) 'nan' is not finite"),
])
def test_bad_data_names_file_line_and_column(text, message, tmp_path):
    path = tmp_path / "d.csv"
    path.write_text(text, encoding="utf-8", newline="")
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


def test_fit_prints_the_summary(capsys):
    assert cli.main(["fit", str(EXAMPLE)]) == 0
    out = capsys.readouterr().out
    assert "GarchStateSpace Results" in out and "Converged:                         yes" in out
    phi = float(next(line.split()[1] for line in out.splitlines() if line.startswith("phi ")))
    assert abs(phi - 0.95) < 0.05


def test_fit_reads_standard_input(monkeypatch, capsys):
    y = zantrel.simulate(200, 0.8, 0.6, 1.0, 0.0, 0.0, seed=3)
    monkeypatch.setattr("sys.stdin", io.StringIO("".join(f"{v!r}\n" for v in y)))
    code = cli.main(["fit", "-", "--fix", "alpha=0", "--fix", "beta=0"])
    out = capsys.readouterr().out
    assert code == 0 and "No. Observations:                  200" in out
    assert "alpha           0.0000    (fixed)" in out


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
    path.write_text("y\n1\nNA\n")
    assert cli.main(["fit", str(path)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("zantrel: ") and "d.csv:3" in err


def test_a_fit_that_does_not_converge_exits_3(monkeypatch, capsys):
    """The summary is printed and says so; the exit status tells a script."""
    fit = cli.GarchStateSpace.fit
    monkeypatch.setattr(cli.GarchStateSpace, "fit",
                        lambda self, **kw: fit(self, maxiter=2, **kw))
    assert cli.main(["fit", str(EXAMPLE)]) == 3
    assert "Converged:                          NO" in capsys.readouterr().out
