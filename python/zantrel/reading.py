"""y and x from the data files zantrel-run reads, read by the runner's own
reader (tools/series.cpp, compiled into zantrel._core), so that the command
line, the plot script and the runner take every file alike. The reader goes
a line at a time (none longer than 16 MiB) and keeps the numbers, never the
file's text. The rules are in docs/GUIDE.md, "Data files"."""
import os
import sys

import zantrel._core as _core


class DataError(ValueError):
    """Bad input data; the message names the file, line and column."""


_STDIN = "(standard input)"


def _source(path):
    """(name for messages, what the reader reads: a path, standard input's
    descriptor, or, for a standard input that has none, its bytes)."""
    if path == "-":
        stdin = sys.stdin
        if stdin is None:  # closed when Python started: nothing to read
            return _STDIN, b""
        try:
            return _STDIN, stdin.fileno()
        except (AttributeError, OSError, ValueError):
            pass
        stream = getattr(stdin, "buffer", None)
        data = stream.read() if stream is not None else stdin.read()
        return _STDIN, (data if isinstance(data, bytes)
                        else data.encode("utf-8", "surrogateescape"))
    path = os.fsdecode(os.fspath(path))
    return path, path


def _read(path, columns, finite, keep_first=False):
    """read_table's dict for the columns (column, label, may_be_missing,
    optional); bad data is a DataError."""
    name, source = _source(path)
    try:
        table = _core.read_table(name, source, columns, finite, keep_first)
    except ValueError as e:
        raise DataError(str(e)) from None
    except MemoryError:
        raise DataError(f"{name}: not enough memory to read it") from None
    table["name"] = name
    return table


def read_columns(path, y_col="", x_col="", with_x=True):
    """(y, x) as zantrel-run reads them with --y-col y_col --x-col x_col
    ("" for an option not given); x is None without with_x."""
    columns = [(str(y_col), "y", False, False)]
    if with_x:
        columns.append((str(x_col), "x", False, False))
    values = _read(path, columns, False)["values"]
    return values[0].tolist(), values[1].tolist() if with_x else None


def _wanted(y_col, x_col, y_missing, exog_cols, dated):
    """The columns to read in one pass. y not named: the column named y,
    the first, and (dated) the second are read, and the header and the
    first column decide which one y is. Every column is optional, its fault
    kept, so that the one chosen says its own."""
    if y_col is not None:
        ys = [str(y_col)]
    else:
        ys = ["y", "1", "2"] if dated else ["y", "1"]
    columns = [(c, "y", y_missing, True) for c in ys]
    if x_col is not None:
        columns.append((str(x_col), "x", False, True))
    for col in exog_cols:
        columns.append((str(col), f"--exog-col {col}", True, True))
    return ys, columns


def _regressor_error(message, column):
    """A regressor's fault named as the regressor it is: "column 2
    (--exog-col m1)", but "for --exog-col" where its column is looked for."""
    label = f"--exog-col {column}"
    return DataError(message.replace(f" for {label} ", " for --exog-col ")
                     .replace(f" for {label}:", " for --exog-col:"))


def _unnamed_index(header):
    """Whether the header's first field alone is empty: the unnamed index
    pandas writes (",realint"), which y is not."""
    return len(header) > 1 and header[0] == ""


def _pick(table, ys, y_col, dated_y):
    """Which of the y columns read is y."""
    if y_col is not None:
        return 0
    if "y" in table["header"]:
        return ys.index("y")
    if dated_y or ("2" in ys and _unnamed_index(table["header"])):
        return ys.index("2")
    return ys.index("1")


def _column_name(header, column):
    if column is None:
        return None
    if column.isascii() and column.isdigit():
        i = int(column) - 1
        return header[i] if i < len(header) else f"column {column}"
    return column


def _table(path, y_col, x_col, y_missing, exog_cols, dated):
    """(table, y, x, names, exog), y chosen as read_dated (dated) or
    read_series choose it."""
    ys, columns = _wanted(y_col, x_col, y_missing, exog_cols, dated)
    table = _read(path, columns, True, keep_first=dated)
    name, header = table["name"], table["header"]
    values, errors = table["values"], table["errors"]
    dates = _dates(table) if dated else None
    table["dates"] = dates
    if dated and y_col is None and "y" not in header and dates is None \
            and table["first_text"] >= 0 and not _unnamed_index(header):
        odd = table["first_text_value"]
        label = f" ({header[0]!r})" if header else ""
        raise DataError(f"{name}: column 1{label} holds {odd!r}, which is neither "
                        "a number nor a date; name y's column with --y-col")
    chosen = _pick(table, ys, y_col, dates is not None)
    n_y = len(ys)
    order = [chosen] + list(range(n_y, len(columns)))
    for i in order:
        if errors[i] is not None:
            if i >= n_y + (x_col is not None):
                raise _regressor_error(errors[i], exog_cols[i - n_y - (x_col is not None)])
            raise DataError(errors[i])
    y = values[chosen]
    x = values[n_y] if x_col is not None else None
    exog = {}
    for j, col in enumerate(exog_cols):
        label = _column_name(header, str(col))
        if label in exog:
            raise DataError(f"{name}: --exog-col names the column {label!r} twice")
        exog[label] = values[n_y + (x_col is not None) + j]
    names = (_column_name(header, ys[chosen]), _column_name(header, None if x_col is None
                                                             else str(x_col)))
    return table, y, x, names, exog


