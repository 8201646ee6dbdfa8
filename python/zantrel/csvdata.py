"""Reading y and x from the text files the runner reads.

Fields are separated by commas when the line holds one (a comma inside
double quotes separates nothing), otherwise by blanks and tabs; a field may
be in double quotes ("" inside is one quote). Empty fields at the end of a
line, from trailing commas, are dropped. Blank lines are skipped. The first
line is a header when none of its fields is a number or a missing marker. A
missing value (empty, NA, NaN, null) or a non-finite number is an error
naming the file, the line and the column.

split_fields, meaningful, is_missing and runner_number are the runner's own
rules (tools/series.cpp); the plotting script reads y with them too.
"""
import math
import re
import sys

MISSING = {"", "na", "n/a", "nan", "null", "none", "."}


class DataError(ValueError):
    """Bad input data; the message names the file, line and column."""


_BLANKS = " \t\r\f\v"


def _field_text(text):
    text = text.strip(_BLANKS)
    if len(text) >= 2 and text[0] == text[-1] == '"':
        return text[1:-1].replace('""', '"')
    return text


def split_fields(line):
    """The fields of one line: split at commas outside double quotes when
    the line holds a comma, else at runs of blanks; each without the blanks
    around it and out of its quotes. A line of blanks has no fields."""
    if "," not in line:
        return [_field_text(p) for p in re.split(f"[{_BLANKS}]+", line) if p]
    fields, start, quoted = [], 0, False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == "," and not quoted:
            fields.append(_field_text(line[start:i]))
            start = i + 1
    fields.append(_field_text(line[start:]))
    return fields


def meaningful(fields):
    """How many fields are left without the empty ones at the end."""
    n = len(fields)
    while n and not fields[n - 1]:
        n -= 1
    return n


def is_missing(field):
    """The runner's missing value: empty, NA or N/A in any case."""
    return field.upper() in ("", "NA", "N/A")


_RUNNER_NUMBER = re.compile(r"-?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?"
                            r"|(?i:inf|infinity|nan(?:\([0-9A-Za-z_]*\))?))")


def runner_number(text):
    """The number the runner reads from a field, or None when it reads none:
    C++'s from_chars after one leading '+' (so no blanks, no '_' between
    digits, no hexadecimal, nothing out of a double's range)."""
    if text[:1] == "+" and text[1:2] not in ("", "+", "-"):
        text = text[1:]
    if not _RUNNER_NUMBER.fullmatch(text):
        return None
    body = text.lstrip("-").lower()
    if body.startswith("nan"):
        return math.nan
    value = float(text)
    if body.startswith("inf"):
        return value
    if math.isinf(value) or (value == 0 and body.split("e")[0].strip("0.")):
        return None  # out of a double's range: too large, or so small it reads as 0
    return value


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
        fields = split_fields(line)
        # Empty fields after the last column, from trailing commas, are not
        # fields; one within the columns is a missing value.
        kept = meaningful(fields)
        if count is None:
            count = kept or len(fields)
            fields = fields[:count]
            if not any(_number(f) is not None or f.lower() in MISSING for f in fields):
                header = fields
                continue
        if kept <= count < len(fields):
            del fields[count:]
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
