"""y and x from the data files zantrel-run reads, read by the runner's own
reader (tools/series.cpp, compiled into zantrel._core), so that the command
line, the plot script and the runner take every file alike. The rules are in
docs/GUIDE.md, "Data files"."""
import sys

import zantrel._core as _core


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


def _columns(name, data, header, y_col, x_col, y_missing, exog_cols=()):
    """(y, x, names, exog) of read_series from a loaded file and its header;
    exog: the columns exog_cols, each read as y is (its missing values NaN,
    which the model takes only where y is missing), a dict by name in order."""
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
        values = _regressor(name, data, col)
        label = column_name(col)
        if label in exog:
            raise DataError(f"{name}: --exog-col names the column {label!r} twice")
        exog[label] = values
    return y, x, (column_name(yc), column_name(xc)), exog


def _regressor(name, data, column):
    """A column of regressors, read as y is (missing values NaN); the
    reader's messages name it as the regressor it is, not as y."""
    try:
        return _read(name, data, column, "", False, True, True)[0]
    except DataError as e:
        text = str(e)
        if not text.startswith(name):
            raise
        where = text[len(name):].replace(" for y ", " for --exog-col ").replace(
            " for y:", " for --exog-col:").replace(" (y)", f" (--exog-col {column})")
        raise DataError(name + where) from None


def read_series(path, y_col=None, x_col=None, y_missing=False):
    """(y, x, names) from one file ('-' for standard input), every value a
    finite number. y_col, x_col: header names or column numbers from 1; y is
    by default the column named y if there is one, else the first; x is read
    only when x_col names it (else x is None). names: the header's names of
    the two columns, or "column N" without a header (None for an x not
    read). With y_missing, a missing value or a NaN in y is read as NaN (a
    missing period); otherwise it is an error, as a missing x always is."""
    name, data = _load(path)
    fields, has_header = _core.first_line(data)
    header = fields if has_header else []
    return _columns(name, data, header, y_col, x_col, y_missing)[:3]


_MISSING = ("", "na", "n/a")


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return "_" not in text


def _first_fields(data, has_header):
    """The first field of every line that holds data, by the reader's own
    splitting of a line (_core.first_line)."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    out = []
    for line in data.split(b"\n"):
        if not line.strip(b" \t\r"):
            continue
        fields = _core.first_line(line)[0]
        out.append(fields[0] if fields else "")
    return out[1:] if has_header else out


def _dates(texts):
    """A DatetimeIndex when every non-missing text is a date and one at
    least is not a number, else None."""
    present = [t for t in texts if t.strip().lower() not in _MISSING]
    if not present or all(_is_number(t) for t in present):
        return None
    if len(present) != len(texts):
        return None
    import pandas as pd
    try:
        index = pd.DatetimeIndex(pd.to_datetime(texts))
    except (ValueError, TypeError, OverflowError):
        return None
    return None if index.hasnans else index


UNNAMED = "(unnamed)"


def _named_index(data):
    """(data, unnamed): a header whose first field alone is empty, as pandas
    writes a frame or a Series with an unnamed index (",realint"), is that
    index's header; the field is named UNNAMED so that the line reads as a
    header. Other data come back as they are."""
    fields, has_header = _core.first_line(data)
    if has_header or len(fields) < 2 or fields[0].strip() or any(
            f.strip().lower() in _MISSING or _is_number(f.strip()) for f in fields[1:]):
        return data, False
    start = 3 if data.startswith(b"\xef\xbb\xbf") else 0
    while data[start:start + 1] in (b"\n", b"\r", b" ", b"\t"):
        start += 1
    comma = data.find(b",", start)
    end = data.find(b"\n", start)
    if comma < 0 or (0 <= end < comma):
        return data, False  # fields split by blanks: no empty first field to name
    data = data[:start] + UNNAMED.encode() + data[comma:]
    return data, _core.first_line(data)[1]


def read_dated(path, y_col=None, x_col=None, y_missing=False, exog_cols=()):
    """As read_series, and the dates: when the first column holds dates
    (not numbers) they come back as a DatetimeIndex named by the header
    (else None), and y is by default the column named y, else the column
    after the dates. A first column that is neither numbers nor dates, with
    y not named, is an error naming --y-col. The fifth value: the columns
    exog_cols as read_series reads regressors (a dict by name)."""
    name, data = _load(path)
    data, unnamed = _named_index(data)
    fields, has_header = _core.first_line(data)
    header = fields if has_header else []
    firsts = _first_fields(data, has_header)
    dates = _dates(firsts)
    if dates is not None and header:
        dates.name = None if unnamed else header[0] or None
    if y_col is None and "y" not in header:
        if dates is not None or unnamed:
            y_col = "2"
        else:
            odd = [t for t in firsts if t.strip().lower() not in _MISSING and not _is_number(t)]
            if odd:
                label = f" ({header[0]!r})" if header else ""
                raise DataError(f"{name}: column 1{label} holds {odd[0]!r}, which is neither "
                                "a number nor a date; name y's column with --y-col")
    y, x, names, exog = _columns(name, data, header, y_col, x_col, y_missing, exog_cols)
    if dates is not None and len(dates) != len(y):
        raise DataError(f"{name}: {len(dates)} dates in column 1 but {len(y)} values of y")
    return y, x, names, dates, exog


def read_regressors(path, names):
    """(dates, columns) of a file of regressors for periods to come: with a
    header, each of `names` is the column of that name; without one, the
    columns in the order of `names`, after a first column of dates when
    there is one. dates: a DatetimeIndex when the first column holds dates
    (else None); columns: one list of floats per name (NaN where missing)."""
    name, data = _load(path)
    data = _named_index(data)[0]
    fields, has_header = _core.first_line(data)
    header = fields if has_header else []
    dates = _dates(_first_fields(data, has_header))
    if header:
        for n in names:
            if n not in header:
                raise DataError(f"{name}: no column named {n!r} for the regressor {n} (the "
                                f"header has {', '.join(header)}); name the columns as the "
                                "data's header does, or give the regressors without a header "
                                "in the order of --exog-col")
        columns = list(names)
    else:
        skip = 1 if dates is not None else 0
        columns = [str(skip + j + 1) for j in range(len(names))]
    values = [_regressor(name, data, c) for c in columns]
    if dates is not None and len(dates) != len(values[0]):
        raise DataError(f"{name}: {len(dates)} dates in column 1 but {len(values[0])} rows "
                        "of regressors")
    return dates, values
