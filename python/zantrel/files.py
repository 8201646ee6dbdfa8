"""Writing a user's file without ever losing one.

The rule is zantrel-run's (docs/GUIDE.md, "Files the tools write") and so
is its implementation: the checks, the temporary and the move are the
runner's own code (tools/os_files.cpp, in zantrel._core). What is left here
is Python's part: paths in, the bytes written by a Python callable, errors
out as ValueError, and the signals Python handles.
"""
import os
import signal
import threading

import zantrel._core as _core


def check_target(path, inputs=()):
    """The file write_safely would replace (a link's target); raises
    ValueError unless it may be written."""
    return _core.check_output(os.fspath(path), [os.fspath(i) for i in inputs])


class _Ended(BaseException):
    """A signal that ends the run arrived while a named temporary was open."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _end(signum, frame):
    raise _Ended(signum)


def _watch_signals():
    """Handlers that turn SIGTERM and SIGHUP into _Ended, so that a named
    temporary goes before the signal ends the run; a signal the user made
    harmless (nohup, trap '' TERM) stays ignored. The previous handlers."""
    handlers = {}
    if threading.current_thread() is threading.main_thread():
        for name in ("SIGTERM", "SIGHUP"):
            sig = getattr(signal, name, None)
            if sig is not None and signal.getsignal(sig) is not signal.SIG_IGN:
                handlers[sig] = signal.signal(sig, _end)
    return handlers


def stdout_is_one_of(inputs):
    """Whether standard output is the file of one of inputs ("-" is standard
    input): the same device and inode, as with "prog in.csv >>in.csv"."""
    return _core.stdout_is_one_of([os.fspath(i) for i in inputs])


def check_writable(path, inputs=()):
    """check_target, and the temporary made and dropped in the target's
    folder: a folder that is not there, or that this user may not write
    in, is refused before the work that makes the data."""
    path = os.fspath(path)
    _core.prepare_streams()
    out = _core.Output(path, [os.fspath(i) for i in inputs])
    target = out.target
    out.discard()
    return target


class Staged:
    """An output written whole into its temporary and held there: commit()
    moves it into place, discard() drops it, the target as it was until
    then. For a run of several outputs that are all written or none."""

    def __init__(self, path, write, inputs=()):
        self.path = os.fspath(path)
        _core.prepare_streams()
        self._out = _core.Output(self.path, [os.fspath(i) for i in inputs])
        # Where the temporary has a name from the start, a signal must not
        # leave it behind; an unnamed one goes with the process.
        self._handlers = _watch_signals() if self._out.temp else {}
        try:
            with open(self._out.fileno(), "wb", closefd=False) as f:
                write(f)
        except OSError as e:
            self.discard()
            raise ValueError(f"{self.path}: cannot write: {e.strerror}") from None
        except BaseException:
            self.discard()
            raise

    def commit(self):
        try:
            self._out.commit()
        finally:
            self.discard()

    def discard(self):
        self._out.discard()
        for sig, handler in self._handlers.items():
            signal.signal(sig, handler)
        self._handlers = {}


def write_safely(path, write, inputs=()):
    """Calls write(binary_file) on a new temporary in the folder of the file
    path leads to, and moves it over that file once it is complete and on
    the disk. A replaced file keeps its permissions; a new one gets the
    umask's. What is refused raises ValueError with the runner's message; a
    failed write raises ValueError with the system's reason, the target as
    it was."""
    path = os.fspath(path)
    _core.prepare_streams()
    out = _core.Output(path, [os.fspath(i) for i in inputs])
    # Where the temporary has a name from the start, a signal must not
    # leave it behind; an unnamed one goes with the process.
    handlers = _watch_signals() if out.temp else {}
    ended = None
    try:
        with open(out.fileno(), "wb", closefd=False) as f:
            write(f)
        out.commit()
    except OSError as e:
        raise ValueError(f"{path}: cannot write: {e.strerror}") from None
    except _Ended as e:
        ended = e.signum
    finally:
        out.discard()
        for sig, handler in handlers.items():
            signal.signal(sig, handler)
    if ended is not None:
        # The signal does what it would have done, the temporary gone.
        os.kill(os.getpid(), ended)
        raise SystemExit(128 + ended)
