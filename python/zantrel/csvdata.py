"""Reading y and x from the text files the runner reads.

Fields are separated by commas when the line holds one (a comma inside
double quotes separates nothing), otherwise by blanks and tabs; a field may
be in double quotes ("" inside is one quote). Empty fields at the end of a
line, from trailing commas, are dropped. Blank lines are skipped. The first
line is a header when none of its fields is a number or a missing marker. A
missing value (empty, NA, NaN, null) is a missing period in y when the
caller allows it and otherwise, like a non-finite number or bytes that are
not UTF-8, an error naming the file, the line and the column.

split_fields, meaningful, is_missing and runner_number are the runner's own
rules (tools/series.cpp); the plotting script reads y with them too.
"""
import codecs
import math
import re
import sys

MISSING = {"", "na", "n/a", "nan", "null", "none", "."}


class DataError(ValueError):
    """Bad input data; the message names the file, line and column."""


_BLANKS = " \t\r\f\v"
_BLANK_RUN = re.compile(f"[{_BLANKS}]+")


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
        return [_field_text(p) for p in _BLANK_RUN.split(line) if p]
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


def _decode(data, label):
    """UTF-8 text (a byte-order mark allowed); bytes that are not UTF-8 are
    an error naming the line and column they are on."""
    if data.startswith(codecs.BOM_UTF8):
        data = data[len(codecs.BOM_UTF8):]
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        start = data.rfind(b"\n", 0, e.start) + 1
        line = data.count(b"\n", 0, e.start) + 1
        raise DataError(f"{label}:{line}: not UTF-8 text (byte 0x{data[e.start]:02x} at "
                        f"character {len(data[start:e.start].decode('utf-8', 'replace')) + 1})"
                        "; save the file as UTF-8") from None


def read_series(path, y_col=None, x_col=None, y_missing=False):
    """(y, x, names) from one file ('-' for standard input). y_col, x_col:
    header names or column numbers from 1; y is by default the column named
    y if there is one, else the first; x is read only when x_col names it
    (else x is None). names: the header's names of the two columns, or
    "column N" without a header (None for an x not read). With y_missing, a
    missing marker or NaN in y is read as NaN (a missing period); otherwise
    it is an error, as a missing x always is."""
    label = "<stdin>" if path == "-" else str(path)
    if path == "-":
        stream = getattr(sys.stdin, "buffer", None)
        data = stream.read() if stream is not None else sys.stdin.read()
    else:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            raise DataError(f"{label}: cannot read: {e.strerror}") from None
        except MemoryError:
            raise DataError(f"{label}: not enough memory to read it") from None
    text = data if isinstance(data, str) else _decode(data, label)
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
    xi = _pick(x_col, header, count, None, "x", label)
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
                if i == yi and y_missing:
                    values.append(math.nan)
                    continue
                raise DataError(f"{where} is missing ({field or 'empty'!s}); "
                                + ("x is needed in every period" if i == xi
                                   else "the model needs every value"))
            value = _number(field)
            if value is None:
                raise DataError(f"{where}: {field!r} is not a number")
            if math.isnan(value) and i == yi and y_missing:
                values.append(math.nan)
                continue
            if not math.isfinite(value):
                raise DataError(f"{where}: {field!r} is not finite")
            values.append(value)

    def name(i):
        return None if i is None else (header[i] if header else f"column {i + 1}")

    names = (name(yi), name(xi))
    return columns[yi], (columns[xi] if xi is not None else None), names
