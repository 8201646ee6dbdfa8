"""Saved results (res.save, zantrel.load) and pickled ones: the results read
back print the same numbers to the bit; a file of a newer version, a
truncated or changed file is refused with a clear message; a link is never
written through."""
import hashlib
import os
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import zantrel
from zantrel import saving

GARCH = dict(phi=0.8, sigma_eta=0.5, sigma_eps=1.0, beta=0.6, alpha=0.25)


def _quiet(make):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make()


def _dated_fit():
    """A fit with regressors, multipliers, gaps and monthly dates."""
    T = 120
    index = pd.date_range("2001-01-01", periods=T, freq="MS")
    rng = np.random.default_rng(3)
    exog = pd.DataFrame({"trend": np.arange(T) / 50.0, "shock": rng.standard_normal(T)},
                        index=index)
    y = zantrel.simulate(T, **GARCH, seed=4) + exog.to_numpy() @ [0.5, -0.8]
    y[[7, 8, 60]] = np.nan
    x = pd.Series(np.where(np.arange(T) % 12 == 0, 2.0, 1.0), index=index, name="calendar")
    model = zantrel.GarchStateSpace(pd.Series(y, index=index, name="sales"), x, exog)
    return _quiet(model.fit)


def _case(name):
    if name == "regressors and dates":
        return _dated_fit()
    if name == "diffuse, fixed, arrays":
        y = zantrel.simulate(80, **GARCH, seed=5)
        y[:2] = np.nan
        model = zantrel.GarchStateSpace(y, init="diffuse", mean="zero")
        return _quiet(lambda: model.fit(fixed={"alpha": 0.2}, cov_type="classic"))
    if name == "given parameters, quarters, known start":
        index = pd.period_range("1960Q1", periods=60, freq="Q")
        y = pd.Series(zantrel.simulate(60, **GARCH, seed=6), index=index, name="infl")
        model = zantrel.GarchStateSpace(y, init="known", a0=0.5, p0=2.0)
        return _quiet(lambda: model.filter(dict(GARCH, mu=0.1)))
    if name in ("text labels, negative NaN", "stepped range, multipliers"):
        y = zantrel.simulate(30, **GARCH, seed=7)
        # A NaN with its sign bit set, as arithmetic can leave one.
        y[[3, 4]] = np.copysign(np.nan, -1.0)
        if name.startswith("text"):
            index = pd.Index([f"w{i:02d}" for i in range(30)], name="week")
        else:
            index = pd.RangeIndex(100, 160, 2)
        x = None
        if name.startswith("stepped"):
            x = pd.Series(np.linspace(0.5, 1.5, 30), index=index, name="hours")
        model = _quiet(lambda: zantrel.GarchStateSpace(pd.Series(y, index=index), x))
        return _quiet(lambda: model.filter(dict(GARCH, mu=0.0)))
    if name == "hourly dates in a time zone":
        index = pd.date_range("2020-03-28 22:00", periods=40, freq="H", tz="Europe/Paris")
        y = pd.Series(zantrel.simulate(40, **GARCH, seed=8), index=index)
        return _quiet(lambda: zantrel.GarchStateSpace(y, mean="zero").filter(GARCH))
    if name == "appended":
        res = _dated_fit()
        index = pd.date_range("2011-01-01", periods=3, freq="MS")
        exog = pd.DataFrame({"trend": [2.4, 2.42, 2.44], "shock": [0.1, -0.3, 0.2]},
                            index=index)
        return _quiet(lambda: res.append(pd.Series([1.0, np.nan, 1.5], index=index),
                                         x=[1.0, 1.0, 2.0], exog=exog))
    raise KeyError(name)


CASES = ["regressors and dates", "diffuse, fixed, arrays",
         "given parameters, quarters, known start", "appended", "text labels, negative NaN",
         "stepped range, multipliers", "hourly dates in a time zone"]


def _bits(a):
    return np.asarray(a, dtype=float).view(np.uint64)


