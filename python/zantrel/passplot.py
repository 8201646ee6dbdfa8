"""Draws one filter pass of the runner in three panels over t.

    python -m zantrel plot [--y-col C] DATA RESULT.csv OUT.png

DATA is the runner's input (y is read from it: the first column, or the
column C, a 1-based number or a header name); RESULT.csv is what
zantrel-run wrote for it (t,v,K,invF,h,a,P). The panels: the observations
y with the predicted state a_t; the innovations v_t with bands of
+-2 sqrt(F_t), F_t = 1/invF_t; and the variance factor h_t. Where the
results stop being finite (or F stops being positive) a line marks the
period and the title says so.

OUT.png is written as zantrel-run writes its output (a link's target is
replaced, an input never; see docs/GUIDE.md, "Files the tools write"), so
it is whole or untouched.
"""
import math

import zantrel.files as files
from .reading import read_columns


class PlotError(ValueError):
    """A refused input or output; the message says why."""


def read_y(path, column):
    """y from the runner's input, read as zantrel-run reads it with
    --y-col COLUMN (for a file in its default form of y,x a line, that is
    column 1)."""
    return read_columns(path, column, with_x=False)[0]


def read_result(path):
    """The columns of a zantrel-run result; a file that is not one is a
    PlotError naming the file (and the line)."""
    names = ["t", "v", "K", "invF", "h", "a", "P"]
    cols = {n: [] for n in names}
    try:
        with open(path, encoding="utf-8", newline="") as f:
            header = f.readline().strip().split(",")
            if header != names:
                raise PlotError(f"{path}: not a zantrel-run result (header {header})")
            for number, line in enumerate(f, start=2):
                fields = line.strip().split(",")
                if not line.strip():
                    continue
                if len(fields) != len(names):
                    raise PlotError(f"{path}:{number}: {len(fields)} fields, not "
                                    f"{len(names)}; not a zantrel-run result")
                for n, v in zip(names, fields):
                    try:
                        # The runner's digits only: Python's float() also
                        # takes 1_750 and blanks around a number.
                        if "_" in v or v != v.strip():
                            raise ValueError(v)
                        cols[n].append(float(v))
                    except ValueError:
                        raise PlotError(f"{path}:{number}: {v[:40]!r} is not a number") from None
    except OSError as e:
        raise PlotError(f"{path}: cannot read: {e.strerror}") from None
    except UnicodeDecodeError:
        raise PlotError(f"{path}: not a text file; not a zantrel-run result") from None
    return cols


def first_trouble(y, r):
    """The first period whose input or results are not finite, or whose F
    is not a positive number; None when there is none."""
    for t in range(len(y)):
        inv_f = r["invF"][t]
        values = [y[t]] + [r[n][t] for n in ("v", "K", "invF", "h", "a", "P")]
        if not all(math.isfinite(v) for v in values) or not inv_f > 0:
            return t
    return None


def draw(y, r, trouble):
    import matplotlib.pyplot as plt

    T = len(y)
    t = r["t"]
    band = [2.0 * math.sqrt(1.0 / f) if f > 0 and math.isfinite(1.0 / f) else math.nan
            for f in r["invF"]]
    marker = "o" if T < 50 else None

    fig, (top, mid, bottom) = plt.subplots(3, 1, sharex=True, figsize=(9, 7.5),
                                           constrained_layout=True)
    top.plot(t, y, ".", ms=3 if T >= 50 else 6, color="0.45", label="y")
    top.plot(t, r["a"], color="C0", lw=1.2, marker=marker, ms=4, label="predicted state a")
    top.set_ylabel("y, a")
    top.legend(loc="upper left", fontsize="small", frameon=False)

    mid.fill_between(t, [-b for b in band], band, color="C1", alpha=0.25, lw=0,
                     label="$\\pm 2\\sqrt{F}$")
    mid.plot(t, r["v"], color="C1", lw=0.8, marker=marker, ms=4, label="innovation v")
    mid.axhline(0.0, color="0.6", lw=0.5)
    mid.set_ylabel("v")
    mid.legend(loc="upper left", fontsize="small", frameon=False)

    bottom.plot(t, r["h"], color="C2", lw=1.0, marker=marker, ms=4)
    bottom.axhline(1.0, color="0.6", lw=0.5)
    bottom.set_ylabel("h")
    bottom.set_xlabel("t")

    title = f"{T} period{'s' if T != 1 else ''}"
    if trouble is not None:
        title += (f"; not finite (or F not positive) from t = {trouble} on:"
                  " nothing is drawn there")
        for ax in (top, mid, bottom):
            ax.axvline(trouble, color="red", lw=1.0, ls="--")
        if trouble == 0:
            for ax in (top, mid, bottom):
                ax.text(0.5, 0.5, "no finite values", transform=ax.transAxes,
                        ha="center", va="center", color="red")
    if T == 1:
        top.set_xlim(-1, 1)
    fig.suptitle(title, color="red" if trouble is not None else "black")
    return fig, title


def run(data, result, png, y_col="1"):
    """Reads DATA and RESULT, draws them and writes PNG (whole or not at all);
    raises DataError, PlotError or OSError with the reason."""
    import matplotlib.pyplot as plt

    inputs = [data, result]
    files.check_target(png, inputs)
    y = read_y(data, y_col)
    r = read_result(result)
    if len(y) != len(r["t"]) or not y:
        raise PlotError(f"{data} has {len(y)} values of y but {result} has "
                        f"{len(r['t'])} periods")
    fig, _ = draw(y, r, first_trouble(y, r))
    # No time stamp or version in the file, so the same data gives the
    # same bytes.
    try:
        files.write_safely(png, lambda f: fig.savefig(f, format="png", dpi=100,
                                                      metadata={"Software": None}),
                           inputs)
    finally:
        plt.close(fig)
