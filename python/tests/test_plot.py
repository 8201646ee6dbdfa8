"""python -m zantrel plot (a pass of the runner drawn) on small fixtures:
one period, results that turn non-finite (and the title saying from when),
and the rules that keep files: an output that is an input is refused, an
existing PNG is replaced whole, nothing is left behind."""
import subprocess
import sys

import matplotlib
import pytest

from zantrel import passplot

matplotlib.use("Agg")
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
HEADER = "t,v,K,invF,h,a,P\n"
FILES = {
    "one.csv": "y,x\n1.5,1\n",
    "one_r.csv": HEADER + "0,1.5,0.4,0.5,1,0,1\n",
    "nan.csv": "1,1\n2,1\n3,1\n",
    "nan_r.csv": HEADER + "0,1,0.4,0.5,1,0,1\n1,nan,nan,nan,nan,nan,nan\n"
                          "2,nan,nan,nan,nan,nan,nan\n",
    "abc_r.csv": HEADER + "0,abc,0.4,0.5,1,0,1\n",
    "grouped_r.csv": HEADER + "0,1_750,0.4,0.5,1,0,1\n",
    "short_r.csv": HEADER + "0,1.5,0.4\n",
    "bin_r.csv": HEADER + "0,\udcff\udcfe,0.4,0.5,1,0,1\n",
}


@pytest.fixture
def work(tmp_path):
    for name, text in FILES.items():
        (tmp_path / name).write_bytes(text.encode("utf-8", "surrogateescape"))
    return tmp_path


def plot(work, *args):
    return subprocess.run([sys.executable, "-m", "zantrel", "plot", *args], cwd=work,
                          capture_output=True, text=True)


@pytest.mark.parametrize("data, result, note", [("nan.csv", "nan_r.csv", True),
                                                ("one.csv", "one_r.csv", False)])
def test_the_title_says_where_results_stop_being_finite(work, data, result, note):
    import matplotlib.pyplot as plt

    y = passplot.read_y(str(work / data), "1")
    r = passplot.read_result(str(work / result))
    fig, title = passplot.draw(y, r, passplot.first_trouble(y, r))
    plt.close(fig)
    assert ("not finite (or F not positive) from t = 1" in title) == note, title


@pytest.mark.parametrize("data, result, old", [("one.csv", "one_r.csv", None),
                                               ("nan.csv", "nan_r.csv", "an earlier plot")])
def test_writes_a_png_whole(work, data, result, old):
    if old is not None:
        (work / "out.png").write_text(old)
    r = plot(work, data, result, "out.png")
    assert r.returncode == 0, r.stderr
    assert (work / "out.png").read_bytes().startswith(PNG_MAGIC)
    assert sorted(p.name for p in work.iterdir()) == sorted([*FILES, "out.png"])


@pytest.mark.parametrize("args, message", [
    (["one.csv", "one_r.csv", "one.csv"], "is the input"),
    (["one.csv", "one_r.csv", "one_r.csv"], "is the input"),
    (["one.csv", "one_r.csv", "./one.csv"], "is the input"),
    (["one.csv", "one_r.csv", "no/such/dir/p.png"], "cannot write"),
    (["one.csv", "nan_r.csv", "p.png"], "has 1 values of y but nan_r.csv has 3 periods"),
    (["--y-col", "z", "one.csv", "one_r.csv", "p.png"], "no column named 'z' for y"),
    (["one.csv", "absent_r.csv", "p.png"], "absent_r.csv: cannot read: No such file"),
    (["one.csv", "abc_r.csv", "p.png"], "abc_r.csv:2: 'abc' is not a number"),
    (["one.csv", "grouped_r.csv", "p.png"], "grouped_r.csv:2: '1_750' is not a number"),
    (["one.csv", "short_r.csv", "p.png"], "short_r.csv:2: 3 fields, not 7"),
    (["one.csv", "bin_r.csv", "p.png"], "bin_r.csv: not a text file"),
])
def test_refusals_change_no_file(work, args, message):
    r = plot(work, *args)
    assert r.returncode != 0 and message in r.stderr, r.stderr
    assert r.stderr.count("\n") == 1, r.stderr  # one line, no traceback
    assert {p.name: p.read_bytes() for p in work.iterdir()} == {
        n: t.encode("utf-8", "surrogateescape") for n, t in FILES.items()}
