"""The engine behind many fits at once (zantrel.many.fit_many, the
bootstrap): the input's forms, the chunks, the local scheduler and the
cluster, for any model class with the estimable model's interface (its
constructor, fit(), and a fit in steps: plan_fit, fit_notes, fit_results
and own_values), which the caller names; so nothing here imports the model.

fit_many() sends the series to the workers in chunks (one task fits a chunk
one series after another), keeps a bounded number of chunks in flight, and
gathers one small row per series. In this process (the default) a chunk's
series are fitted side by side on the core's threads, one chunk at a time,
while this thread plans the next chunk and turns the last one's outcomes
into rows (the estimates of a chunk named as one array). Each series is fitted by exactly the code
a serial loop would run (the core's fit), so the table has the same bits on any
number of workers, and the row of a series whose fit fails says why.
"""
import ast
import functools
import inspect
import itertools
import math
import numbers
import os
import sys
import threading
import time
import uuid
import warnings
from collections import deque
from collections.abc import Mapping

import numpy as np

from .simulate import simulate

# Observations per chunk: a chunk takes of the order of 0.1 s, against about
# a millisecond of scheduling per task.
_CHUNK_OBS = 50_000
# Chunks in flight per worker process: enough that none waits for work,
# few enough that the client holds little of the data at a time.
_IN_FLIGHT = 4
# Series per thread in a chunk the core's threads share in this process,
# and the most observations such a chunk holds.
_PER_THREAD = 32
_LOCAL_CHUNK_OBS = 8_000_000


def model_arguments(model_class):
    """The model's own keyword arguments shared by every series (those after
    y and x; exog may be one per series: it travels with each series)."""
    return tuple(n for n in list(inspect.signature(model_class.__init__).parameters)[3:]
                 if n != "exog")


def fit_signature(model_class):
    return inspect.signature(model_class.fit)


# warnings.catch_warnings swaps process-wide state: one fit at a time per
# process, so that each series's warnings are its own even when a worker
# runs several threads (the fits hold the interpreter lock anyway).
_FIT_LOCK = threading.Lock()


# -- one series: the only code that calls the model --------------------------

def _fit_chunk(chunk, model_class, names, model_kw, fit_kw, keep, threads=1, cancel=None):
    """Fits the chunk's series in one call of the core, on up to `threads`
    of its threads; each series gets the bits of its fit alone. cancel: a
    _core.CancelFlag another thread sets to end the fits (KeyboardInterrupt). Returns the
    rows as one block of numbers (params, bse, llf per series), the
    converged flags, the warnings and errors as strings ("" for none), and
    the results objects if kept: a few hundred bytes per series to hold in
    the client."""
    from . import _core

    planned = _plan_chunk(chunk, model_class, names, model_kw, fit_kw, threads)
    outcomes = _core.fit_many(planned.problems(), threads=threads, cancel=cancel)
    return _finish_chunk(planned, outcomes, keep)


class _Planned:
    """A chunk's series as models and fit plans, before the core fits them:
    the rows' numbers (NaN until fitted), flags, warnings and errors so far."""
    __slots__ = ("n", "k", "values", "converged", "said", "errors", "plans", "todo")

    def problems(self):
        return [self.plans[i][1].problem for i in self.todo]


