"""y and x from the data files zantrel-run reads, read by the runner's own
reader (tools/series.cpp, compiled into zantrel._core), so that the command
line, the plot script and the runner take every file alike. The rules are in
docs/GUIDE.md, "Data files"."""
import sys

from . import _core


class DataError(ValueError):
    """Bad input data; the message names the file, line and column."""


def _load(path):
    """(name for messages, the file's bytes); '-' is standard input."""
    if path == "-":
        stdin = sys.stdin
        return "(standard input)", (stdin.buffer.read() if hasattr(stdin, "buffer")
                                    else stdin.read().encode("utf-8", "surrogateescape"))
    try:
        with open(path, "rb") as f:
            return str(path), f.read()
    except IsADirectoryError:
        raise DataError(f"{path}: is a folder, not a file of data") from None
    except OSError as e:
        raise DataError(f"{path}: cannot open: {e.strerror}") from None


def read_columns(path, y_col="", x_col="", with_x=True, finite=False):
    """(y, x) as zantrel-run reads them with --y-col y_col --x-col x_col
    ("" for an option not given); x is None without with_x. finite: a value
    that is not a finite number is an error, like a missing one."""
    name, data = _load(path)
    try:
        return _core.read_columns(name, data, str(y_col), str(x_col), with_x, finite)
    except ValueError as e:
        raise DataError(str(e)) from None


def read_series(path, y_col=None, x_col=None):
    """(y, x, names) from one file ('-' for standard input), every value
    finite. y_col, x_col: header names or column numbers from 1; by default
    the column named y (x) if there is one, else y then x as the runner
    reads them. x is None when the file has one column and no x column is
    asked for. names: the header's names of the two columns, or y and x."""
    name, data = _load(path)
    fields, has_header = _core.first_line(data)
    header = fields if has_header else []

    def choose(column, label):
        if column is not None:
            return str(column)
        return label if label in header else ""

    yc, xc = choose(y_col, "y"), choose(x_col, "x")
    if xc == "" and yc != "":
        # y named or numbered, x not: the second column when y is the first.
        first = yc == "1" or (header[:1] == [yc])
        xc = "2" if first and len(fields) > 1 else None
    elif xc == "" and len(fields) == 1:
        xc = None  # one column: y alone
    try:
        y, x = _core.read_columns(name, data, yc, xc or "", xc is not None, True)
    except ValueError as e:
        raise DataError(str(e)) from None

    def column_name(column, index, label):
        if column in header:
            return column
        if column.isdigit():
            index = int(column) - 1
        return header[index] if index < len(header) else label

    names = (column_name(yc, 0, "y"), column_name(xc or "", 1, "x"))
    return y, x, names
