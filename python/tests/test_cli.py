"""The command line and the data files it reads."""
import io
import math
import subprocess

import pytest

import zantrel
from zantrel import __main__ as cli
from zantrel.csvdata import DataError, read_series, runner_number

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
    with pytest.raises(DataError, match="no column 'price'.*columns: date, level, scale"):
        read_series(path, y_col="price")


@pytest.mark.parametrize("text, message", [
    ("y,x\n1,1\nNA,1\n", r"d.csv:3: column 1 \(y\) is missing \(NA\)"),
    ("y,x\n1,1\n2,\n", r"d.csv:3: column 2 \(x\) is missing \(empty\)"),
    ("1,1\n2,,\n", r"d.csv:2: column 2 is missing"),
    ("y,x\n1,1\n2,1,3\n", "d.csv:3: expected 2 fields, found 3"),
    ("y,x\n1,1\nabc,1\n", r"d.csv:3: column 1 \(y\): 'abc' is not a number"),
    ("y,x\n1,inf\n", r"d.csv:2: column 2 \(x\): 'inf' is not finite"),
    ("y,x\n", "no data after the header line"),
    ("", r"no data \(empty file\)"),
])
def test_bad_data_names_file_line_and_column(text, message, tmp_path):
    path = tmp_path / "d.csv"
    path.write_text(text)
    with pytest.raises(DataError, match=message):
        read_series(path)


@pytest.mark.parametrize("field", [
    "+1", ".5", "5.", "-.5", "1E5", "3e-324", "0.000e500", "nan(12)", "-inf", "Infinity",
    "1_0", "++1", "+-1", "0x10", "1e", ".", "1e400", "1e-400", "nan(a-b)", "\u0661",
])
def test_numbers_read_as_the_runner_reads_them(field, runner, tmp_path):
    path = tmp_path / "n.csv"
    path.write_text(f"{field},1\n2,1\n", encoding="utf-8")
    try:
        y0 = runner(path, EXAMPLE_MODEL)[0][0]  # v_0 = y_0 - a0, and a0 = 0
    except subprocess.CalledProcessError:
        y0 = None
    ours = runner_number(field)
    if y0 is None or ours is None:
        assert ours is None and y0 is None
    else:
        assert ours == y0 or (math.isnan(ours) and math.isnan(y0))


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