def _plan_chunk(chunk, model_class, names, model_kw, fit_kw, threads=1):
    """The models and the fit plans of a chunk's series (a series that
    cannot be planned gets its error, and the others go on), to be fitted on
    `threads` threads: the series run side by side on them, and with fewer
    series than threads each start search refines its starts on its share
    of them (the fits' bits do not depend on it)."""
    search_threads = max(1, threads // max(1, len(chunk.items)))
    p = _Planned()
    p.n, p.k = n, k = len(chunk.items), len(names)
    p.values = np.full((n, 2 * k + 1), np.nan)
    p.converged = np.zeros(n, dtype=bool)
    p.said, p.errors = [""] * n, [""] * n
    p.plans = plans = [None] * n
    with _FIT_LOCK:
        for i, (y, x, exog) in enumerate(chunk.items):
            try:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    model = model_class(y, x, exog, **model_kw)
                    if list(model.param_names) != list(names):
                        raise ValueError(f"the series's parameters {list(model.param_names)} "
                                         f"are not the table's {list(names)} (exog's columns "
                                         "differ)")
                    plans[i] = (model, model.plan_fit(threads=search_threads, **fit_kw))
                early = [f"{w.category.__name__}: {w.message}" for w in caught]
            except Exception as exc:  # the row says why; the other series go on
                p.errors[i] = f"{type(exc).__name__}: {exc}"
                continue
            p.said[i] = "; ".join(early)
    p.todo = [i for i in range(n) if plans[i] is not None]
    return p


def _finish_chunk(p, outcomes, keep):
    """The rows of a planned chunk from the core's outcomes of its series
    (_fit_chunk's value)."""
    k, values, said, errors, plans = p.k, p.values, p.said, p.errors, p.plans
    kept = [None] * p.n if keep else None
    fitted = [(i, o) for i, o in zip(p.todo, outcomes) if "error" not in o]
    for i, outcome in zip(p.todo, outcomes):
        if "error" in outcome:
            errors[i] = f"ValueError: {outcome['error']}"
    if fitted:
        # The estimates and their errors of the whole chunk in two arrays,
        # named at once: every series has the table's parameters, so one
        # model's map from the core's vector to them is every model's.
        rows = [i for i, _ in fitted]
        full = np.array([o["params"] for _, o in fitted])
        cov = np.array([o["cov"] for _, o in fitted])
        own = plans[rows[0]][0].own_values
        values[rows, :k] = own(full)
        with np.errstate(invalid="ignore"):
            values[rows, k:2 * k] = own(np.sqrt(np.diagonal(cov, axis1=1, axis2=2)))
        values[rows, 2 * k] = [o["llf"] for _, o in fitted]
        p.converged[rows] = [bool(o["converged"]) for _, o in fitted]
    for i, outcome in fitted:
        model, plan = plans[i]
        said[i] = "; ".join([said[i]] * bool(said[i]) +
                            [f"{c.__name__}: {m}" for c, m in model.fit_notes(plan, outcome)])
        if keep:
            with _FIT_LOCK, warnings.catch_warnings():
                warnings.simplefilter("ignore")
                kept[i] = model.fit_results(plan, outcome)
    return values, p.converged, said, errors, kept


class _Chunk:
    """Series handed to a worker as one opaque value (Dask does not look
    inside it for tasks)."""
    __slots__ = ("items",)

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)


# -- the input's forms --------------------------------------------------------

def _is_number(v):
    return isinstance(v, numbers.Number) or (isinstance(v, np.ndarray) and v.ndim == 0)


def _common_x(x, T):
    """x as one array shared by every series of length T."""
    a = np.asarray(x, dtype=float)
    if a.ndim != 1:
        raise ValueError(f"x must be one series or one per series, got shape {a.shape}")
    if T is not None and a.size != T:
        raise ValueError(f"x has {a.size} values but the series have {T}")
    return x


