"""Many fits at once: the same bits as a serial loop on any engine, rows
that say why a fit failed, a lost worker, the bootstrap."""
import os
import signal
import time
import warnings

import numpy as np
import pandas as pd
import pytest

import zantrel
from zantrel import GarchStateSpace, fit_many

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
T, N = 150, 12
NAMES = [f"s{j}" for j in range(N)]


@pytest.fixture(scope="module")
def panel():
    """N series in columns and a variance multiplier per series; series 4
    is missing throughout (its fit fails), series 7 has a variance
    multiplier with a negative value (it fails too), series 2 misses a
    period."""
    y = np.column_stack([zantrel.simulate(T, **TRUE, seed=100 + j) for j in range(N)])
    x = np.column_stack([np.linspace(0.5, 1.5, T) + 0.1 * j for j in range(N)])
    y[:, 4] = np.nan
    y[30, 2] = np.nan
    x[10, 7] = -1.0
    return y, x


def serial(ys, xs, **kwargs):
    """The reference: each series fitted on its own, in this process."""
    model_kw = {k: kwargs.pop(k) for k in ("mean", "init", "a0", "p0") if k in kwargs}
    out = []
    for y, x in zip(ys, xs):
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                res = GarchStateSpace(y, x, **model_kw).fit(**kwargs)
            res.said = "; ".join(f"{w.category.__name__}: {w.message}" for w in caught)
            out.append(res)
        except ValueError as exc:
            out.append(exc)
    return out


def assert_matches(table, reference, index=None):
    """Every number of every row has the bits of the serial fit; a failed
    fit's row carries its error and NaNs."""
    assert len(table) == len(reference)
    if index is not None:
        assert list(table.index) == list(index)
    for (_, row), ref in zip(table.iterrows(), reference):
        if isinstance(ref, Exception):
            assert row["error", ""] == f"ValueError: {ref}"
            assert np.isnan(row["params"].to_numpy(float)).all() and np.isnan(row["llf", ""])
            assert not row["converged", ""]
            continue
        assert row["error", ""] == ""
        got = np.r_[row["params"].to_numpy(float), row["bse"].to_numpy(float), row["llf", ""]]
        names = list(ref.param_names)
        assert list(row["params"].index) == names
        want = np.r_[ref.params[names].to_numpy(), ref.bse[names].to_numpy(), ref.llf]
        np.testing.assert_array_equal(got, want)
        assert row["converged", ""] == ref.converged
        assert row["warnings", ""] == ref.said


@pytest.fixture(scope="module")
def reference(panel):
    y, x = panel
    return serial(y.T, x.T)


@pytest.fixture(scope="module")
def cluster():
    """A LocalCluster of three worker processes on loopback, closed after
    the module."""
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as c, Client(c) as client:
        yield client


FORMS = {
    "2-D array, x per series": lambda y, x: (y, x),
    "DataFrame, x as DataFrame": lambda y, x: (pd.DataFrame(y, columns=NAMES),
                                               pd.DataFrame(x, columns=NAMES)),
    "mapping": lambda y, x: ({f"s{j}": y[:, j] for j in range(N)},
                             {f"s{j}": x[:, j] for j in range(N)}),
    "list of arrays": lambda y, x: (list(y.T), list(x.T)),
    "generators": lambda y, x: ((c for c in y.T), (c for c in x.T)),
    "list of Series": lambda y, x: ([pd.Series(c) for c in y.T], [pd.Series(c) for c in x.T]),
    "generator of named Series": lambda y, x: (
        (pd.Series(c, name=n) for c, n in zip(y.T, NAMES)), [pd.Series(c) for c in x.T]),
    "list of Series, one unnamed": lambda y, x: (
        [pd.Series(c, name=None if j == 3 else NAMES[j]) for j, c in enumerate(y.T)],
        list(x.T)),
}


@pytest.mark.parametrize("form", FORMS)
def test_every_input_form_gives_the_serial_fits(panel, reference, form):
    ys, xs = FORMS[form](*panel)
    table = fit_many(ys, xs, scheduler="sync", chunksize=5)
    named = form in ("DataFrame, x as DataFrame", "mapping", "generator of named Series")
    assert_matches(table, reference, NAMES if named else range(N))
    errors = table["error"]
    assert "no observed value" in errors.iloc[4] and "x must be >= 0" in errors.iloc[7]
    assert (table["error"] == "").sum() == N - 2


