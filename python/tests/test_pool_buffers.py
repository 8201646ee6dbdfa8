"""The core's threads started once per process, a series prepared once for
every log-likelihood of its model, and the filter's rows written into the
caller's array."""
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import zantrel
from zantrel import GarchStateSpace, _core

TRUE = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.0, beta=0.8, alpha=0.1)
FILTER = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.2, beta=0.6, alpha=0.2, a0=0.0, p0=1.0)


def quiet(fn, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kw)


# -- the pool ---------------------------------------------------------------

def test_fits_start_no_thread_after_the_first():
    """Each fit refines its start search's starts on the core's threads and
    a batch shares its series among them: the threads are the same ones
    every time, never started per fit. A thread started and ended within a
    fit would leave the count alone, so the threads are also watched while
    the fits run: no id appears that was not there before. In a fresh
    process, where no other library starts threads of its own."""
    script = textwrap.dedent("""
        import os, threading, warnings
        import zantrel
        from zantrel import GarchStateSpace, _core
        warnings.simplefilter("ignore")
        ys = [zantrel.simulate(150, 0.9, 0.5, 1.0, 0.8, 0.1, seed=s) for s in range(40)]
        GarchStateSpace(ys[0]).fit()  # the pool starts here
        zantrel.fit_many(ys[:4])      # and fit_many's two chunk threads here
        before = set(os.listdir("/proc/self/task"))
        seen, done = set(), threading.Event()

        def watch():
            while not done.is_set():
                seen.update(os.listdir("/proc/self/task"))

        watcher = threading.Thread(target=watch)
        watcher.start()
        for y in ys:
            GarchStateSpace(y).fit()
        zantrel.fit_many(ys)
        _core.fit_many([GarchStateSpace(y).plan_fit(threads=4).problem for y in ys[:8]],
                       threads=0)
        done.set()
        watcher.join()
        print(len(seen - before - {str(watcher.native_id)}),
              len(os.listdir("/proc/self/task")) - len(before))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "0"], done.stdout


def test_a_batch_of_searches_on_threads_gives_each_fit_alone():
    """The search's refinements run as jobs inside the batch's jobs on the
    same threads: every series still gets the bits of its fit alone."""
    ys = [zantrel.simulate(120, **TRUE, seed=900 + s) for s in range(6)]
    problems = [GarchStateSpace(y).plan_fit(threads=3).problem for y in ys]
    alone = [_core.fit(p) for p in problems]
    together = _core.fit_many(problems, threads=0)
    for a, b in zip(alone, together):
        np.testing.assert_array_equal(a["params"], b["params"])
        assert a["llf"] == b["llf"] and a["evaluations"] == b["evaluations"]


def test_a_child_of_fork_fits_on_threads():
    """After the pool exists a forked child has none of its threads: it
    starts its own and fits on them without waiting on the parent's."""
    quiet(GarchStateSpace(zantrel.simulate(100, **TRUE, seed=1)).fit)
    script = textwrap.dedent("""
        import os, sys, signal, warnings
        import zantrel
        from zantrel import GarchStateSpace, _core
        warnings.simplefilter("ignore")
        ys = [zantrel.simulate(100, 0.9, 0.5, 1.0, 0.8, 0.1, seed=s) for s in range(8)]
        GarchStateSpace(ys[0]).fit()
        want = [r["llf"] for r in _core.fit_many(
            [GarchStateSpace(y).plan_fit(threads=2).problem for y in ys], threads=4)]
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                signal.alarm(60)
                got = [r["llf"] for r in _core.fit_many(
                    [GarchStateSpace(y).plan_fit(threads=2).problem for y in ys], threads=4)]
                os._exit(0 if got == want and len(os.listdir("/proc/self/task")) > 1 else 3)
            _, status = os.waitpid(pid, 0)
            print(status)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "PYTHONWARNINGS": "ignore"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "0", "0"], (done.stdout, done.stderr)


# -- the prepared series ----------------------------------------------------

def _problem(case):
    rng = np.random.default_rng(5)
    y = zantrel.simulate(300, **TRUE, seed=3).copy()
    p = dict(y=y, init=case.get("init", "stationary"))
    if case.get("missing"):
        y[rng.random(300) < 0.2] = np.nan
        y[:3] = np.nan
    if case.get("x"):
        p["x"] = rng.uniform(0.5, 2.0, 300)
    if case.get("k"):
        p["z"] = rng.standard_normal((300, case["k"]))
        y += p["z"] @ np.arange(1.0, case["k"] + 1)
    if p["init"] == "known":
        p.update(a0=0.5, p0=2.0)
    return p


CASES = {
    "plain": {},
    "multipliers and missing periods": dict(x=True, missing=True),
    "regressors": dict(k=2, x=True),
    "diffuse with missing periods": dict(init="diffuse", missing=True),
    "known start": dict(init="known", x=True),
}
PARAMS = {
    "inside": [0.8, 0.4, 1.1, 0.7, 0.15, 0.2, np.inf],
    "phi 0 (the diffuse stage's count of terms changes)": [0.0, 0.4, 1.1, 0.7, 0.15, 0.2, np.inf],
    "sigma_eta 0": [0.5, 0.0, 1.1, 0.7, 0.15, -0.1, np.inf],
    "Student-t noise": [0.8, 0.4, 1.1, 0.7, 0.15, 0.2, 6.0],
}
# The core's parameters before the regression effects.
NP = len(_core.FIT_PARAM_NAMES)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("at", PARAMS)
def test_the_prepared_series_gives_the_bits_of_a_fresh_preparation(case, at):
    problem = _problem(CASES[case])
    if np.isfinite(PARAMS[at][-1]):
        problem["dist"] = "t"
    k = problem["z"].shape[1] if "z" in problem else 0
    params = np.r_[PARAMS[at], np.linspace(0.5, 1.5, k)]
    prepared = _core.FitPrepared(problem)
    assert (prepared.T, prepared.n_params) == (300, NP + k)
    for kw in ({}, {"gradient": True}, {"periods": True}):
        fresh = _core.fit_loglike(problem, params, **kw)
        kept = _core.fit_loglike(prepared, params, **kw)
        for a, b in zip(np.atleast_1d(fresh) if not kw else fresh,
                        np.atleast_1d(kept) if not kw else kept):
            np.testing.assert_array_equal(a, b)


def test_the_prepared_series_is_its_own_copy():
    """Changing the arrays it was prepared from changes nothing."""
    problem = _problem(dict(k=1, x=True, missing=True))
    params = [0.8, 0.4, 1.1, 0.7, 0.15, 0.2, np.inf, 0.9]
    want = _core.fit_loglike(problem, params, gradient=True)
    prepared = _core.FitPrepared(problem)
    for key in ("y", "x", "z"):
        problem[key][...] = 7.0
    got = _core.fit_loglike(prepared, params, gradient=True)
    assert got[0] == want[0]
    np.testing.assert_array_equal(got[1], want[1])


def test_the_model_prepares_once_and_pickles_without_it():
    import pickle

    model = GarchStateSpace(zantrel.simulate(200, **TRUE, seed=4))
    params = [0.85, 0.45, 1.0, 0.75, 0.1, 0.0]
    first = model.loglike(params)
    prepared = model._prepared()
    assert model.loglike(params) == first and model._prepared() is prepared
    np.testing.assert_array_equal(model.score(params),
                                  _core.fit_loglike(model._problem({}), model._full(params),
                                                    gradient=True)[1][:len(params)])
    again = pickle.loads(pickle.dumps(model))
    assert again.loglike(params) == first


# Changes to a dict fit_loglike has already seen: each must reach the value
# (fit_loglike keeps the series it prepared from recent dicts, and must
# notice when one no longer describes the same problem).
def _grow(p, key, by):
    p[key] = p[key] + by


def _poke(p, key, t, value):
    p[key][t] = value


CHANGES = {
    "y changed in place": lambda p: _poke(p, "y", 17, p["y"][17] + 2.0 ** -40),
    "y's last value changed in place": lambda p: _poke(p, "y", -1, -3.0),
    "a period of y made missing": lambda p: _poke(p, "y", 40, np.nan),
    "y replaced by another array of its values plus 1": lambda p: _grow(p, "y", 1.0),
    "x changed in place": lambda p: _poke(p, "x", 5, 0.25),
    "x dropped": lambda p: p.pop("x"),
    "z changed in place": lambda p: p["z"].__setitem__((9, 1), 4.0),
    "z's last column dropped": lambda p: p.update(z=p["z"][:, :1].copy(), fixed=p["fixed"][:-1]),
    "init known": lambda p: p.update(init="known", a0=0.5, p0=2.0),
    "a0 of the known start": lambda p: p.update(init="known", a0=0.75, p0=2.0),
    "diffuse start": lambda p: p.update(init="diffuse"),
    "nu held at inf (normal noise)": lambda p: _poke(p, "fixed", NP - 1, np.inf),
    "normal noise": lambda p: p.update(dist="normal"),
    "the factor's start from the sample": lambda p: p.update(h0="sample"),
    "y shorter": lambda p: p.update(y=p["y"][:200].copy(), x=p["x"][:200].copy(),
                                    z=p["z"][:200].copy()),
}


@pytest.mark.parametrize("change", CHANGES)
def test_fit_loglike_on_a_dict_changed_after_a_call_is_that_of_the_change(change):
    problem = _problem(dict(k=2, x=True, missing=True))
    problem.update(fixed=np.full(NP + 2, np.nan), dist="t")
    params = [0.8, 0.4, 1.1, 0.7, 0.15, 0.2, 6.0, 0.9, -0.4]
    first = _core.fit_loglike(problem, params, gradient=True)
    CHANGES[change](problem)
    k = problem["z"].shape[1]
    params = params[:NP + k]
    want = _core.fit_loglike(_core.FitPrepared(problem), params, gradient=True)
    got = _core.fit_loglike(problem, params, gradient=True)
    np.testing.assert_array_equal(got[1], want[1])
    assert got[0] == want[0] and got[0] != first[0]


def test_fit_loglike_takes_each_of_several_dicts_in_turn():
    """Dicts used by turns, more of them than fit_loglike keeps: each call
    gives its own problem's bits."""
    problems = [_problem(dict(x=True, missing=True)) for _ in range(7)]
    for j, p in enumerate(problems):
        p["y"] = p["y"] * (1.0 + j / 8)
    params = [0.8, 0.4, 1.1, 0.7, 0.15, 0.2, np.inf]
    want = [_core.fit_loglike(_core.FitPrepared(p), params, gradient=True) for p in problems]
    for order in (range(7), [0, 1, 0, 2, 0, 3, 1, 6, 5, 4, 0], range(6, -1, -1)):
        for j in order:
            got = _core.fit_loglike(problems[j], params, gradient=True)
            assert got[0] == want[j][0], j
            np.testing.assert_array_equal(got[1], want[j][1])


def test_fit_loglike_on_dicts_from_several_threads_at_once():
    """Threads calling fit_loglike on their own dicts at once (each call
    lets the others run while it prepares a series): every call ends, with
    its own problem's bits. In a child process, so that a hang shows as a
    timeout."""
    script = textwrap.dedent("""
        import threading
        import numpy as np
        import zantrel
        from zantrel import _core
        params = [0.8, 0.4, 1.1, 0.7, 0.15, 0.2, np.inf]
        problems = [dict(y=zantrel.simulate(200_000, 0.9, 0.5, 1.0, 0.8, 0.1, seed=s))
                    for s in range(6)]
        want = [_core.fit_loglike(_core.FitPrepared(p), params) for p in problems]
        bad = []

        def work(j):
            for r in range(12):
                i = (j + r) % len(problems)
                if _core.fit_loglike(problems[i], params) != want[i]:
                    bad.append(i)

        threads = [threading.Thread(target=work, args=(j,)) for j in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(bad))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"], (done.stdout, done.stderr)


@pytest.mark.parametrize("problem, params, error, message", [
    ("not a dict", [0.0] * 7, TypeError, "a dict or a FitPrepared"),
    (dict(y=np.ones(5)), [0.5] * 6, ValueError, "params must hold 7"),
])
def test_fit_loglike_refuses(problem, params, error, message):
    with pytest.raises(error, match=message):
        _core.fit_loglike(problem, params)


# -- filter(out=) -----------------------------------------------------------

def _inputs(T=500):
    rng = np.random.default_rng(2)
    return rng.standard_normal(T), rng.uniform(0.5, 2.0, T)


def test_filter_writes_its_rows_into_the_array_given():
    y, x = _inputs()
    want = zantrel.filter(y, x, **FILTER)
    out = np.full((6, y.size), np.nan)
    got = zantrel.filter(y, x, **FILTER, out=out)
    assert got is out
    np.testing.assert_array_equal(out, want)
    # again, over what the first pass left, and without x
    zantrel.filter(y, **FILTER, out=out)
    np.testing.assert_array_equal(out, zantrel.filter(y, **FILTER))


def _bad_outs():
    y, x = _inputs()
    T = y.size
    shared = np.empty((6, T))
    holds_x = np.empty((6, T))
    holds_x[5] = x
    read_only = np.empty((6, T))
    read_only.flags.writeable = False
    return {
        "a list": (y, x, [[0.0] * T] * 6, TypeError, "out must be a numpy array"),
        "float32": (y, x, np.empty((6, T), np.float32), TypeError, "dtype float64"),
        "rows of another length": (y, x, np.empty((6, T - 1)), ValueError,
                                   rf"shape \(6, {T}\)"),
        "seven rows": (y, x, np.empty((7, T)), ValueError, rf"shape \(6, {T}\)"),
        "one dimension": (y, x, np.empty(6 * T), ValueError, rf"shape \(6, {T}\)"),
        "Fortran order": (y, x, np.empty((6, T), order="F"), ValueError, "C-contiguous"),
        "a strided view": (y, x, np.empty((6, 2 * T))[:, ::2], ValueError, "C-contiguous"),
        "read-only": (y, x, read_only, ValueError, "read-only"),
        "y is one of its rows": (shared[2], x, shared, ValueError, "shares memory with y or x"),
        "x is one of its rows": (y, holds_x[5], holds_x, ValueError,
                                 "shares memory with y or x"),
    }


@pytest.mark.parametrize("case", list(_bad_outs()))
def test_filter_refuses_an_array_it_cannot_write_into(case):
    y, x, out, error, message = _bad_outs()[case]
    before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(error, match=message):
        zantrel.filter(y, x, **FILTER, out=out)
    if before is not None:
        np.testing.assert_array_equal(out, before)  # untouched


def test_loglik_allocates_no_rows():
    """The log-likelihood of a long series needs no 6 x T array: its peak
    memory grows by far less than one (48 bytes a period)."""
    # The peak of this process's own memory (VmHWM): getrusage's maxrss
    # starts from the parent's when the parent is the larger.
    script = textwrap.dedent("""
        import numpy as np
        import zantrel

        def peak():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

        T = 2_000_000
        rng = np.random.default_rng(0)
        y, x = rng.standard_normal(T), rng.uniform(0.5, 2.0, T)
        p = dict(phi=0.9, sigma_eta=0.5, sigma_eps=1.2, beta=0.6, alpha=0.2, a0=0.0, p0=1.0)
        zantrel.loglik(y[:10], x[:10], **p)
        base = peak()
        zantrel.loglik(y, x, **p)
        zantrel.loglik(y, x, **p, gradient=True)
        mid = peak()
        zantrel.filter(y, x, **p)
        top = peak()
        print(mid - base, top - mid)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    loglik_kib, filter_kib = map(int, done.stdout.split())
    rows_kib = 6 * 2_000_000 * 8 // 1024
    assert filter_kib > rows_kib // 2  # the measure sees a 6 x T array
    assert loglik_kib < rows_kib // 8


@pytest.mark.parametrize("seeds", [(1, 2), (1,)], ids=["two chunks", "one chunk"])
def test_ctrl_c_ends_fit_many_in_this_process_at_once(seeds):
    """fit_many fits in this process on threads the signal does not reach
    (one chunk alone is fitted in the calling thread): SIGINT still ends
    the fits in flight at their next evaluation, and the call raises
    KeyboardInterrupt at once, not after the chunks."""
    import signal
    import threading
    import time

    ys = [zantrel.simulate(1_000_000, 0.9, 0.5, 1.0, 0.6, 0.3, seed=s) for s in seeds]
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = []

    def interrupt():
        time.sleep(1.0)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            quiet(zantrel.fit_many, ys)
        ended = time.perf_counter()
    finally:
        timer.join()
        signal.signal(signal.SIGINT, old)
    assert sent, "the fits ended before the signal"
    assert ended - sent[0] < 0.5, ended - sent[0]
    # The flag was that call's own: the next call fits.
    table = quiet(zantrel.fit_many, [zantrel.simulate(200, **TRUE, seed=s) for s in range(3)])
    assert (table["error"] == "").all() and table["converged"].all()