def _series_of(y, x):
    """(names or None, number of series or None, iterator of (y_i, x_i))."""
    import pandas as pd

    if isinstance(y, (pd.Series, str, bytes)) or (isinstance(y, np.ndarray) and y.ndim != 2):
        shape = getattr(y, "shape", None)
        raise ValueError("y must hold many series: a 2-D array with one series per column, "
                         "a DataFrame, a mapping or an iterable of series"
                         f"{f' (got shape {shape})' if shape is not None else ''}; "
                         "for one series fit one model: GarchStateSpace(y, x).fit()")
    if isinstance(y, pd.DataFrame):
        # A frequency inferred once for the panel's dates (and said once),
        # not once a series.
        from .dating import standardize

        y = y.set_axis(standardize(y.index), axis=0)
        names, T = list(y.columns), len(y.index)
        if isinstance(x, pd.DataFrame):
            if list(x.columns) != names or len(x.index) != T:
                raise ValueError("x as a DataFrame must have the columns and the length of y")
            xs = (x[c] for c in names)
        elif isinstance(x, np.ndarray) and x.ndim == 2:
            if x.shape != y.shape:
                raise ValueError(f"x has shape {x.shape} but y has {y.shape}")
            xs = (x[:, j] for j in range(x.shape[1]))
        else:
            xs = itertools.repeat(None if x is None else _common_x(x, T))
        return pd.Index(names, name=y.columns.name), len(names), zip((y[c] for c in names), xs)
    if isinstance(y, np.ndarray):
        T, n = y.shape
        if isinstance(x, (np.ndarray, pd.DataFrame)) and np.ndim(x) == 2:
            x = np.asarray(x, dtype=float)
            if x.shape != y.shape:
                raise ValueError(f"x has shape {x.shape} but y has {y.shape}")
            xs = (x[:, j] for j in range(n))
        else:
            xs = itertools.repeat(None if x is None else _common_x(x, T))
        return None, n, zip((y[:, j] for j in range(n)), xs)
    if isinstance(y, Mapping):
        names = list(y)
        if isinstance(x, Mapping):
            if set(x) != set(names):
                raise ValueError("x as a mapping must have the keys of y")
            xs = (x[k] for k in names)
        else:
            xs = itertools.repeat(None if x is None else _common_x(x, None))
        return pd.Index(names, name="series"), len(names), zip((y[k] for k in names), xs)
    try:
        ys = iter(y)
    except TypeError:
        raise TypeError(f"y must hold many series, got {type(y).__name__}") from None
    n = len(y) if hasattr(y, "__len__") else None
    # The series' own names (pandas Series), gathered as they are read, name
    # the rows when every series has one.
    names = _Names()
    ys = names.gather(ys)
    if x is None:
        xs = itertools.repeat(None)
    elif isinstance(x, (np.ndarray, pd.DataFrame)) and np.ndim(x) == 2:
        raise ValueError("with y as an iterable of series, give x as one series or as an "
                         "iterable of series")
    elif isinstance(x, (np.ndarray, pd.Series)):
        xs = itertools.repeat(_common_x(x, None))
    else:
        xi = iter(x)
        first = next(xi, None)
        if first is None:
            raise ValueError("x is empty")
        if _is_number(first):
            xs = itertools.repeat(_common_x([first, *xi], None))
        else:
            xs = _same_length(itertools.chain([first], xi), "x")
            ys = _same_length(ys, "y")
    return names, n, zip(ys, xs)


class _Names(list):
    """The names of series read from an iterable, in order (None for one
    without a name)."""

    def gather(self, series):
        for s in series:
            self.append(getattr(s, "name", None) if hasattr(s, "index") else None)
            yield s

    def as_index(self, n):
        import pandas as pd

        if len(self) == n and n and all(v is not None for v in self):
            return pd.Index(list(self), name="series")
        return None


class _Exhausted:
    pass


def _same_length(it, label):
    """Yields from it; after it ends, says so to the other side of a zip
    through _Exhausted so that a difference in length is an error."""
    yield from it
    yield _Exhausted


def _pairs(pairs):
    for yi, xi in pairs:
        if yi is _Exhausted or xi is _Exhausted:
            if yi is not xi:
                raise ValueError("y and x hold different numbers of series")
            return
        yield yi, xi


def _chunks(pairs, size):
    it = iter(pairs)
    while True:
        items = list(itertools.islice(it, size))
        if not items:
            return
        yield _Chunk(items)


# -- running the chunks -------------------------------------------------------

class _Progress:
    """One line on standard error, rewritten as chunks complete."""

    def __init__(self, total, stream=None):
        self.total, self.done, self.t0 = total, 0, time.perf_counter()
        self.stream = sys.stderr if stream is None else stream

    def __call__(self, done, total):
        self.done = done
        elapsed = time.perf_counter() - self.t0
        if total:
            width = 30
            full = int(width * done / total)
            line = f"[{'#' * full}{' ' * (width - full)}] {done}/{total} series"
        else:
            line = f"{done} series"
        self.stream.write(f"\r{line} | {elapsed:.1f} s")
        if total and done >= total:
            self.stream.write("\n")
        self.stream.flush()


def _on_cluster(client, chunks, task_args, report):
    """Chunk outcomes in submission order; a bounded number in flight.
    Dask reruns the chunk of a lost worker elsewhere; a chunk that fails as a
    whole (its workers died again and again) comes back as None."""
    from distributed import as_completed

    slots = max(2, _IN_FLIGHT * sum(client.nthreads().values()))
    tag = uuid.uuid4().hex[:12]
    queue = as_completed()
    index = {}
    outcomes, sizes, nxt, done = {}, {}, 0, 0
    source = enumerate(chunks)

    def submit():
        for i, chunk in source:
            sizes[i] = len(chunk)
            fut = client.submit(_fit_chunk, chunk, *task_args, key=f"zantrel-fit-{tag}-{i}",
                                pure=False)
            index[fut.key] = i
            queue.add(fut)
            return True
        return False

    for _ in range(slots):
        if not submit():
            break
    for fut in queue:
        i = index.pop(fut.key)
        try:
            outcomes[i] = fut.result()
        except Exception as exc:
            outcomes[i] = exc
        fut.release()
        done += sizes[i]
        submit()
        if report:
            report(done)
        while nxt in outcomes:
            yield sizes.pop(nxt), outcomes.pop(nxt)
            nxt += 1