def read_series(path, y_col=None, x_col=None, y_missing=False):
    """(y, x, names) from one file ('-' for standard input), every value a
    finite number. y_col, x_col: header names or column numbers from 1; y is
    by default the column named y if there is one, else the first; x is read
    only when x_col names it (else x is None). names: the header's names of
    the two columns, or "column N" without a header (None for an x not
    read). With y_missing, a missing value or a NaN in y is read as NaN (a
    missing period); otherwise it is an error, as a missing x always is."""
    _, y, x, names, _ = _table(path, y_col, x_col, y_missing, (), False)
    return y.tolist(), None if x is None else x.tolist(), names


_MISSING = ("", "na", "n/a")


def _dates(table):
    """A DatetimeIndex when every row's first field is a date and one at
    least is not a number, else None. A missing date, and dates that do not
    increase, are errors naming the line."""
    if table["first_text"] < 0 or table["firsts"] is None:
        return None  # numbers (or nothing, or numbers among text): no dates
    texts, lines, name = table["firsts"], table["lines"], table["name"]
    import pandas as pd

    present = [t.strip().lower() not in _MISSING for t in texts]
    given = [t for t, p in zip(texts, present) if p]
    try:
        index = pd.DatetimeIndex(pd.to_datetime(given))
    except (ValueError, TypeError, OverflowError):
        return None
    if index.hasnans:
        return None
    if len(given) != len(texts):
        i = present.index(False)
        raise DataError(f"{name}:{lines[i]}: the date in column 1 is missing; every period "
                        "needs its date (or leave the column of dates out)")
    if len(index) > 1:
        steps = index[1:] <= index[:-1]
        if steps.any():
            i = int(steps.argmax()) + 1
            what = "the same as" if index[i] == index[i - 1] else "before"
            raise DataError(f"{name}:{lines[i]}: the date {texts[i].strip()!r} is {what} the "
                            f"one on line {lines[i - 1]} ({texts[i - 1].strip()!r}); the dates "
                            "must increase, oldest first")
    return index


def read_dated(path, y_col=None, x_col=None, y_missing=False, exog_cols=()):
    """As read_series, and the dates: when the first column holds dates
    (not numbers) they come back as a DatetimeIndex named by the header
    (else None), and y is by default the column named y, else the column
    after the dates. A first column that is neither numbers nor dates, with
    y not named, is an error naming --y-col; so is a missing date, and dates
    that do not increase. The fifth value: the columns exog_cols as
    read_series reads regressors (a dict by name)."""
    table, y, x, names, exog = _table(path, y_col, x_col, y_missing, exog_cols, True)
    dates = table["dates"]
    if dates is not None and table["header"]:
        dates.name = table["header"][0] or None
    return y, x, names, dates, exog


def read_regressors(path, names):
    """(dates, columns) of a file of regressors for periods to come: with a
    header, each of `names` is the column of that name; without one, the
    columns in the order of `names`, after a first column of dates when
    there is one. dates: a DatetimeIndex when the first column holds dates
    (else None); columns: one array of floats per name (NaN where missing)."""
    k = len(names)
    # Each regressor by its name, by its place, and by its place after dates:
    # the header and the first column decide, after the one pass.
    columns = [(str(n), f"--exog-col {n}", True, True) for n in names]
    columns += [(str(j + 1), f"--exog-col {n}", True, True) for j, n in enumerate(names)]
    columns += [(str(j + 2), f"--exog-col {n}", True, True) for j, n in enumerate(names)]
    table = _read(path, columns, True, keep_first=True)
    name, header = table["name"], table["header"]
    dates = _dates(table)
    if header:
        for n in names:
            if str(n) not in header:
                raise DataError(f"{name}: no column named {n!r} for the regressor {n} (the "
                                f"header has {', '.join(header)}); name the columns as the "
                                "data's header does, or give the regressors without a header "
                                "in the order of --exog-col")
        first = 0
    else:
        first = 2 * k if dates is not None else k
    values = []
    for j, n in enumerate(names):
        error = table["errors"][first + j]
        if error is not None:
            raise _regressor_error(error, str(n))
        values.append(table["values"][first + j])
    return dates, values
