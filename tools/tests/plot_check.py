#!/usr/bin/python3
"""The plotting script on small fixtures: one period, results that turn
non-finite (and the title saying from when), y read from the runner's
inputs as the runner reads them, and the rules that keep files: an output
that is an input is refused, an existing PNG is replaced whole, nothing is
left behind.

    plot_check.py zantrel_plot.py WORK_DIR
"""
import os
import runpy
import shutil
import subprocess
import sys

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
HEADER = "t,v,K,invF,h,a,P\n"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def plot(script, work, *args):
    return subprocess.run([sys.executable, script, *args], cwd=work,
                          capture_output=True, text=True)


def write(work, name, text):
    with open(os.path.join(work, name), "w") as f:
        f.write(text)


def read(work, name):
    with open(os.path.join(work, name), "rb") as f:
        return f.read()


# Files the runner accepts and the y it reads from them, with the column
# option given to both (None: the runner's default of exactly y,x a line).
RUNNER_INPUTS = [
    ("y,x,\n1,1,\n2,1,\n", None),
    ("y,x,,\n1,1,,\n2,1,,\n", None),
    ('"obs, y","x"\n1,1\n2,1\n', None),
    ('"obs, y","x"\n1,1\n2,1\n', "obs, y"),
    ("\ufeffy x\n1 1\n\n2\t1\n", None),
    ('"1",1\n"2",1\n', None),
    ("t,y,\n,,\n0,1,\n1,2,\n", "y"),
    ("t,y\n0,1\n1,2\n", "2"),
    # Not numbers to the runner, so a header line.
    ("1_0,2_0\n1,1\n2,1\n", None),
]


def check_reading(script, work):
    code = runpy.run_path(script)
    for text, column in RUNNER_INPUTS:
        path = os.path.join(work, "read.csv")
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        try:
            y = code["read_y"](path, column or "1")
        except SystemExit as e:
            y = f"exit: {e}"
        except ValueError as e:
            y = f"{type(e).__name__}: {e}"
        check(y == [1.0, 2.0], f"y of {text!r} (column {column}): {y}")
        os.unlink(path)
    return code


def check_titles(code, work):
    """The title says where the results stop being finite, and only then."""
    for data, result, note in (("nan.csv", "nan_r.csv", True), ("one.csv", "one_r.csv", False)):
        y = code["read_y"](os.path.join(work, data), "1")
        r = code["read_result"](os.path.join(work, result))
        fig, title = code["draw"](y, r, code["first_trouble"](y, r))
        code["plt"].close(fig)
        shown = "not finite (or F not positive) from t = 1" in title
        check(shown == note, f"{data}: the title {title!r} " + ("has" if note else "lacks") +
              " the note")


def main(script, work):
    script = os.path.abspath(script)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    write(work, "one.csv", "y,x\n1.5,1\n")
    write(work, "one_r.csv", HEADER + "0,1.5,0.4,0.5,1,0,1\n")
    write(work, "nan.csv", "1,1\n2,1\n3,1\n")
    write(work, "nan_r.csv", HEADER + "0,1,0.4,0.5,1,0,1\n1,nan,nan,nan,nan,nan,nan\n"
          "2,nan,nan,nan,nan,nan,nan\n")

    code = check_reading(script, work)
    check_titles(code, work)

    r = plot(script, work, "one.csv", "one_r.csv", "one.png")
    check(r.returncode == 0 and read(work, "one.png").startswith(PNG_MAGIC),
          "one period gives a PNG " + r.stderr.strip())

    write(work, "old.png", "an earlier plot")
    r = plot(script, work, "nan.csv", "nan_r.csv", "old.png")
    check(r.returncode == 0 and read(work, "old.png").startswith(PNG_MAGIC),
          "non-finite results plot, replacing the old PNG " + r.stderr.strip())

    for args in (["one.csv", "one_r.csv", "one.csv"], ["one.csv", "one_r.csv", "one_r.csv"],
                 ["one.csv", "one_r.csv", "./one.csv"]):
        r = plot(script, work, *args)
        check(r.returncode != 0 and "is the input" in r.stderr, f"refused: {args}")
    check(read(work, "one.csv") == b"y,x\n1.5,1\n", "the input is kept")

    r = plot(script, work, "one.csv", "one_r.csv", "no/such/dir/p.png")
    check(r.returncode != 0 and "cannot write" in r.stderr, "a missing folder: " + r.stderr)

    names = sorted(os.listdir(work))
    check(names == ["nan.csv", "nan_r.csv", "old.png", "one.csv", "one.png", "one_r.csv"],
          f"no file left behind: {names}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
