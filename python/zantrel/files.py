"""Writing a user's file without ever losing one.

The rule is zantrel-run's (docs/GUIDE.md, "Files the tools write"), decided
on the file a name leads to, never on its spelling: links, ".", ".." and
doubled separators are resolved first. Refused: anything that is not a
regular file or a new name in an existing folder; a name in /proc or /dev,
or a link into them (names of open streams and devices); a file that is
one of the inputs ("-" is standard input) or the process's standard input,
output or error, compared by device and inode; a file nobody may write or
this user may not. The data goes to a temporary of a short name in the
target's folder, is synced and renamed over the target in one step; on any
failure, Ctrl-C, SIGTERM or SIGHUP the temporary goes and the target is as
it was. A write past the size limit fails with the system's reason.
Temporaries of this form that a killed run left (an hour old, this user's)
go at the next write into the folder.
"""
import os
import re
import signal
import stat
import tempfile
import threading
import time

TEMP_PREFIX = ".zantrel-py-"
TEMP_SUFFIX = ".tmp"
# mkstemp's 8 random characters.
_TEMP_FORM = re.compile(re.escape(TEMP_PREFIX) + r"[a-z0-9_]{8}" + re.escape(TEMP_SUFFIX) + r"\Z")
STALE_AFTER = 3600.0

_KINDS = [(stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
          (stat.S_ISFIFO, "a pipe"), (stat.S_ISSOCK, "a socket")]


def _names_streams(folder):
    return any(folder == top or folder.startswith(top + os.sep) for top in ("/proc", "/dev"))


def _resolve(path):
    """(file, linked): the file path leads to, past every link, and whether
    a link was followed. Raises ValueError for a link to nothing or a name
    in /proc or /dev."""
    cur = os.path.join(os.getcwd(), path)  # not normalised: "link/.." is the link's parent
    linked = False
    for _ in range(40):
        folder, leaf = os.path.split(cur)
        if leaf in ("", ".", ".."):
            return os.path.realpath(cur), linked
        folder = os.path.realpath(folder)
        if os.name == "posix" and _names_streams(folder):
            raise ValueError(f"{path}: {'is a link to' if linked else 'is'} a name in /proc or "
                             "/dev (an open file or a device), not a regular file; not writing it")
        full = os.path.join(folder, leaf)
        if not os.path.islink(full):
            if linked and not os.path.lexists(full):
                raise ValueError(f"{path}: a symbolic link that leads to no file; not writing it")
            return full, linked
        cur = os.path.join(folder, os.readlink(full))
        linked = True
    raise ValueError(f"{path}: cannot write: {os.strerror(getattr(os, 'ELOOP', 40))}")


def _same(a, b):
    return a.st_dev == b.st_dev and a.st_ino == b.st_ino


def check_target(path, inputs=()):
    """The file write_safely would replace (a link's target); raises
    ValueError unless it may be written."""
    path = os.fspath(path)
    if not path:
        raise ValueError("the output file name is empty")
    if path.endswith(os.sep) or (os.altsep and path.endswith(os.altsep)):
        raise ValueError(f"{path}: names a folder, not a regular file; not writing it")
    target, _ = _resolve(path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return target
    except OSError as e:
        raise ValueError(f"{path}: cannot write: {e.strerror}") from None
    for test, words in _KINDS:
        if test(st.st_mode):
            raise ValueError(f"{path}: is {words}, not a regular file; not replacing it")
    if not stat.S_ISREG(st.st_mode):
        raise ValueError(f"{path}: exists and is not a regular file; not replacing it")
    for inp in inputs:
        inp = os.fspath(inp)
        try:
            other = os.fstat(0) if inp == "-" else os.stat(inp)
        except OSError:
            continue
        if _same(st, other):
            name = "(standard input)" if inp == "-" else inp
            raise ValueError(f"{path}: is the input file {name}; not overwriting it")
    for fd, name in ((0, "input"), (1, "output"), (2, "error")):
        try:
            if _same(st, os.fstat(fd)):
                raise ValueError(f"{path}: is this run's standard {name}; not overwriting it")
        except OSError:
            pass
    # Renaming over a file needs only the folder's permission; a file its
    # owner made read-only (even for root) is left alone.
    if not st.st_mode & 0o222 or not os.access(target, os.W_OK):
        raise ValueError(f"{path}: cannot write: {os.strerror(13)}")
    return target


def _remove_stale(folder):
    try:
        names = os.listdir(folder)
    except OSError:
        return
    now = time.time()
    for name in names:
        if not _TEMP_FORM.match(name):
            continue
        p = os.path.join(folder, name)
        try:
            st = os.lstat(p)
            if (stat.S_ISREG(st.st_mode) and now - st.st_mtime > STALE_AFTER
                    and (not hasattr(os, "geteuid") or st.st_uid == os.geteuid())):
                os.unlink(p)
        except OSError:
            pass


class _Ended(BaseException):
    """A signal that ends the run arrived while a temporary was open."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _end(signum, frame):
    raise _Ended(signum)


def write_safely(path, write, inputs=()):
    """Calls write(binary_file) on a new temporary in the folder of the file
    path leads to, and renames it over that file once it is complete and on
    the disk. A replaced file keeps its permissions. See the module's text
    for what is refused (ValueError). A failed write raises ValueError with
    the system's reason; the target is then as it was."""
    path = os.fspath(path)
    target = check_target(path, inputs)
    folder = os.path.dirname(target)
    _remove_stale(folder)

    handlers = {}
    if threading.current_thread() is threading.main_thread():
        for name, handler in (("SIGTERM", _end), ("SIGHUP", _end), ("SIGXFSZ", signal.SIG_IGN)):
            if hasattr(signal, name):
                sig = getattr(signal, name)
                handlers[sig] = signal.signal(sig, handler)
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=TEMP_PREFIX, suffix=TEMP_SUFFIX)
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        # mkstemp makes the file private: give it the replaced file's mode,
        # or the one a new file would get.
        if os.path.exists(target):
            mode = os.stat(target).st_mode & 0o7777
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(tmp, mode)
        os.replace(tmp, target)
        tmp = None
    except OSError as e:
        where = f"cannot write in {folder}" if tmp is None else "cannot write"
        raise ValueError(f"{path}: {where}: {e.strerror}") from None
    except _Ended as e:
        ended = e.signum
    else:
        ended = None
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        for sig, handler in handlers.items():
            signal.signal(sig, handler)
    if ended is not None:
        # The signal does what it would have done, the temporary gone.
        os.kill(os.getpid(), ended)
        raise SystemExit(128 + ended)
