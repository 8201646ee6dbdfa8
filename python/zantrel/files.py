"""Writing an output file without ever losing a user's file."""
import os
import stat
import tempfile


def check_target(path, inputs=(), through_links=False):
    """The file that write_safely would replace: path itself, or with
    through_links the file a symbolic link at path leads to. Raises
    ValueError unless it may be written: absent, or an existing regular file
    that is none of `inputs`."""
    path = os.fspath(path)
    target = path
    if through_links and os.path.islink(path):
        target = os.path.realpath(path)
        if not os.path.exists(target):
            raise ValueError(f"{path}: a symbolic link that leads to no file; not writing it")
    try:
        st = os.lstat(target)
    except FileNotFoundError:
        return target
    except OSError as e:
        raise ValueError(f"{path}: cannot inspect the output: {e.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        raise ValueError(f"{path}: exists and is not a regular file; not replacing it")
    for inp in inputs:
        try:
            if os.path.samefile(target, inp):
                raise ValueError(f"{path}: is the input file {inp}; not overwriting it")
        except FileNotFoundError:
            pass
    return target


def write_safely(path, write, inputs=(), through_links=False):
    """Calls write(binary_file) on a new temporary file in the folder of
    the file it replaces and renames it over that file only once it is
    complete.

    Refuses a path that is one of `inputs` (same device and inode), and an
    existing path that is not a regular file (a folder, a device, and a
    link unless through_links, which writes a link's target instead). A
    replaced file keeps its permissions. On failure removes only the
    temporary file this call made.
    """
    path = os.fspath(path)
    target = check_target(path, inputs, through_links)
    folder = os.path.dirname(os.path.abspath(target))
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(target) + ".",
                                   suffix=".tmp")
    except OSError as e:
        raise ValueError(f"{path}: cannot write in {folder}: {e.strerror}") from None
    try:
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
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
