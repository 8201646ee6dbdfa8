"""Saved results: res.save(path) and zantrel.load(path).

The file holds what rebuilds the results, not the results themselves: the
data (y, x, the regressors, the index with its dates), the model's
options, the parameters, the fixed values, the covariance, its type and
the fit's outcome. load() builds the model from that data with the
model's constructor and the results at the saved parameters with the
results' constructor, so every number the results print is computed as
it was the first time, to the bit. Nothing in the file is executed: the
payload is JSON (floats written with the shortest form that reads back to
the same double), never a pickle.

The file:

    zantrel-results 1                       the format's name and version
    sha256 <64 hex digits> <payload bytes>  the payload's checksum and length
    <payload: one JSON object, UTF-8>

A file of a newer version is refused; a truncated file, a changed byte or
a header that is not this format's gives a ValueError naming the file and
what is wrong, never a results object.
"""
import hashlib
import json
import os
import warnings

import numpy as np
import pandas as pd

import zantrel.exceptions as exceptions
import zantrel.files as files

FORMAT = "zantrel-results"
VERSION = 1


# -- values <-> JSON ---------------------------------------------------------

def _plain(value):
    """value with numpy arrays and scalars made JSON values; an array is
    tagged so that it reads back as one."""
    if isinstance(value, np.ndarray):
        return {"__ndarray__": value.tolist(), "dtype": value.dtype.str}
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        if not all(isinstance(k, str) for k in value):
            raise ValueError(f"cannot save a mapping with keys that are not text: {value!r}")
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    raise ValueError(f"cannot save a value of type {type(value).__name__}: {value!r}")