# The two threads that hand the chunks of the calls in this process to the
# core (whose own pool of threads fits them), started by the first call and
# kept; a child of fork() starts its own. They run the core's batch alone,
# never a model's code, so whatever waits on them waits only for fits under
# way, which end by themselves (a fit_many inside a model's code included).
_RUNNER = None
_RUNNER_LOCK = threading.Lock()


def _forget_runner():
    global _RUNNER, _RUNNER_LOCK
    _RUNNER, _RUNNER_LOCK = None, threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_runner)


def _chunk_runner():
    global _RUNNER
    from concurrent.futures import ThreadPoolExecutor

    with _RUNNER_LOCK:
        if _RUNNER is None:
            _RUNNER = ThreadPoolExecutor(2, thread_name_prefix="zantrel-chunks")
        return _RUNNER


def _on_local(n_workers, scheduler, chunks, task_args, report):
    """Chunk outcomes in order: on a pool of n_workers worker processes
    (_on_processes), or in this process (scheduler "sync") on n_workers of
    the core's threads. In this process one chunk at a time is in the core,
    so the fits never take more threads than asked; while the core fits
    it, this thread builds the next chunk's models and plans, and once the
    next chunk is in the core, turns this one's outcomes into its rows."""
    if scheduler == "processes":
        yield from _on_processes(n_workers, chunks, task_args, report)
        return
    from . import _core

    model_class, names, model_kw, fit_kw, keep, threads = task_args
    # Ctrl-C reaches this thread only: it ends the fits of the chunk in
    # the core at their next evaluation, then the call.
    cancel = _core.CancelFlag()
    runner = _chunk_runner()

    def fit(planned):
        return _core.fit_many(planned.problems(), threads=threads, cancel=cancel)

    source = iter(chunks)
    running = None
    done = 0
    try:
        chunk = next(source, None)
        if chunk is None:
            return
        planned = _plan_chunk(chunk, model_class, names, model_kw, fit_kw, threads)
        after = next(source, None)
        if after is None:
            # One chunk: nothing to plan beside it, so it is fitted in this
            # thread (which Ctrl-C reaches: the core watches for it itself).
            outcomes = _core.fit_many(planned.problems(), threads=threads)
            if report:
                report(len(chunk))
            yield len(chunk), _finish_chunk(planned, outcomes, keep)
            return
        running = runner.submit(fit, planned)
        while planned is not None:
            planned_after = None if after is None else _plan_chunk(after, model_class, names,
                                                                   model_kw, fit_kw, threads)
            outcomes = running.result()
            running = None if planned_after is None else runner.submit(fit, planned_after)
            rows = _finish_chunk(planned, outcomes, keep)
            done += len(chunk)
            if report:
                report(done)
            yield len(chunk), rows
            chunk, planned = after, planned_after
            after = None if planned is None else next(source, None)
    except BaseException:
        cancel.set()
        raise
    finally:
        if running is not None:  # the chunk still in the core ends (at once, when cancelled)
            running.exception()


# -- the pool of worker processes ---------------------------------------------

# A worker that dies (killed, out of memory, a crash in native code) loses
# the chunk it held; the chunk is fitted again in a fresh worker, once.
_TRIES = 2
# After the last chunk, the time the workers get to end before they are
# ended; the wait for a dead worker's process is as short.
_JOIN_SECONDS = 5.0


class WorkerDied(RuntimeError):
    """The worker processes fitting a chunk died every time it was tried."""