def test_shared_x_series_of_different_lengths_and_model_arguments():
    ys = [zantrel.simulate(n, **TRUE, seed=n) for n in (80, 120, 0, 60)]
    x = np.linspace(1.0, 2.0, 120)
    table = fit_many(ys, x, scheduler="sync", mean="zero", init="known", a0=0.0, p0=1.0,
                     fixed={"alpha": 0.1}, cov_type="classic", method="bfgs")
    reference = serial(ys, [x] * 4, mean="zero", init="known", a0=0.0, p0=1.0,
                       fixed={"alpha": 0.1}, cov_type="classic", method="bfgs")
    assert_matches(table, reference)
    assert "x has 120 values but y has 80" in table["error", ""][0]
    assert table["error", ""][2] == ("ValueError: y is empty: the model needs at least one "
                                     "observation")
    assert table["params", "alpha"][1] == 0.1 and np.isnan(table["bse", "alpha"][1])


@pytest.mark.parametrize("n_workers, chunksize",
                         [(1, 1), (1, 5), (2, 2), (3, 12), (4, 5), (4, 1), (6, 4)])
def test_in_this_process_the_core_fits_one_chunk_at_a_time_on_the_threads_asked(
        panel, reference, monkeypatch, n_workers, chunksize):
    """The chunks go to the core one after another, each on n_workers
    threads, so the fits never run on more threads than asked (the next
    chunk is planned while one fits, not fitted beside it); a chunk of
    fewer series than threads gives each start search its share of them.
    The rows keep the series' order and the serial fits' bits."""
    import threading

    from zantrel import _core

    real = _core.fit_many
    lock = threading.Lock()
    inside, most, asked = [0], [0], []

    def watched(problems, threads=0, cancel=None):
        with lock:
            inside[0] += 1
            most[0] = max(most[0], inside[0])
            asked.append((len(problems), threads, {p["search"] for p in problems}))
        try:
            time.sleep(0.01)  # a chunk that fits at once would hide an overlap
            return real(problems, threads=threads, cancel=cancel)
        finally:
            with lock:
                inside[0] -= 1

    monkeypatch.setattr(_core, "fit_many", watched)
    y, x = panel
    table = fit_many(y, x, n_workers=n_workers, chunksize=chunksize)
    assert most[0] == 1
    assert {t for _, t, _ in asked} == {n_workers}
    # Series 4 and 7 fail before the core sees them.
    assert sum(n for n, _, _ in asked) == N - 2
    assert len(asked) == -(-N // chunksize)
    chunks = [range(j, min(N, j + chunksize)) for j in range(0, N, chunksize)]
    assert [s for _, _, s in asked] == [
        {max(1, n_workers // len(c))} if set(c) - {4, 7} else set() for c in chunks]
    assert_matches(table, reference, range(N))


def test_local_processes_give_the_serial_bits(panel, reference):
    y, x = panel
    assert_matches(fit_many(y, x, n_workers=2, chunksize=2, scheduler="processes"), reference)


def test_cluster_gives_the_serial_bits_and_the_results(panel, reference, cluster):
    y, x = panel
    for chunksize in (1, None):
        assert_matches(fit_many(y, x, client=cluster, chunksize=chunksize), reference)
    # the scheduler's address: a client connected for the call
    assert_matches(fit_many(y, x, client=cluster.scheduler_info()["address"]), reference)
    table, results = fit_many(y, x, client=cluster, return_results=True)
    assert list(results.index) == list(table.index)
    assert results[4] is None and results[7] is None
    for j in (0, 11):
        np.testing.assert_array_equal(results[j].rows, reference[j].rows)
        pd.testing.assert_series_equal(results[j].params, reference[j].params, check_exact=True)


def test_a_killed_worker_loses_no_series(cluster):
    """One of the cluster's worker processes is killed while it holds
    chunks; Dask runs them again elsewhere and the table is the serial one."""
    ys = [zantrel.simulate(100, **TRUE, seed=500 + j) for j in range(60)]
    reference = serial(ys, [None] * len(ys))
    pids = cluster.run(os.getpid)
    killed = []

    def kill_one(done, total):
        # The chunk submitted just before this report may not have reached a
        # worker yet, and short chunks can all finish before the scheduler is
        # asked: look for a busy worker for a while, and again at the next report.
        deadline = time.monotonic() + 2.0
        while not killed and time.monotonic() < deadline:
            busy = [addr for addr, keys in cluster.processing().items() if keys]
            if busy:
                killed.append(pids[busy[0]])
                os.kill(pids[busy[0]], signal.SIGKILL)
            else:
                time.sleep(0.001)

    table = fit_many(ys, client=cluster, chunksize=2, progress=kill_one)
    assert killed, "no worker was ever seen holding a chunk"
    assert killed[0] not in cluster.run(os.getpid).values()
    assert_matches(table, reference)


# A series whose first value is MARK ends the worker process fitting it
# (SIGKILL, as the kernel's OOM killer does): once, when `once` names a file
# that is not there yet (the file is made first), else every time.
MARK = 12345.0


class Killer(GarchStateSpace):
    def __init__(self, y, x=None, exog=None, *, once=None, **kw):
        import multiprocessing

        if multiprocessing.parent_process() is not None and np.asarray(y)[0] == MARK:
            if once is None or not os.path.exists(once):
                if once is not None:
                    open(once, "w").close()
                os.kill(os.getpid(), signal.SIGKILL)
        super().__init__(y, x, exog, **kw)


@pytest.mark.parametrize("dies, chunksize, n_workers", [
    ("once", 2, 2),
    ("once", 1, 3),
    ("always", 2, 2),
    ("always", 3, 1),
])
def test_a_worker_that_dies_loses_only_its_chunk(tmp_path, dies, chunksize, n_workers):
    """The local pool keeps the chunks done; the one a dead worker held is
    fitted again in a fresh worker. A chunk that kills its worker again
    comes back in rows that say so, with a warning naming its series; every
    other row has the serial fit's bits. Never a hang, never an empty
    table."""
    from zantrel import engine

    ys = [zantrel.simulate(100, **TRUE, seed=700 + j) for j in range(10)]
    ys[5] = np.r_[MARK, ys[5][1:]]
    reference = serial(ys, [None] * len(ys))
    once = str(tmp_path / "died") if dies == "once" else None
    started = time.monotonic()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        table = engine.fit_many(Killer, ys, once=once, chunksize=chunksize,
                                n_workers=n_workers, scheduler="processes")
    assert time.monotonic() - started < 120
    said = [str(w.message) for w in caught if w.category is RuntimeWarning]
    lost = [5] if dies == "once" else [j for j in range(10) if j // chunksize == 5 // chunksize]
    if dies == "once":
        assert os.path.exists(once) and said == []
        assert_matches(table, reference)
        return
    kept = [j for j in range(10) if j not in lost]
    assert_matches(table.iloc[kept], [reference[j] for j in kept])
    for j in lost:
        assert table["error", ""].iloc[j].startswith(
            "the chunk's task failed: WorkerDied: the worker process fitting it died 2 times "
            "(last ended by SIGKILL)"), table["error", ""].iloc[j]
        assert np.isnan(table["llf", ""].iloc[j])
    assert len(said) == 1 and said[0].startswith(
        f"fit_many: {len(lost)} series were not fitted: the worker processes fitting them "
        f"died 2 times ({', '.join(map(str, lost))})"), said


def test_workers_that_cannot_start_leave_the_fits_to_this_process(monkeypatch):
    """A model class the worker processes cannot import (it lives only in
    this process's modules): every worker ends as it starts; the series are
    then fitted here, with the serial bits and a warning that says so."""
    import sys
    import types

    from zantrel import engine

    here = types.ModuleType("zantrel_test_only_here")

    class HereOnly(GarchStateSpace):
        pass

    HereOnly.__module__ = here.__name__
    HereOnly.__qualname__ = "HereOnly"
    here.HereOnly = HereOnly
    monkeypatch.setitem(sys.modules, here.__name__, here)
    ys = [zantrel.simulate(100, **TRUE, seed=800 + j) for j in range(5)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        table = engine.fit_many(HereOnly, ys, chunksize=2, n_workers=2,
                                scheduler="processes")
    said = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert len(said) == 1 and said[0].startswith(
        "fit_many: worker processes end as they start (exit status 1); fitting in this "
        "process instead"), said
    assert_matches(table, serial(ys, [None] * len(ys)))


SCRIPT_BODY = """
import numpy as np
import zantrel
ys = [zantrel.simulate(80, 0.9, 0.5, 1.0, 0.8, 0.1, seed=j) for j in range(6)]
"""


PROCESSES = "n_workers=2, chunksize=2, scheduler='processes'"
DEFAULT = "chunksize=2"


def _script(where, how):
    call = f"table = zantrel.fit_many(ys, {how})\n"
    show = "print('rows', len(table), (table['error'] == '').sum())\n"
    boot = ("res = zantrel.GarchStateSpace(ys[0]).fit()\n"
            "print('draws', res.bootstrap(4, seed=1).n_used + "
            "res.bootstrap(4, seed=1).n_failed)\n")
    if where == "at the top":
        return SCRIPT_BODY + call + show + boot
    if where == "in a function called at the top":
        return SCRIPT_BODY + "def main():\n" + "".join(
            "    " + line + "\n" for line in (call + show + boot).splitlines()) + "main()\n"
    return SCRIPT_BODY + "if __name__ == '__main__':\n" + "".join(
        "    " + line + "\n" for line in (call + show + boot).splitlines())


@pytest.mark.parametrize("where", ["at the top", "in a function called at the top",
                                   "under the guard"])
@pytest.mark.parametrize("how", [DEFAULT, PROCESSES], ids=["default", "processes"])
def test_a_script_without_the_main_guard_still_fits(tmp_path, where, how):
    """By default the fits and a bootstrap run in the script's own process:
    a plain script needs no `if __name__ == "__main__":` guard and is told
    nothing. Worker processes (on request) are started by spawn, which runs
    the main module again: a call outside the guard would start workers from
    the workers, so such a script is fitted in its own process, with a
    warning that says why; a guarded one uses the workers."""
    import subprocess
    import sys

    path = tmp_path / "user_script.py"
    path.write_text(_script(where, how))
    done = subprocess.run([sys.executable, str(path)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "rows 6 6\ndraws 4\n"
    assert "bootstrapping" not in done.stderr
    warned = "outside `if __name__ == \"__main__\":`" in done.stderr
    assert warned == (how == PROCESSES and where != "under the guard"), done.stderr


def test_progress_is_off_unless_asked(panel, capsys):
    y, x = panel
    seen = []
    fit_many(y[:, :6], x[:, :6], scheduler="sync", chunksize=2,
             progress=lambda done, total: seen.append((done, total)))
    assert seen == [(2, 6), (4, 6), (6, 6)]
    fit_many(y[:, :2], scheduler="sync")
    assert capsys.readouterr().err == ""
    fit_many(y[:, :2], scheduler="sync", progress=True)
    assert "2/2 series" in capsys.readouterr().err


@pytest.mark.parametrize("call, error, message", [
    (lambda y: fit_many(y[:, 0]), ValueError, "y must hold many series"),
    (lambda y: fit_many(pd.Series(y[:, 0])), ValueError, "y must hold many series"),
    (lambda y: fit_many(y, np.ones(T - 1)), ValueError, f"x has {T - 1} values but the series"),
    (lambda y: fit_many(y, np.ones((T, 2))), ValueError, "x has shape"),
    (lambda y: fit_many(list(y.T), [np.ones(T)] * 3, scheduler="sync"), ValueError,
     "different numbers of series"),
    (lambda y: fit_many(y, init="exact"), ValueError, "init must be"),
    (lambda y: fit_many(y, cov_type="hac"), ValueError, "cov_type must be"),
    (lambda y: fit_many(y, maxiterations=5), TypeError, "maxiterations"),
    (lambda y: fit_many(y, scheduler="threads"), ValueError, "scheduler must be"),
    (lambda y: fit_many(y, chunksize=0), ValueError, "chunksize must be"),
    (lambda y: fit_many(3.0), TypeError, "y must hold many series"),
])
def test_bad_arguments_fail_before_any_work(panel, call, error, message):
    with pytest.raises(error, match=message):
        call(panel[0])


@pytest.fixture(scope="module")
def example_fit(example):
    return GarchStateSpace(*example).fit()


def test_bootstrap_is_the_same_on_any_engine(example_fit, cluster):
    here = example_fit.bootstrap(24, seed=7, scheduler="sync")
    there = example_fit.bootstrap(24, seed=7, client=cluster)
    pd.testing.assert_frame_equal(here.table, there.table, check_exact=True)
    other = example_fit.bootstrap(24, seed=8, scheduler="sync")
    assert not np.array_equal(other.table["llf"], here.table["llf"])
    assert here.n_used + here.n_failed == 24 and here.n_used >= 20
    # The refits start from the fit's estimates and land around them.
    spread = (here.estimates - here.params).abs() / here.bse
    assert (spread.median() < 1.5).all()
    ci = here.conf_int(0.1)
    assert list(ci.index) == list(example_fit.param_names)
    assert (ci["lower"] < ci["upper"]).all()
    assert "boot s.e." in here.summary()


def test_bootstrap_keeps_fixed_parameters_the_start_and_missing_periods(example):
    y, x = example[0].copy(), example[1]
    y[[5, 6]] = np.nan
    res = GarchStateSpace(y, x, mean="zero", init="known", a0=0.0, p0=1.0).fit(
        fixed={"beta": 0.6})
    boot = res.bootstrap(10, seed=3, scheduler="sync")
    assert boot.n_used == 10
    assert (boot.estimates["beta"] == 0.6).all() and np.isnan(boot.bse["beta"])
    assert "beta" not in boot.conf_int().index
    # The draws come from the known start: the first period's spread is p0 + sigma_eps^2 x_0
    # around a0, not the stationary variance.
    from zantrel.bootstrap import _draws
    draws = _draws(res, 1000, 1)
    assert np.isnan(draws[[5, 6]]).all() and not np.isnan(draws[[4, 7]]).any()
    f0 = 1.0 + res.params["sigma_eps"] ** 2 * x[0]
    assert np.std(draws[0]) == pytest.approx(np.sqrt(f0), rel=0.06)
    with pytest.raises(ValueError, match="repetitions must be"):
        res.bootstrap(1)
    with pytest.raises(TypeError, match="does not take"):
        res.bootstrap(10, cov_type="classic")


def test_a_panel_without_a_frequency_is_told_once_not_in_every_row():
    from statsmodels.tools.sm_exceptions import ValueWarning

    dates = pd.DatetimeIndex(list(pd.date_range("2000-01-01", periods=120, freq="MS")))
    panel = pd.DataFrame({f"s{j}": zantrel.simulate(120, **TRUE, seed=j) for j in range(3)},
                         index=dates)
    with pytest.warns(ValueWarning, match="inferred frequency MS") as caught:
        table = fit_many(panel, scheduler="sync", fixed={"alpha": 0.1, "beta": 0.5})
    assert sum(w.category is ValueWarning for w in caught) == 1
    assert list(table.index) == ["s0", "s1", "s2"]
    assert not table["warnings", ""].str.contains("ValueWarning").any()


def test_bootstrap_spread_counts_converged_draws_only_and_says_how_many_were_not():
    """The GDP-like case: many refits on alpha + beta = 1, some not converged
    (the last 40 quarters, drawn from the estimates themselves: on the whole
    series, or with the draws shrunk onto alpha + beta = 1, every refit
    converges). The errors are the sample standard deviation (n - 1) of the
    converged refits alone, computed here independently; the summary counts
    the rest."""
    import math

    md = pytest.importorskip("statsmodels.api").datasets.macrodata.load_pandas().data
    y = 100 * np.diff(np.log(md["realgdp"].to_numpy(float)))[-40:]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y).fit()
        boot = res.bootstrap(200, seed=1, scheduler="sync", shrink=False)
    table = boot.table
    ok = table["converged"].to_numpy() & (table["error"] == "").to_numpy()
    assert 0 < (~ok).sum() == boot.n_not_converged + (boot.n_failed - boot.n_not_converged)
    for name in res.free:
        kept = [float(v) for v, good in zip(table["params"][name], ok) if good]
        mean = math.fsum(kept) / len(kept)
        sd = math.sqrt(math.fsum((v - mean) ** 2 for v in kept) / (len(kept) - 1))
        assert boot.bse[name] == pytest.approx(sd, rel=1e-12), name
    text = boot.summary()
    assert f"{boot.n_not_converged} not converged" in text
    assert "alpha + beta = 1" in text and boot.edges["alpha + beta = 1"] > 0.2


def test_bootstrap_draws_carry_the_fits_variance_multipliers():
    """x = 0.25 from the middle on: the draws' noise shrinks there as the
    fitted data's does (draws made with x = 1 would not)."""
    from zantrel.bootstrap import _draws

    x = np.r_[np.ones(300), np.full(300, 0.25)]
    params = dict(phi=0.3, sigma_eta=0.2, sigma_eps=2.0, beta=0.5, alpha=0.1)
    y = zantrel.simulate(600, **params, x=x, seed=4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = GarchStateSpace(y, x, mean="zero").fit()
    draws = _draws(res, 200, 2)
    ratio = np.mean(draws[300:] ** 2) / np.mean(draws[:300] ** 2)
    assert ratio < 0.5
