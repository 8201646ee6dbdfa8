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
        stream = getattr(stdin, "buffer", None)
        data = stream.read() if stream is not None else stdin.read()
        return "(standard input)", (data if isinstance(data, bytes)
                                    else data.encode("utf-8", "surrogateescape"))
    try:
        with open(path, "rb") as f:
            return str(path), f.read()
    except IsADirectoryError:
        raise DataError(f"{path}: is a folder, not a file of data") from None
    except OSError as e:
        raise DataError(f"{path}: cannot open: {e.strerror}") from None
    except MemoryError:
        raise DataError(f"{path}: not enough memory to read it") from None


def _read(name, data, y_col, x_col, with_x, finite, y_missing):
    try:
        return _core.read_columns(name, data, y_col, x_col, with_x, finite, y_missing)
    except ValueError as e:
        raise DataError(str(e)) from None


def read_columns(path, y_col="", x_col="", with_x=True):
    """(y, x) as zantrel-run reads them with --y-col y_col --x-col x_col
    ("" for an option not given); x is None without with_x."""
    return _read(*_load(path), str(y_col), str(x_col), with_x, False, False)


def read_series(path, y_col=None, x_col=None, y_missing=False):
    """(y, x, names): read_series_and_exog without regressors."""
    y, x, names, _ = read_series_and_exog(path, y_col, x_col, (), y_missing)
    return y, x, names


def read_series_and_exog(path, y_col=None, x_col=None, exog_cols=(), y_missing=False):
    """(y, x, names) from one file ('-' for standard input), every value a
    finite number. y_col, x_col: header names or column numbers from 1; y is
    by default the column named y if there is one, else the first; x is read
    only when x_col names it (else x is None). names: the header's names of
    the two columns, or "column N" without a header (None for an x not
    read). With y_missing, a missing value or a NaN in y is read as NaN (a
    missing period); otherwise it is an error, as a missing x always is.
    exog_cols: the columns of regressors of the mean, each read as y is
    (its missing values NaN, which the model takes only where y is
    missing); the fourth value is a dict of them by name, in order."""
    name, data = _load(path)
    fields, has_header = _core.first_line(data)
    header = fields if has_header else []
    yc = str(y_col) if y_col is not None else ("y" if "y" in header else "1")
    xc = None if x_col is None else str(x_col)
    y, x = _read(name, data, yc, xc or "", xc is not None, True, y_missing)

    def column_name(column):
        if column is None:
            return None
        if column.isascii() and column.isdigit():
            i = int(column) - 1
            return header[i] if i < len(header) else f"column {column}"
        return column

    exog = {}
    for col in exog_cols:
        col = str(col)
        values, _ = _read(name, data, col, "", False, True, True)
        label = column_name(col)
        if label in exog:
            raise DataError(f"{name}: --exog-col names the column {label!r} twice")
        exog[label] = values
    return y, x, (column_name(yc), column_name(xc)), exog
