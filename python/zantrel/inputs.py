"""The data a model takes: one series checked and copied, the regressors
of its mean, and the real numbers of its arguments. Numbers only: booleans, complex numbers, dates,
text and None are refused rather than converted."""
import numbers

import numpy as np

from .parameters import ALL_NAMES, MAX_EFFECTS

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


def _exog_values(exog, index, size, observed):
    """(T x k float64 C-contiguous read-only array, names) of the regressors
    of the mean: a DataFrame's columns name them, a Series its name, an
    array's columns are exog0, exog1, ...; a pandas exog is aligned with a
    pandas y by index, as x is. Finite wherever y is observed."""
    import pandas as pd
    if isinstance(exog, pd.Series):
        exog = exog.to_frame(name=exog.name if exog.name is not None else "exog0")
    if isinstance(exog, pd.DataFrame):
        names = [str(c) for c in exog.columns]
        if index is not None and not exog.index.equals(index):
            if (len(exog.index) == len(index) and exog.index.is_unique and index.is_unique
                    and exog.index.isin(index).all()):
                exog = exog.iloc[exog.index.get_indexer(index)]
            else:
                lost = index[~index.isin(exog.index)]
                where = f" (y's label {lost[0]!r} is not in exog's index)" if len(lost) else ""
                raise ValueError("exog's index differs from y's" + where + "; align them, or "
                                 "give a plain array to match by position")
        _check_exog_names(names)
        bad = [(n, dt) for n, dt in zip(names, exog.dtypes) if dt.kind not in "iuf"]
        if bad:
            raise ValueError(f"exog column {bad[0][0]!r} does not hold real numbers "
                             f"({bad[0][1]}); give numeric regressors (dummies as 0 and 1)")
        a = exog.to_numpy(dtype=float)
    else:
        a = np.asarray(exog)
        if a.dtype.kind not in "iuf":
            raise ValueError(f"exog must hold real numbers, got {a.dtype}")
        a = a.astype(float)
        if a.ndim == 1:
            a = a[:, None]
        if a.ndim != 2:
            raise ValueError(f"exog must be a T x k array (one row per period), got shape "
                             f"{a.shape}")
        names = [f"exog{j}" for j in range(a.shape[1])]
    if a.shape[0] != size:
        raise ValueError(f"exog has {a.shape[0]} rows but y has {size} periods; they must be "
                         "equally long")
    if a.shape[1] == 0:
        raise ValueError("exog has no columns; leave it out for a model without regressors")
    if a.shape[1] > MAX_EFFECTS:
        raise ValueError(f"exog has {a.shape[1]} columns; the model takes at most "
                         f"{MAX_EFFECTS} regressors")
    _check_exog_names(names)
    bad = ~np.isfinite(a) & observed[:, None]
    if bad.any():
        t, j = np.argwhere(bad)[0]
        raise ValueError(f"exog column {names[j]!r} is not finite ({a[t, j]!r}) at index {t}, "
                         "where y is observed; regressors are needed in every observed period")
    a = np.ascontiguousarray(a)
    a.setflags(write=False)
    return a, tuple(names)


def _check_exog_names(names):
    """Refuses a regressor named as one of the model's own parameters, and
    two regressors of one name."""
    clash = [n for n in names if n in ALL_NAMES]
    if clash:
        raise ValueError(f"exog column {clash[0]!r} has the name of one of the model's own "
                         f"parameters ({', '.join(ALL_NAMES)}); rename it")
    seen = set()
    for n in names:
        if n in seen:
            raise ValueError(f"exog has two columns named {n!r}; give each its own name")
        seen.add(n)


def _future_exog(model, exog, steps, what):
    """The regressors of `steps` periods after (or instead of) the sample, as
    a steps x k array: refused when the model has regressors and none are
    given, or when the model has none and some are."""
    if model.exog is None:
        if exog is not None:
            raise ValueError(f"{what}: the model has no regressors (exog); give no exog")
        return None
    if exog is None:
        raise ValueError(f"{what} needs exog: the values of the regressors "
                         f"{', '.join(model.exog_names)} for the {steps} period"
                         f"{'s' if steps != 1 else ''}")
    import pandas as pd
    if isinstance(exog, pd.Series):
        exog = exog.to_frame()
    if isinstance(exog, pd.DataFrame):
        names = [str(c) for c in exog.columns]
        if names != list(model.exog_names) and set(names) == set(model.exog_names):
            exog = exog[[c for n in model.exog_names for c in exog.columns if str(c) == n]]
        elif names != list(model.exog_names) and not all(
                n.startswith("exog") for n in model.exog_names):
            missing = [n for n in model.exog_names if n not in names]
            raise ValueError(f"{what}: exog lacks the regressors {missing}" if missing else
                             f"{what}: exog's columns {names} are not the model's "
                             f"{list(model.exog_names)}")
        a = exog.to_numpy(dtype=float)
    else:
        a = np.asarray(exog, dtype=float)
        if a.ndim == 1 and model.k_exog == 1:
            a = a[:, None]
        elif a.ndim == 1 and steps == 1:
            a = a[None, :]
    if a.ndim != 2 or a.shape != (steps, model.k_exog):
        raise ValueError(f"{what}: exog must hold {steps} row{'s' if steps != 1 else ''} of "
                         f"the {model.k_exog} regressors ({', '.join(model.exog_names)}), got "
                         f"shape {a.shape}")
    if not np.all(np.isfinite(a)):
        raise ValueError(f"{what}: exog must be finite")
    return np.ascontiguousarray(a)