def _restored(value):
    if isinstance(value, dict):
        if set(value) == {"__ndarray__", "dtype"}:
            return np.array(value["__ndarray__"], dtype=np.dtype(value["dtype"]))
        return {k: _restored(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_restored(v) for v in value]
    return value


def _floats(a):
    return None if a is None else np.asarray(a, dtype=float).tolist()


def _label(name, what):
    if name is None or isinstance(name, (str, int)) and not isinstance(name, bool):
        return name
    raise ValueError(f"cannot save {what} named {name!r}: only a text or integer name is kept")


def _index_payload(index):
    """The index as JSON: dates as nanoseconds since 1970 with the
    frequency and time zone, periods as ordinals with the frequency, a
    range as its bounds, integer or text labels as themselves."""
    if index is None:
        return None
    name = _label(index.name, "an index")
    if isinstance(index, pd.DatetimeIndex):
        return {"kind": "datetime", "ns": index.asi8.tolist(), "name": name,
                "freq": None if index.freq is None else index.freqstr,
                "tz": None if index.tz is None else str(index.tz)}
    if isinstance(index, pd.PeriodIndex):
        return {"kind": "period", "ordinals": index.asi8.tolist(), "freq": index.freqstr,
                "name": name}
    if isinstance(index, pd.RangeIndex):
        return {"kind": "range", "start": index.start, "stop": index.stop, "step": index.step,
                "name": name}
    if index.dtype.kind in "iu":
        return {"kind": "integer", "values": [int(v) for v in index], "dtype": index.dtype.str,
                "name": name}
    if index.dtype.kind == "f":
        return {"kind": "float", "values": index.to_numpy().tolist(), "name": name}
    if index.dtype == object and all(isinstance(v, str) for v in index):
        return {"kind": "labels", "values": list(index), "name": name}
    raise ValueError(f"cannot save data over a {type(index).__name__} of {index.dtype}: the "
                     "file keeps dates, periods, integers, floats or text labels")


def _index(p):
    if p is None:
        return None
    kind, name = p["kind"], p["name"]
    if kind == "datetime":
        index = pd.DatetimeIndex(np.array(p["ns"], dtype="datetime64[ns]"), name=name)
        if p["tz"] is not None:
            index = index.tz_localize("UTC").tz_convert(p["tz"])
        return index if p["freq"] is None else pd.DatetimeIndex(index, freq=p["freq"])
    if kind == "period":
        return pd.PeriodIndex(pd.arrays.PeriodArray(np.array(p["ordinals"], dtype=np.int64),
                                                    dtype=pd.PeriodDtype(p["freq"])), name=name)
    if kind == "range":
        return pd.RangeIndex(p["start"], p["stop"], p["step"], name=name)
    if kind == "integer":
        return pd.Index(np.array(p["values"], dtype=np.dtype(p["dtype"])), name=name)
    if kind == "float":
        return pd.Index(np.array(p["values"], dtype=float), name=name)
    if kind == "labels":
        return pd.Index(p["values"], dtype=object, name=name)
    raise ValueError(f"unknown kind of index {kind!r}")


# -- results <-> payload -----------------------------------------------------

def _payload(res):
    from ._version import __version__
    m = res.model
    data = {"y": _floats(m.y), "x": _floats(m.x),
            "exog": None if m.exog is None else np.asarray(m.exog, dtype=float).tolist(),
            "exog_names": list(m.exog_names), "endog_name": m.endog_name,
            "x_name": m.exog_name, "index": _index_payload(m.index)}
    model = {"mean": m.mean, "init": m.init, "a0": m.a0, "p0": m.p0, "dist": m.dist,
             "h0": m.h0}
    origin = getattr(res, "_origin_notes", None)
    results = {"params": _floats(res._full_params), "fixed": _plain(dict(res.fixed)),
               "free": [int(k) for k in res._free], "cov_type": res.cov_type,
               "cov": np.asarray(res._cov, dtype=float).tolist(), "llf": float(res.llf),
               "estimated": bool(res._estimated), "mle_retvals": _plain(dict(res.mle_retvals)),
               "warnings": [[category.__name__, str(message)]
                            for category, message in res.warning_list],
               "origin_notes": None if origin is None else [str(n) for n in origin],
               # The state the pass started from when not the model's (extend's).
               "start": None if res._start is None else _floats(res._start)}
    return {"zantrel": __version__, "data": data, "model": model, "results": results}


def _warning_class(name):
    category = getattr(exceptions, name, None)
    if not (isinstance(category, type) and issubclass(category, Warning)):
        raise ValueError(f"unknown warning class {name!r}")
    return category


def _rebuild(p, model_class, results_class):
    """The results a payload describes, through the model's and the results'
    constructors (the classes given: this module imports neither)."""
    d, o, r = p["data"], p["model"], p["results"]
    index = _index(d["index"])
    y = np.array(d["y"], dtype=float)
    x = None if d["x"] is None else np.array(d["x"], dtype=float)
    exog = None
    if d["exog"] is not None:
        exog = pd.DataFrame(np.array(d["exog"], dtype=float).reshape(y.size, -1),
                            columns=list(d["exog_names"]), index=index)
    if index is not None:
        y = pd.Series(y, index=index)
        x = None if x is None else pd.Series(x, index=index)
    with warnings.catch_warnings():
        # The index's warnings were the fit's, and are in its warnings.
        warnings.simplefilter("ignore")
        model = model_class(y, x, exog, mean=o["mean"], init=o["init"], a0=o["a0"],
                                p0=o["p0"], dist=o.get("dist", "normal"), h0=o.get("h0", 1))
    model.endog_name, model.exog_name = d["endog_name"], d["x_name"]
    notes = [(_warning_class(name), message) for name, message in r["warnings"]]
    params, cov, free = np.array(r["params"], dtype=float), np.array(r["cov"], dtype=float), \
        list(r["free"])
    if "dist" not in o:
        # Saved before Student-t noise: six parameters before the effects;
        # nu (inf, normal noise) goes in as the seventh.
        params = np.insert(params, 6, np.inf)
        cov = np.insert(np.insert(cov, 6, np.nan, axis=0), 6, np.nan, axis=1)
        free = [k + 1 if k >= 6 else k for k in free]
    res = results_class(model, params,
                                 fixed=_restored(r["fixed"]), free=free,
                                 cov_type=r["cov_type"], mle_retvals=_restored(r["mle_retvals"]),
                                 notes=notes, cov=cov,
                                 llf=r["llf"], estimated=r["estimated"],
                                 start=r.get("start"))
    if r["origin_notes"] is not None:
        res._origin_notes = list(r["origin_notes"])
    return res


def _same_bits(a, b):
    """The same doubles to the bit, a NaN for a NaN (JSON keeps no NaN's sign
    or payload, and nothing prints them)."""
    a, b = np.atleast_1d(np.asarray(a, dtype=float)), np.atleast_1d(np.asarray(b, dtype=float))
    if a.shape != b.shape:
        return False
    nan = np.isnan(a)
    return (np.array_equal(nan, np.isnan(b))
            and np.array_equal(a[~nan].view(np.uint64), b[~nan].view(np.uint64)))


def _differences(res, back):
    """What the rebuilt results do not reproduce of res (empty when all)."""
    what = []
    for name, a, b in (("params", res._full_params, back._full_params),
                       ("covariance", res._cov, back._cov),
                       ("filter rows", res.rows, back.rows),
                       ("state after the sample", res.filter_end, back.filter_end)):
        if not _same_bits(a, b):
            what.append(name)
    if not _same_bits(res.llf, back.llf):
        what.append("log-likelihood")
    if not what and str(res.summary()) != str(back.summary()):
        what.append("summary")
    return what


def _encode(res):
    payload = json.dumps(_payload(res), ensure_ascii=False, separators=(",", ":")).encode()
    back = _rebuild(json.loads(payload), type(res.model), type(res))
    lost = _differences(res, back)
    if lost:
        raise ValueError("these results cannot be saved: rebuilt from their data and "
                         f"parameters they differ in the {', '.join(lost)}")
    digest = hashlib.sha256(payload).hexdigest()
    return f"{FORMAT} {VERSION}\nsha256 {digest} {len(payload)}\n".encode() + payload


# -- the file ----------------------------------------------------------------

def save(res, path, inputs=()):
    """Writes these results to path (see zantrel.saving): the data, the
    model's options, the parameters, the covariance and the fit's outcome,
    from which zantrel.load(path) rebuilds results that print the same
    numbers to the bit. The file is written as every file of the package
    is (zantrel.files.write_safely: a temporary in the target's folder
    moved into place, a user's file never lost; `inputs` are files it must
    not be, such as the data's); a path that is a link is refused, the
    link and its target left as they are."""
    path = os.fspath(path)
    if os.path.islink(path):
        raise ValueError(f"{path}: is a link; save writes a regular file or a new name, "
                         "never through a link (give the link's target itself)")
    blob = _encode(res)
    files.write_safely(path, lambda f: f.write(blob), inputs=inputs)


def _header(line, path):
    """The version on a first line '<FORMAT> <version>'."""
    name, _, version = line.partition(b" ")
    if name != FORMAT.encode() or not version.isdigit() or not version.isascii():
        raise ValueError(f"{path}: not a zantrel results file (the first line is not "
                         f"'{FORMAT} <version>')")
    return int(version)


def load(path, model_class, results_class):
    """The results res.save(path) wrote, rebuilt by the model's and the
    results' classes (zantrel.load gives the package's). Raises ValueError
    for a file that is not one, of a newer format version, truncated or
    changed (the payload's checksum)."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            blob = f.read()
    except OSError as e:
        raise ValueError(f"{path}: cannot read: {e.strerror}") from None
    first, sep, rest = blob.partition(b"\n")
    if not sep:
        if FORMAT.encode().startswith(first[:len(FORMAT)]) and first:
            raise ValueError(f"{path}: truncated: the file ends inside its header")
        raise ValueError(f"{path}: not a zantrel results file (no header line)")
    version = _header(first, path)
    if version > VERSION:
        raise ValueError(f"{path}: written by a newer zantrel (format version {version}; this "
                         f"one reads up to {VERSION}): load it with that version or later")
    if version < 1:
        raise ValueError(f"{path}: not a zantrel results file (format version {version})")
    second, sep, payload = rest.partition(b"\n")
    fields = second.split(b" ")
    if not sep:
        raise ValueError(f"{path}: truncated: the file ends inside its header")
    if (len(fields) != 3 or fields[0] != b"sha256" or len(fields[1]) != 64
            or not fields[2].isdigit()):
        raise ValueError(f"{path}: corrupted: the second line is not 'sha256 <checksum> "
                         "<length>'")
    length = int(fields[2])
    if len(payload) < length:
        raise ValueError(f"{path}: truncated: {len(payload)} of the payload's {length} bytes")
    if len(payload) > length:
        raise ValueError(f"{path}: corrupted: {len(payload) - length} bytes after the payload")
    if hashlib.sha256(payload).hexdigest().encode() != fields[1].lower():
        raise ValueError(f"{path}: corrupted: the payload does not match its checksum (sha256)")
    try:
        return _rebuild(json.loads(payload.decode("utf-8")), model_class, results_class)
    except (ValueError, KeyError, TypeError, IndexError, AttributeError) as e:
        raise ValueError(f"{path}: malformed results: {e}") from None
