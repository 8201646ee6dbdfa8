"""The data's index as statsmodels' time-series models treat it: a date
index gets a frequency inferred when it has none, and the periods after the
sample are dated by it; a RangeIndex or an evenly stepped integer index goes
on with its step. `start` / `end` are positions (integers, negative from the
end), labels of the index, or dates (strings at the index's resolution, a
Timestamp, a Period), past the sample too when the index can be extended.

Where the index cannot be extended (dates without a frequency, text labels),
periods after the sample are numbered by position, with statsmodels' own
ValueWarning, as statsmodels does."""
import datetime
import os
import sys
import warnings

import numpy as np
import pandas as pd
from statsmodels.tools.sm_exceptions import ValueWarning

NO_FREQUENCY = ("A date index has been provided, but it has no associated frequency "
                "information and so will be ignored when e.g. forecasting.")
NOT_MONOTONIC = ("A date index has been provided, but it is not monotonic and so will be "
                 "ignored when e.g. forecasting.")
UNSUPPORTED = "An unsupported index was provided and will be ignored when e.g. forecasting."
NUMBERED = ("No supported index is available. Prediction results will be given with an "
            "integer index beginning at `start`.")


_PACKAGE = os.path.dirname(os.path.abspath(__file__))


def warn(message):
    """A ValueWarning pointed at the first caller outside the package."""
    level, frame = 2, sys._getframe(1)
    while frame is not None and os.path.dirname(os.path.abspath(
            frame.f_code.co_filename)) == _PACKAGE:
        level, frame = level + 1, frame.f_back
    warnings.warn(message, ValueWarning, stacklevel=level)


def _dated(index):
    return isinstance(index, (pd.DatetimeIndex, pd.PeriodIndex))


def standardize(index):
    """The model's index: a DatetimeIndex without a frequency gets the one
    pandas infers (with a ValueWarning saying which), or keeps none (with
    statsmodels' warning that forecasts will not be dated)."""
    if index is None:
        return None
    if isinstance(index, pd.DatetimeIndex) and index.freq is None:
        freq = index.inferred_freq if len(index) >= 3 else None
        if freq is not None:
            warn(f"No frequency information was provided, so inferred frequency {freq} "
                 "will be used.")
            index = pd.DatetimeIndex(index, freq=freq, name=index.name)
        else:
            warn(NO_FREQUENCY)
    if _dated(index) and not index.is_monotonic_increasing:
        warn(NOT_MONOTONIC)
    elif not _dated(index) and _step(index) is None:
        warn(UNSUPPORTED)
    return index


def _step(index):
    """The constant step of an integer index (RangeIndex included), or None."""
    if isinstance(index, pd.RangeIndex):
        return index.step
    if index.dtype.kind not in "iu" or index.size == 0:
        return None
    if index.size == 1:
        return 1
    d = np.diff(index.to_numpy().astype(np.int64))
    return int(d[0]) if d[0] != 0 and np.all(d == d[0]) else None


def extendable(index):
    """Whether periods after the sample can be labelled in the index's own terms."""
    if index is None:
        return False
    if _dated(index):
        return index.freq is not None and index.is_monotonic_increasing
    return _step(index) is not None


def after(index, steps):
    """The labels of the `steps` periods after the sample, or None when the
    index cannot be extended."""
    if not extendable(index):
        return None
    if _dated(index):
        make = pd.period_range if isinstance(index, pd.PeriodIndex) else pd.date_range
        return make(start=index[-1], periods=steps + 1, freq=index.freq, name=index.name)[1:]
    step = _step(index)
    first = int(index[-1]) + step
    if isinstance(index, pd.RangeIndex):
        return pd.RangeIndex(first, first + step * steps, step, name=index.name)
    return pd.Index(first + step * np.arange(steps, dtype=np.int64), name=index.name)


def span(index, T, start, end, warn_numbered=True):
    """The labels of positions start .. end (inclusive; either may lie past
    the sample's T periods). Numbered by position, with statsmodels'
    ValueWarning, when the periods past the sample cannot be labelled."""
    if index is None:
        return None
    if end < T:
        return index[start:end + 1]
    if not extendable(index):
        if warn_numbered:
            warn(NUMBERED)
        return pd.RangeIndex(start, end + 1)
    if _dated(index) and start < T:
        make = pd.period_range if isinstance(index, pd.PeriodIndex) else pd.date_range
        return make(start=index[start], periods=end - start + 1, freq=index.freq,
                    name=index.name)
    later = after(index, end - T + 1)
    if start >= T:
        return later[start - T:]
    return index[start:].append(later)


def _date_key(index, key):
    """key as a Timestamp or Period of the index's kind, or None when it is
    not a date."""
    if not isinstance(key, (str, datetime.date, np.datetime64, pd.Period)):
        return None
    try:
        if isinstance(index, pd.PeriodIndex):
            return pd.Period(key, freq=index.freq)
        return pd.Timestamp(key)
    except (ValueError, TypeError, OverflowError):
        return None


def locate(index, T, key, name, last):
    """The position (may be >= T, past the sample) of `key`: an integer
    position, a label, or a date for a date index. `last`: for a key that
    covers several periods ('2008' on a quarterly index), take its last
    period (an `end`) rather than its first (a `start`)."""
    if isinstance(key, (bool, np.bool_)):
        raise ValueError(f"{name}={key!r}: give a period number, a label or a date")
    if isinstance(key, (int, np.integer)):
        pos = int(key) + (T if key < 0 else 0)
        if pos < 0:
            raise ValueError(f"{name}={key!r} lies before the sample's first period "
                             f"(the sample has {T} periods)")
        return pos
    if index is None:
        raise ValueError(f"{name}={key!r} is not a period number, and the data has no index "
                         "to look a label up in")
    if _dated(index):
        date = _date_key(index, key)
        if date is None:
            raise ValueError(f"{name}={key!r} is neither a period number nor a date "
                             f"(the data is dated {index[0]} .. {index[-1]})")
        if index.size and date > index[-1]:
            if not extendable(index):
                raise ValueError(f"{name}={key!r} lies past the sample ({index[-1]}), and "
                                 "the index has no frequency to date the periods after it")
            make = pd.period_range if isinstance(index, pd.PeriodIndex) else pd.date_range
            run = make(start=index[-1], end=date, freq=index.freq)
            # The period holding `date` (date_range stops at or before it).
            beyond = len(run) - 1 + (0 if run[-1] == date else 1)
            return T - 1 + beyond
        try:
            loc = index.get_loc(key if isinstance(key, str) else date)
        except KeyError:
            raise ValueError(f"{name}={key!r} is not a date of the data (dated "
                             f"{index[0]} .. {index[-1]})") from None
    else:
        try:
            loc = index.get_loc(key)
        except (KeyError, TypeError):
            raise ValueError(f"{name}={key!r} is neither a period number nor a label of the "
                             "data") from None
    if isinstance(loc, slice):
        positions = np.arange(T)[loc]
    elif isinstance(loc, np.ndarray):
        positions = np.flatnonzero(loc) if loc.dtype == bool else loc
    else:
        return int(loc)
    if positions.size == 0:
        raise ValueError(f"{name}={key!r} matches no period of the data")
    return int(positions[-1] if last else positions[0])
