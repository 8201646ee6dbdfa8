"""The engine behind many fits at once (zantrel.many.fit_many, the
bootstrap): the input's forms, the chunks, the local scheduler and the
cluster, for any model class with the estimable model's interface (its
constructor, fit(), and a fit in steps: plan_fit, fit_notes, fit_results
and own_values), which the caller names; so nothing here imports the model.

fit_many() sends the series to the workers in chunks (one task fits a chunk
one series after another), keeps a bounded number of chunks in flight, and
gathers one small row per series. Each series is fitted by exactly the code
a serial loop would run (the core's fit), so the table has the same bits on any
number of workers, and the row of a series whose fit fails says why.
"""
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
from collections.abc import Mapping

import numpy as np

from .simulate import simulate

# Observations per chunk: a chunk takes of the order of 0.1 s, against about
# a millisecond of scheduling per task.
_CHUNK_OBS = 50_000
# Chunks in flight per worker process: enough that none waits for work,
# few enough that the client holds little of the data at a time.
_IN_FLIGHT = 4
# The fewest series per thread in a chunk the core's threads share.
_PER_THREAD = 16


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

def _fit_chunk(chunk, model_class, names, model_kw, fit_kw, keep, threads=1):
    """Fits the chunk's series in one call of the core, on up to `threads`
    of its threads; each series gets the bits of its fit alone. Returns the
    rows as one block of numbers (params, bse, llf per series), the
    converged flags, the warnings and errors as strings ("" for none), and
    the results objects if kept: a few hundred bytes per series to hold in
    the client."""
    from . import _core

    n, k = len(chunk.items), len(names)
    values = np.full((n, 2 * k + 1), np.nan)
    converged = np.zeros(n, dtype=bool)
    said, errors, kept = [""] * n, [""] * n, [None] * n if keep else None
    plans = [None] * n
    for i, (y, x, exog) in enumerate(chunk.items):
        try:
            with _FIT_LOCK, warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                model = model_class(y, x, exog, **model_kw)
                if list(model.param_names) != list(names):
                    raise ValueError(f"the series's parameters {list(model.param_names)} are "
                                     f"not the table's {list(names)} (exog's columns differ)")
                # The chunk's series already run side by side: each start
                # search refines its starts on its own thread.
                plans[i] = (model, model.plan_fit(threads=1, **fit_kw))
            early = [f"{w.category.__name__}: {w.message}" for w in caught]
        except Exception as exc:  # the row says why; the other series go on
            errors[i] = f"{type(exc).__name__}: {exc}"
            continue
        said[i] = "; ".join(early)
    todo = [i for i in range(n) if plans[i] is not None]
    outcomes = _core.fit_many([plans[i][1].problem for i in todo], threads=threads)
    for i, outcome in zip(todo, outcomes):
        if "error" in outcome:
            errors[i] = f"ValueError: {outcome['error']}"
            continue
        model, plan = plans[i]
        values[i, :k] = model.own_values(outcome["params"])
        with np.errstate(invalid="ignore"):
            values[i, k:2 * k] = model.own_values(np.sqrt(np.diag(outcome["cov"])))
        values[i, 2 * k] = outcome["llf"]
        converged[i] = bool(outcome["converged"])
        said[i] = "; ".join([said[i]] * bool(said[i]) +
                            [f"{c.__name__}: {m}" for c, m in model.fit_notes(plan, outcome)])
        if keep:
            with _FIT_LOCK, warnings.catch_warnings():
                warnings.simplefilter("ignore")
                kept[i] = model.fit_results(plan, outcome)
    return values, converged, said, errors, kept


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