def _printed(res):
    """What a user reads of the results."""
    steps = 4
    kw = {}
    if res.model.x is not None:
        kw["x"] = np.ones(steps)
    if res.model.exog is not None:
        kw["exog"] = np.ones((steps, res.model.k_exog))
    return {"summary": str(res.summary()), "repr": repr(res),
            "forecast": _quiet(lambda: res.get_forecast(steps, seed=1, **kw)).summary_frame()
            .to_string(float_format=repr),
            "smoothed": repr(np.asarray(res.smoothed_state).tolist()),
            "warnings": repr(res.warning_list), "index": repr(res.model.index)}


@pytest.mark.parametrize("name", CASES)
def test_saved_results_read_back_to_the_bit(name, tmp_path):
    res = _case(name)
    path = tmp_path / "fit.zantrel"
    res.save(path)
    back = zantrel.load(path)
    assert back is not res and isinstance(back, zantrel.GarchStateSpaceResults)
    for what in ("params", "bse", "tvalues", "pvalues"):
        a, b = getattr(res, what), getattr(back, what)
        assert a.index.equals(b.index), what
        np.testing.assert_array_equal(_bits(a), _bits(b), err_msg=what)
    np.testing.assert_array_equal(_bits(res.cov_params()), _bits(back.cov_params()))
    assert _bits(res.llf) == _bits(back.llf) and _bits(res.aic) == _bits(back.aic)
    assert _printed(back) == _printed(res)
    # Read back, saved again: the same bytes.
    again = tmp_path / "again.zantrel"
    back.save(again)
    assert again.read_bytes() == path.read_bytes()


def _written(tmp_path):
    path = tmp_path / "fit.zantrel"
    _case("diffuse, fixed, arrays").save(path)
    return path, path.read_bytes()


def _with_header(payload, version=saving.VERSION):
    digest = hashlib.sha256(payload).hexdigest()
    return f"{saving.FORMAT} {version}\nsha256 {digest} {len(payload)}\n".encode() + payload


def test_file_of_a_newer_version_is_refused(tmp_path):
    path, blob = _written(tmp_path)
    payload = blob.split(b"\n", 2)[2]
    path.write_bytes(_with_header(payload, saving.VERSION + 1))
    with pytest.raises(ValueError) as e:
        zantrel.load(path)
    message = str(e.value)
    assert "\n" not in message
    assert f"newer zantrel (format version {saving.VERSION + 1}" in message
    # The same payload under this version's header loads.
    path.write_bytes(_with_header(payload))
    assert zantrel.load(path).params.equals(_case("diffuse, fixed, arrays").params)


