"""Reading y and x from the text files the runner reads.

Fields are separated by commas when the line holds one, otherwise by blanks
and tabs; one trailing comma is allowed; a field may be quoted. Blank lines
are skipped. The first line is a header when none of its fields is a number
or a missing marker. A missing value (empty, NA, NaN, null) or a non-finite
number is an error naming the file, the line and the column.
"""
import math
import sys

MISSING = {"", "na", "n/a", "nan", "null", "none", "."}


class DataError(ValueError):
    """Bad input data; the message names the file, line and column."""


def _unquote(field):
    field = field.strip()
    if len(field) >= 2 and field[0] == field[-1] and field[0] in "\"'":
        field = field[1:-1].strip()
    return field


def _fields(line):
    if "," in line:
        parts = line.split(",")
    else:
        parts = line.split()
    return [_unquote(p) for p in parts]


def _number(field):
    try:
        return float(field)
    except ValueError:
        return None


def _pick(choice, header, count, default, what, label):
    """Index of the column named or numbered (from 1) by choice."""
    if choice is None:
        return default
    if header is not None and choice in header:
        return header.index(choice)
    if str(choice).isdigit() and 1 <= int(choice) <= count:
        return int(choice) - 1
    names = f" (columns: {', '.join(header)})" if header else ""
    raise DataError(f"{label}: no column {choice!r} for {what}{names}; "
                    f"give a header name or a number from 1 to {count}")


def read_series(path, y_col=None, x_col=None):
    """(y, x, names) from one file ('-' for standard input). x is None when
    the file has a single column and no x column is asked for. y_col, x_col:
    header names or column numbers from 1; by default the column named y (x)
    if there is one, else the first (second)."""
    label = "<stdin>" if path == "-" else str(path)
    if path == "-":
        text = sys.stdin.read()
    else:
        try:
            with open(path, encoding="utf-8-sig") as f:
                text = f.read()
        except OSError as e:
            raise DataError(f"{label}: cannot read: {e.strerror}") from None
    rows = []
    header = None
    count = None
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        fields = _fields(line)
        # One trailing comma closes the line rather than opening an empty field.
        if (len(fields) > 1 and fields[-1] == "" and line.rstrip().endswith(",")
                and (count is None or len(fields) == count + 1)):
            fields.pop()
        if count is None:
            count = len(fields)
            if not any(_number(f) is not None or f.lower() in MISSING for f in fields):
                header = fields
                continue
        if len(fields) != count:
            raise DataError(f"{label}:{number}: expected {count} fields, found {len(fields)}")
        rows.append((number, fields))
    if not rows:
        raise DataError(f"{label}: no data" + (" after the header line" if header else
                                               " (empty file)"))

    yi = _pick(y_col, header, count, header.index("y") if header and "y" in header else 0,
               "y", label)
    x_default = (header.index("x") if header and "x" in header
                 else (1 if count > 1 and yi == 0 else None))
    xi = _pick(x_col, header, count, x_default, "x", label)
    if xi is not None and xi == yi:
        raise DataError(f"{label}: y and x are the same column ({yi + 1})")

    def column_name(i):
        return f"column {i + 1}" + (f" ({header[i]})" if header else "")

    columns = {yi: [], xi: []} if xi is not None else {yi: []}
    for number, fields in rows:
        for i, values in columns.items():
            field = fields[i]
            where = f"{label}:{number}: {column_name(i)}"
            if field.lower() in MISSING:
                raise DataError(f"{where} is missing ({field or 'empty'!s}); "
                                "the model needs every value")
            value = _number(field)
            if value is None:
                raise DataError(f"{where}: {field!r} is not a number")
            if not math.isfinite(value):
                raise DataError(f"{where}: {field!r} is not finite")
            values.append(value)
    names = (header[yi] if header else "y", header[xi] if header and xi is not None else "x")
    return columns[yi], (columns[xi] if xi is not None else None), names