def _on_local(n_workers, scheduler, chunks, task_args, report):
    """Chunk outcomes in order, through Dask's local scheduler over one
    pool of worker processes. The chunks go in batches, one graph each, and
    two batches run at once: while the last tasks of one finish, the
    processes already have the next one's. In this process (scheduler
    "sync") a batch is one chunk: the next chunk's models are built while
    the core fits this one's."""
    import multiprocessing
    from collections import deque
    from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

    import dask
    import dask.local
    import dask.multiprocessing
    batch = max(1, _IN_FLIGHT * n_workers) if scheduler == "processes" else 1
    lock = threading.Lock()
    done = [0]
    sizes = {}

    def posttask(key, result, dsk, state, worker_id):
        with lock:
            done[0] += sizes.pop(key)
            if report:
                report(done[0])

    pool = None
    if scheduler == "processes":
        context = multiprocessing.get_context(dask.config.get("multiprocessing.context", "spawn"))
        pool = ProcessPoolExecutor(n_workers, mp_context=context)

    # Given to each graph itself: Dask hands the callbacks registered
    # globally to one running graph only.
    callbacks = [(None, None, None, posttask, None)]

    def run(dsk, keys):
        if pool is None:
            return dask.local.get_sync(dsk, keys, callbacks=callbacks)
        return dask.multiprocessing.get(dsk, keys, pool=pool, num_workers=n_workers,
                                        callbacks=callbacks)

    runner = ThreadPoolExecutor(2)
    source = iter(chunks)
    tag = uuid.uuid4().hex[:12]

    def launch(b):
        part = list(itertools.islice(source, batch))
        if not part:
            return None
        keys = [f"zantrel-fit-{tag}-{b}-{i}" for i in range(len(part))]
        with lock:
            sizes.update((k, len(c)) for k, c in zip(keys, part))
        dsk = {k: (_fit_chunk, c, *task_args) for k, c in zip(keys, part)}
        return part, runner.submit(run, dsk, keys)

    try:
        running = deque(r for r in (launch(0), launch(1)) if r is not None)
        b = 2
        while running:
            part, fut = running.popleft()
            got = fut.result()
            nxt = launch(b)
            b += 1
            if nxt is not None:
                running.append(nxt)
            for c, outcome in zip(part, got):
                yield len(c), outcome
    finally:
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
        runner.shutdown(wait=True)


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

    k = len(exog_names)
    T = max(20, 10 * (6 + k))
    y = simulate(T, 0.5, 1.0, 1.0, 0.5, 0.1, seed=0)
    exog = (pd.DataFrame(np.random.default_rng(0).standard_normal((T, k)),
                         columns=list(exog_names)) if k else None)
    with _FIT_LOCK, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = model_class(y, exog=exog, **model_kw)
        model.fit(**{**fit_kw, "maxiter": 0, "disp": False})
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


def fit_many(model_class, y, x=None, exog=None, *, client=None, n_workers=None, scheduler="processes",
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

    client: a dask.distributed.Client: the fits run on its cluster. Without
    one they run on this machine's cores through Dask's local scheduler
    with n_workers processes (default: every core this process may use);
    scheduler="sync" runs them in this process instead.
    chunksize: series per task (default: about 50 000 observations' worth,
    capped at a quarter of the series per worker; with scheduler="sync",
    where the core's threads share each task, the cap is at least 16 series
    per thread).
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

    if scheduler not in ("processes", "sync"):
        raise ValueError(f"scheduler must be 'processes' or 'sync', got {scheduler!r}")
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
            chunksize = max(1, _CHUNK_OBS // max(1, np.size(first[0])))
            if total:
                share = math.ceil(total / (_IN_FLIGHT * workers))
                # In this process a chunk goes to all the core's threads at
                # once: with a few series per thread most of them would wait
                # for the last fits.
                if client is None and scheduler == "sync":
                    share = max(share, _PER_THREAD * workers)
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
    for size, outcome in outcomes:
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
    columns = {("params", p): values[:, j] for j, p in enumerate(names)}
    columns.update({("bse", p): values[:, k + j] for j, p in enumerate(names)})
    columns[("llf", "")] = values[:, 2 * k]
    columns[("converged", "")] = np.concatenate([b[1] for b in blocks] or [np.zeros(0, bool)])
    columns[("warnings", "")] = [w for b in blocks for w in b[2]]
    columns[("error", "")] = [e for b in blocks for e in b[3]]
    table = pd.DataFrame(columns, index=index)
    if return_results:
        return table, pd.Series([r for b in blocks for r in b[4]], index=index, dtype=object)
    return table
