"""Writing an output file without ever losing a user's file."""
import os
import stat
import tempfile


def check_target(path, inputs=()):
    """Raises ValueError unless path may be written: absent, or an existing
    regular file that is none of `inputs`."""
    path = os.fspath(path)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    except OSError as e:
        raise ValueError(f"{path}: cannot inspect the output: {e.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        raise ValueError(f"{path}: exists and is not a regular file; not replacing it")
    for inp in inputs:
        try:
            if os.path.samefile(path, inp):
                raise ValueError(f"{path}: is the input file {inp}; not overwriting it")
        except FileNotFoundError:
            pass


def write_safely(path, write, inputs=()):
    """Calls write(binary_file) on a new temporary file in path's folder and
    renames it over path only once it is complete.

    Refuses a path that is one of `inputs` (same device and inode), and an
    existing path that is not a regular file (a link, a folder, a device).
    On failure removes only the temporary file this call made.
    """
    path = os.fspath(path)
    check_target(path, inputs)
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        # mkstemp makes the file private; give it the mode a new file would get.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
