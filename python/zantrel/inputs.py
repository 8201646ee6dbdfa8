"""The data a model takes: one series checked and copied, and the real
numbers of its arguments. Numbers only: booleans, complex numbers, dates,
text and None are refused rather than converted."""
import numbers

import numpy as np

_MAX_PERIODS = 2**31 - 1  # the core counts periods in a 32-bit int


def _real(label, value):
    """A Python float from a real number; text, booleans and None are refused."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"{label} must be a real number, got {value!r}")
    return float(value)


def _values(name, data, missing):
    """(float64 copy, pandas index or None, label or None) of one series.

    Takes numbers only: booleans, complex numbers, dates, text and None are
    refused rather than converted. NaN is a missing period where `missing`
    allows it; infinities never. The length is checked before anything is
    copied."""
    index = label = None
    try:
        import pandas as pd
    except ImportError:  # pragma: no cover - pandas is a dependency, but numpy input needs none
        pd = None
    if pd is not None and isinstance(data, pd.DataFrame):
        if data.shape[1] != 1:
            raise ValueError(f"{name} is a DataFrame with {data.shape[1]} columns; give one "
                             "column (a Series or a one-column DataFrame)")
        label, data = data.columns[0], data.iloc[:, 0]
    if pd is not None and isinstance(data, pd.Series):
        index = data.index
        label = data.name if label is None else label
        if pd.api.types.is_extension_array_dtype(data.dtype) and \
                pd.api.types.is_numeric_dtype(data.dtype) and \
                not pd.api.types.is_bool_dtype(data.dtype):
            data = data.to_numpy(dtype=float, na_value=np.nan)
        else:
            data = data.to_numpy()
    a = np.asarray(data)
    if a.ndim == 0:
        raise ValueError(f"{name} must be a series (one-dimensional), got the scalar {a.item()!r}")
    if a.ndim == 2 and a.shape[1] == 1:
        a = a[:, 0]
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {a.shape}")
    if a.size > _MAX_PERIODS:
        raise ValueError(f"{name} has {a.size} values; the model takes at most "
                         f"{_MAX_PERIODS} periods")
    kind = a.dtype.kind
    what = {"b": "booleans", "c": "complex numbers", "M": "dates", "m": "time spans",
            "U": "text", "S": "bytes", "V": "records"}.get(kind)
    if what:
        raise ValueError(f"{name} holds {what} ({a.dtype}); give real numbers")
    if kind == "O":
        for i, v in enumerate(a):
            if v is None:
                raise ValueError(f"{name} holds None at index {i}; a missing period is NaN"
                                 if missing else f"{name} holds None at index {i}")
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
                raise ValueError(f"{name} holds {v!r} at index {i}; give real numbers")
    try:
        a = np.array(a, dtype=np.float64)  # always a copy: the model keeps its own data
    except MemoryError:
        raise MemoryError(f"{name}: not enough memory for a copy of its {a.size} values "
                          f"({a.size * 8 / 2**30:.1f} GiB)") from None
    except OverflowError:
        raise ValueError(f"{name} holds a number too large for a double") from None
    bad = np.isinf(a) if missing else ~np.isfinite(a)
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{name} holds a non-finite value ({a[i]!r}) at index {i}"
                         + (f" and {int(bad.sum()) - 1} more" if bad.sum() > 1 else "")
                         + ("" if missing else "; x is needed in every period"))
    a.setflags(write=False)
    return a, index, label