@pytest.mark.parametrize("cut, message", [
    (lambda b: b[:0], "no header line"),
    (lambda b: b[:9], "truncated: the file ends inside its header"),
    (lambda b: b[:b.index(b"\n") + 30], "truncated: the file ends inside its header"),
    (lambda b: b[:len(b) // 2], "truncated: "),
    (lambda b: b[:-1], "truncated: "),
], ids=["empty", "in the first line", "in the second line", "half the payload",
        "the last byte"])
def test_truncated_file_is_refused(tmp_path, cut, message):
    path, blob = _written(tmp_path)
    path.write_bytes(cut(blob))
    with pytest.raises(ValueError, match=message):
        zantrel.load(path)


def _flip(blob, at):
    b = bytearray(blob)
    b[at] ^= 0x01
    return bytes(b)


@pytest.mark.parametrize("where, message", [
    (lambda b: len(b) // 2, "does not match its checksum"),
    (lambda b: len(b) - 3, "does not match its checksum"),
    # A digit of a number in the payload: JSON that still parses.
    (lambda b: b.index(b'"llf":') + 8, "does not match its checksum"),
    (lambda b: b.index(b"sha256 ") + 10, "does not match its checksum|corrupted"),
    (lambda b: b.index(b"\n", b.index(b"sha256")) - 1, "truncated|corrupted"),
    (lambda b: 2, "not a zantrel results file"),
], ids=["mid payload", "near the end", "a digit", "the checksum", "the length",
        "the format's name"])
def test_changed_byte_is_refused(tmp_path, where, message):
    path, blob = _written(tmp_path)
    path.write_bytes(_flip(blob, where(blob)))
    with pytest.raises(ValueError, match=message):
        zantrel.load(path)


def test_other_files_are_refused(tmp_path):
    path = tmp_path / "data.csv"
    path.write_text("y\n1.0\n2.0\n")
    with pytest.raises(ValueError, match="not a zantrel results file"):
        zantrel.load(path)
    with pytest.raises(ValueError, match="cannot read"):
        zantrel.load(tmp_path / "absent.zantrel")
    # A well-formed file whose payload is not results.
    path.write_bytes(_with_header(b'{"data": {}}'))
    with pytest.raises(ValueError, match="malformed results"):
        zantrel.load(path)


@pytest.mark.parametrize("target", ["file", "absent"])
def test_link_is_refused_and_left_as_it_was(tmp_path, target):
    res = _case("diffuse, fixed, arrays")
    pointed = tmp_path / "kept.zantrel"
    if target == "file":
        pointed.write_bytes(b"the user's file\n")
    link = tmp_path / "link.zantrel"
    link.symlink_to(pointed)
    with pytest.raises(ValueError, match="is a link"):
        res.save(link)
    assert link.is_symlink() and os.readlink(link) == str(pointed)
    if target == "file":
        assert pointed.read_bytes() == b"the user's file\n"
    else:
        assert not pointed.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["link.zantrel"] + (["kept.zantrel"] if target == "file" else []))


def test_save_replaces_a_file_and_refuses_a_folder_or_an_input(tmp_path):
    res = _case("diffuse, fixed, arrays")
    path = tmp_path / "fit.zantrel"
    path.write_bytes(b"old")
    res.save(path)
    assert zantrel.load(path).summary().as_text() == res.summary().as_text()
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(ValueError):
        res.save(folder)
    assert folder.is_dir() and not any(folder.iterdir())
    data = tmp_path / "data.csv"
    data.write_text("y\n1.0\n")
    with pytest.raises(ValueError, match="input"):
        res.save(data, inputs=[data])
    assert data.read_text() == "y\n1.0\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv", "fit.zantrel", "folder"]


def test_extended_results_are_saved_with_the_state_they_start_from(tmp_path):
    """Results of extend() start from another sample's end state (a, P, h),
    which the file holds: read back, their filter, terms and forecasts are
    the same bits."""
    res = _dated_fit()
    index = pd.date_range("2011-01-01", periods=6, freq="MS")
    exog = pd.DataFrame({"trend": 2.4 + np.arange(6) / 50.0,
                         "shock": [0.3, -1.1, 0.4, 2.0, -0.5, 0.9]}, index=index)
    ext = _quiet(lambda: res.extend(pd.Series([1.0, 1.2, 0.1, 0.8, 2.0, 1.1], index=index),
                                    x=np.ones(6), exog=exog))
    ext.save(tmp_path / "ext.zantrel")
    back = zantrel.load(tmp_path / "ext.zantrel")
    np.testing.assert_array_equal(_bits(back.rows), _bits(ext.rows))
    np.testing.assert_array_equal(_bits(back.llf_obs), _bits(ext.llf_obs))
    assert _bits(back.llf) == _bits(ext.llf)
    future = pd.DataFrame({"trend": [2.6, 2.62], "shock": [0.0, 0.0]})
    np.testing.assert_array_equal(_bits(back.forecast(2, exog=future)),
                                  _bits(ext.forecast(2, exog=future)))


@pytest.mark.parametrize("name", CASES)
def test_pickled_results_and_model_round_trip(name):
    res = _case(name)
    before = _printed(res)  # the caches (filter outputs, smoother) filled
    back = pickle.loads(pickle.dumps(res))
    assert _printed(back) == before
    np.testing.assert_array_equal(_bits(back.params), _bits(res.params))
    model = pickle.loads(pickle.dumps(res.model))
    assert repr(model) == repr(res.model)
    refit = _quiet(lambda: model.filter(res.params))
    np.testing.assert_array_equal(_bits(refit.llf), _bits(res.model.filter(res.params).llf))