def _worker(conn, task_args):
    """A worker process: chunks in, their outcomes out, until told to stop
    or the client is gone. Ctrl-C is the client's to handle (it ends the
    workers), not each worker's with a traceback of its own."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    conn.send("ready")
    while True:
        try:
            job = conn.recv()
        except (EOFError, OSError):
            return
        if job is None:
            return
        i, chunk = job
        try:
            outcome = _fit_chunk(chunk, *task_args)
        except Exception as exc:  # the chunk's rows say why
            outcome = RuntimeError(f"{type(exc).__name__}: {exc}")
        conn.send((i, outcome))


class _Process:
    """One worker process, the pipe to it, and the chunk it holds."""

    def __init__(self, context, task_args):
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_worker, args=(child, task_args),
                                       name="zantrel-fit", daemon=True)
        self.process.start()
        child.close()
        self.ready = False
        self.job = None  # (index, chunk) while it fits one

    def stop(self):
        """Asks the process to end once it is done with its chunk."""
        try:
            self.conn.send(None)
        except OSError:
            pass

    def end(self, wait):
        """Ends the process: within `wait` seconds of its own accord (after
        stop()), else by force."""
        if self.process.is_alive() and wait > 0:
            self.process.join(wait)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(1.0)
        if self.process.is_alive():
            self.process.kill()
            self.process.join(1.0)
        self.conn.close()


def _death(exitcode):
    import signal

    if exitcode is not None and exitcode < 0:
        try:
            return f"ended by {signal.Signals(-exitcode).name}"
        except ValueError:
            return f"ended by signal {-exitcode}"
    return f"exit status {exitcode}"


def _on_processes(n_workers, chunks, task_args, report):
    """Chunk outcomes in order, from n_workers worker processes, each given a
    chunk at a time; a bounded number of chunks is taken from the source
    ahead of the one the table waits for. A worker that dies is replaced:
    the chunks already done stay, the one it held is fitted again in the new
    worker, and a chunk lost _TRIES times comes back as a WorkerDied. When
    workers die before they can take work at all, the rest is fitted in
    this process."""
    import multiprocessing
    from multiprocessing.connection import wait

    context = multiprocessing.get_context("spawn")
    source = enumerate(chunks)
    exhausted = False
    retry = deque()
    tries, sizes, outcomes = {}, {}, {}
    nxt, taken, done, stillborn = 0, 0, 0, 0
    ahead = _IN_FLIGHT * n_workers
    pool = [_Process(context, task_args) for _ in range(n_workers)]
    clean = False

    def next_job():
        nonlocal exhausted, taken
        if retry:
            return retry.popleft()
        if exhausted or taken - nxt >= ahead:
            return None
        try:
            i, chunk = next(source)
        except StopIteration:
            exhausted = True
            return None
        sizes[i] = len(chunk)
        taken += 1
        return i, chunk

    def finished(i, outcome):
        nonlocal done
        outcomes[i] = outcome
        done += sizes[i]
        if report:
            report(done)

    try:
        while stillborn < 2 * n_workers:
            for w in pool:
                if w.ready and w.job is None:
                    w.job = next_job()
                    if w.job is not None:
                        try:
                            w.conn.send(w.job)
                        except OSError:
                            pass  # it died; seen below
            while nxt in outcomes:
                yield sizes.pop(nxt), outcomes.pop(nxt)
                nxt += 1
            if exhausted and not retry and all(w.job is None for w in pool):
                clean = True
                return
            waits = {w.conn: w for w in pool}
            waits.update({w.process.sentinel: w for w in pool})
            for key in wait(list(waits)):
                w = waits[key]
                if w not in pool:
                    continue  # replaced on its other key
                message, closed = None, False
                try:
                    if w.conn.poll():
                        message = w.conn.recv()
                except (EOFError, OSError):
                    closed = True
                if message == "ready":
                    w.ready, stillborn = True, 0
                elif message is not None:
                    i, outcome = message
                    w.job = None
                    finished(i, outcome)
                elif closed or not w.process.is_alive():
                    # The pipe closed or the process ended: it died.
                    w.process.join(_JOIN_SECONDS)
                    why = _death(w.process.exitcode)
                    stillborn += not w.ready
                    if w.job is not None:
                        i, chunk = w.job
                        tries[i] = tries.get(i, 0) + 1
                        if tries[i] < _TRIES:
                            retry.append(w.job)
                        else:
                            finished(i, WorkerDied(
                                f"the worker process fitting it died {tries[i]} times "
                                f"(last {why}); not fitted"))
                        w.job = None
                    w.end(0)
                    pool[pool.index(w)] = _Process(context, task_args)
        # Workers that die before they are ready: this program's main
        # module cannot be started again in a worker. The rest here.
        jobs = [w.job for w in pool if w.job is not None] + list(retry)
        for w in pool:
            w.job = None
        retry.clear()
        warnings.warn(f"fit_many: worker processes end as they start ({why}); fitting in "
                      "this process instead", RuntimeWarning, stacklevel=4)
        local_args = (*task_args[:-1], n_workers)
        while True:
            job = jobs.pop(0) if jobs else next_job()
            if job is None:
                if exhausted:
                    break
                while nxt in outcomes:
                    yield sizes.pop(nxt), outcomes.pop(nxt)
                    nxt += 1
                continue
            i, chunk = job
            finished(i, _fit_chunk(chunk, *local_args))
        while nxt in outcomes:
            yield sizes.pop(nxt), outcomes.pop(nxt)
            nxt += 1
        clean = True
    finally:
        # A bounded wait, never a hang: after the last chunk the workers
        # are asked to end; on an error they are ended at once.
        if clean:
            for w in pool:
                w.stop()
        deadline = time.monotonic() + _JOIN_SECONDS
        for w in pool:
            w.end(deadline - time.monotonic() if clean else 0)


def _main_guard(node):
    """Whether an if statement tests __name__ == "__main__"."""
    t = node.test
    if not (isinstance(t, ast.Compare) and len(t.ops) == 1 and isinstance(t.ops[0], ast.Eq)):
        return False
    sides = [t.left, t.comparators[0]]
    return (any(isinstance(x, ast.Name) and x.id == "__name__" for x in sides)
            and any(isinstance(x, ast.Constant) and x.value == "__main__" for x in sides))


def _unguarded_main():
    """Whether this call comes from the main module's own code outside an
    `if __name__ == "__main__":` block: a worker process started by spawn
    runs that code again as it starts, and so would call fit_many again."""
    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if not path:
        return False  # an interactive session: nothing is run again
    frame = sys._getframe(1)
    while frame is not None and not (frame.f_code.co_name == "<module>"
                                     and frame.f_globals is vars(main)):
        frame = frame.f_back
    if frame is None:
        return False
    line = frame.f_lineno
    try:
        with open(path, "rb") as f:
            tree = ast.parse(f.read())
    except (OSError, SyntaxError, ValueError):
        return True
    for node in tree.body:
        if isinstance(node, ast.If) and _main_guard(node) and node.body and \
                node.body[0].lineno <= line <= node.body[-1].end_lineno:
            return False
    return True


def _local_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# -- the public call ----------------------------------------------------------

def _probe(model_class, model_kw, fit_kw, exog_names=()):
    """Arguments wrong for every series are the caller's error: tried here
    on a short series (no optimiser steps; with regressors of exog's names
    drawn at random), they raise before any work is sent. Returns the
    parameter names."""
    import pandas as pd

    from . import _core

    k = len(exog_names)
    T = max(20, 10 * (6 + k))
    y = simulate(T, 0.5, 1.0, 1.0, 0.5, 0.1, seed=0)
    exog = (pd.DataFrame(np.random.default_rng(0).standard_normal((T, k)),
                         columns=list(exog_names)) if k else None)
    with _FIT_LOCK, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = model_class(y, exog=exog, **model_kw)
        # The fit in its steps, as the chunks run it. The plan checks the
        # arguments; the start search and the covariance check nothing
        # more, and would cost this call a few tenths of a millisecond.
        plan = model.plan_fit(threads=1, **{"search": False, **fit_kw, "maxiter": 0,
                                            "disp": False})
        model.fit_notes(plan, _core.fit({**plan.problem, "cov_type": "none"}))
    return list(model.param_names)


def _exog_names(exog):
    """The names a model gives the columns of one series's exog."""
    import pandas as pd
    if isinstance(exog, pd.Series):
        return ("exog0" if exog.name is None else str(exog.name),)
    if isinstance(exog, pd.DataFrame):
        return tuple(str(c) for c in exog.columns)
    a = np.asarray(exog)
    return tuple(f"exog{j}" for j in range(1 if a.ndim == 1 else a.shape[1]))


def _per_series_exog(exog):
    """Whether exog holds one set of regressors per series (a mapping, or a
    list or tuple of arrays, Series or DataFrames) rather than one shared by
    every series (an array, a DataFrame, or a list of rows)."""
    if isinstance(exog, Mapping):
        return True
    return isinstance(exog, (list, tuple)) and len(exog) > 0 and hasattr(exog[0], "shape")


def _with_exog(index, total, pairs, exog):
    """(y, x, exog) for each series: exog shared, by key for a mapping, in
    order for a list."""
    if exog is None or not _per_series_exog(exog):
        return ((y, x, exog) for y, x in pairs)
    if isinstance(exog, Mapping):
        if index is None or set(exog) != set(index):
            raise ValueError("exog as a mapping must have the keys of y (y a mapping or a "
                             "DataFrame, the keys its series' names)")
        return ((y, x, exog[key]) for (y, x), key in zip(pairs, index))
    if total is not None and len(exog) != total:
        raise ValueError(f"exog holds regressors for {len(exog)} series but y holds {total}")
    return ((y, x, e) for (y, x), e in zip(pairs, exog))


@functools.lru_cache(maxsize=16)
def _table_columns(names):
    """The table's columns: ("params", name) and ("bse", name) for each
    parameter, then llf, converged, warnings and error (made once for a set
    of names: a few tenths of a millisecond, which a call of a few series
    would notice)."""
    import pandas as pd

    return pd.MultiIndex.from_tuples(
        [("params", p) for p in names] + [("bse", p) for p in names]
        + [("llf", ""), ("converged", ""), ("warnings", ""), ("error", "")])


def fit_many(model_class, y, x=None, exog=None, *, client=None, n_workers=None, scheduler=None,
             chunksize=None, return_results=False, progress=False, **kwargs):
    """Fits model_class to many series; one row per series.

    y: a 2-D array with one series per column, a DataFrame (a column per
    series), a mapping of names to series, or an iterable of arrays or
    Series (they may differ in length; a generator is read as the work goes
    on, never all at once). x: None (1 throughout), one series shared by
    all, or one per series in y's form (2-D array, DataFrame, mapping,
    iterable). exog: the regressors of the mean (GarchStateSpace's exog):
    None, one T x k array or DataFrame shared by every series, or one per
    series (a mapping by y's keys or column names, or a list in y's order);
    every series's regressors must have the same names, which head the
    table's columns after the model's own.

    Every other keyword goes to the model (mean, init, a0, p0) or to its fit
    (start_params, fixed, method, maxiter, cov_type, ...), the same for
    every series; they are tried on a short probe series first, so that an
    argument wrong for every series raises here, before any work is sent.

    client: a dask.distributed.Client, or a scheduler's address
    ("tcp://host:8786", connected for the call): the fits run on its
    cluster. Without one they run in this process on n_workers of the
    core's threads (default: every core this process may use; scheduler
    "sync", the default): no process is started, and a plain script or a
    notebook needs no `if __name__ == "__main__":` guard.
    scheduler="processes" runs them in n_workers worker processes instead.
    chunksize: series per task (default: about 50 000 observations' worth,
    capped at a quarter of the series per worker; in this process, where
    the core's threads share each task, 32 series per thread, or 8 million
    observations' worth if fewer).
    return_results: also return the results objects (a Series aligned with
    the table; None where the fit failed). They hold each series and its
    filter output, so they cost memory the table does not.
    progress: True draws a progress line on standard error; a callable is
    called as progress(series_done, series_total or None).

    Returns a DataFrame indexed by series (y's column labels, keys or the
    Series' names, else 0, 1, ...) with columns ("params", name) and ("bse", name) for each
    parameter, and llf, converged, warnings (what the fit warned, "; "
    between) and error ("" or why the fit failed: its exception, with the
    row's numbers NaN). A failed series never stops the others.
    """
    import pandas as pd

    if scheduler not in (None, "processes", "sync"):
        raise ValueError(f"scheduler must be None, 'processes' or 'sync', got {scheduler!r}")
    if isinstance(client, str):
        from distributed import Client

        with Client(client) as connected:
            return fit_many(model_class, y, x, exog, client=connected, n_workers=n_workers,
                            scheduler=scheduler, chunksize=chunksize,
                            return_results=return_results, progress=progress, **kwargs)
    if scheduler is None:
        scheduler = "sync"
    if scheduler == "processes" and client is None and _unguarded_main():
        warnings.warn("fit_many is called from the main module's own code, outside `if "
                      "__name__ == \"__main__\":`, which each worker process would run "
                      "again as it starts; fitting in this process (put the call under "
                      "that line to use the worker processes)", RuntimeWarning, stacklevel=3)
        scheduler = "sync"
    if n_workers is not None and client is not None:
        raise ValueError("n_workers is for the local scheduler; a client brings its own workers")
    if n_workers is not None and not (isinstance(n_workers, numbers.Integral) and n_workers >= 1):
        raise ValueError(f"n_workers must be a positive integer, got {n_workers!r}")
    if chunksize is not None and not (isinstance(chunksize, numbers.Integral) and chunksize >= 1):
        raise ValueError(f"chunksize must be a positive integer, got {chunksize!r}")
    model_args = model_arguments(model_class)
    model_kw = {k: v for k, v in kwargs.items() if k in model_args}
    fit_kw = {k: v for k, v in kwargs.items() if k not in model_args}
    try:
        fit_signature(model_class).bind(None, **fit_kw)
    except TypeError as exc:
        raise TypeError(f"fit_many: {exc} (the model takes {list(model_args)})") from None
    if exog is not None and _per_series_exog(exog):
        first = next(iter(exog.values() if isinstance(exog, Mapping) else exog))
        names = _probe(model_class, model_kw, fit_kw, _exog_names(first))
    else:
        names = _probe(model_class, model_kw, fit_kw, () if exog is None else _exog_names(exog))

    index, total, pairs = _series_of(y, x)
    pairs = _with_exog(index, total, _pairs(pairs), exog)
    if client is not None:
        workers = max(1, sum(client.nthreads().values()))
    else:
        workers = n_workers or _local_cores()
    if chunksize is None:
        first = next(pairs, None)
        if first is None:
            pairs = iter(())
            chunksize = 1
        else:
            T = max(1, np.size(first[0]))
            if client is None and scheduler == "sync":
                # In this process a chunk goes to all the core's threads at
                # once, and the next waits for its last fit: with a few
                # series per thread most of them would wait for it. The
                # series are here already; the chunk bounds only the copies
                # the models make.
                chunksize = max(1, min(_PER_THREAD * workers, _LOCAL_CHUNK_OBS // T))
            else:
                chunksize = max(1, _CHUNK_OBS // T)
                if total:
                    share = math.ceil(total / (_IN_FLIGHT * workers))
                    chunksize = max(1, min(chunksize, share))
            pairs = itertools.chain([first], pairs)

    report = None
    if progress:
        bar = progress if callable(progress) else _Progress(total)
        report = lambda done: bar(done, total)  # noqa: E731
    # In this process the core's threads fit a chunk's series side by side;
    # worker processes already run side by side, one thread each.
    threads = workers if client is None and scheduler == "sync" else 1
    task_args = (model_class, names, model_kw, fit_kw, bool(return_results), threads)
    chunks = _chunks(pairs, chunksize)
    if client is not None:
        outcomes = _on_cluster(client, chunks, task_args, report)
    else:
        outcomes = _on_local(workers, scheduler, chunks, task_args, report)

    k = len(names)
    blocks = []
    lost, at = [], 0
    for size, outcome in outcomes:
        if isinstance(outcome, WorkerDied):
            lost.extend(range(at, at + size))
        at += size
        if isinstance(outcome, Exception):
            why = f"the chunk's task failed: {type(outcome).__name__}: {outcome}"
            outcome = (np.full((size, 2 * k + 1), np.nan), np.zeros(size, dtype=bool),
                       [""] * size, [why] * size, [None] * size if return_results else None)
        blocks.append(outcome)
    n = sum(len(b[0]) for b in blocks)
    if isinstance(index, _Names):
        index = index.as_index(n)
    if index is None or len(index) != n:
        index = pd.RangeIndex(n, name="series")
    values = np.concatenate([b[0] for b in blocks]) if blocks else np.empty((0, 2 * k + 1))
    said = np.empty(n, dtype=object)
    said[:] = [w for b in blocks for w in b[2]]
    errors = np.empty(n, dtype=object)
    errors[:] = [e for b in blocks for e in b[3]]
    columns = [values[:, j] for j in range(2 * k + 1)] + [
        np.concatenate([b[1] for b in blocks] or [np.zeros(0, bool)]), said, errors]
    table = pd.DataFrame(dict(enumerate(columns)), index=index, copy=False)
    table.columns = _table_columns(tuple(names)).copy()  # the caller may rename its levels
    if lost:
        shown = ", ".join(map(repr, index[lost[:10]])) + (f", ... ({len(lost)} in all)"
                                                          if len(lost) > 10 else "")
        warnings.warn(f"fit_many: {len(lost)} series were not fitted: the worker processes "
                      f"fitting them died {_TRIES} times ({shown}); their rows say so in "
                      "'error', every other row is fitted", RuntimeWarning, stacklevel=3)
    if return_results:
        return table, pd.Series([r for b in blocks for r in b[4]], index=index, dtype=object)
    return table
