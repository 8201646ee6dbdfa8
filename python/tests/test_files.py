"""The package's file writer (zantrel.files, behind --plot and
plot_diagnostics, the runner's own code through zantrel._core) against the
runners' table of hostile outputs: each refused or written where it leads,
and every other file keeps its bytes; signals and the size limit."""
import os
import pathlib
import shlex
import signal
import subprocess
import sys
import time

import pytest

from zantrel import files

ROOT = pathlib.Path(__file__).resolve().parents[2]

TABLE = ROOT / "tools" / "tests" / "hostile_outputs.txt"

# Writes b"new\n" (or `size` bytes) to argv[1] with argv[2:] as the inputs
# ("--lib FILE" first loads FILE, as the runner loads its library), saying
# something on standard error first; with PAUSE set, stops after the
# first bytes until a line comes on standard input.
WRITER = """
import ctypes, os, sys
from zantrel.files import write_safely
args = sys.argv[2:]
if args[:1] == ["--lib"]:
    ctypes.CDLL(os.path.abspath(args[1]))
    args = args[2:]
size = int(os.environ.get("SIZE", "0"))
def write(f):
    try:
        os.write(2, b"a word on standard error\\n")
    except OSError:
        pass
    f.write(b"n" * size if size else b"new\\n")
    if os.environ.get("PAUSE"):
        f.flush()
        print("ready", flush=True)
        sys.stdin.readline()
try:
    write_safely(sys.argv[1], write, args)
except ValueError as e:
    print(e, file=sys.stderr)
    sys.exit(1)
"""


def read_table():
    """(setup, snapshot, cases) of the hostile outputs' table."""
    sections = {"[setup]": [], "[snapshot]": [], "[cases]": []}
    part = None
    for line in TABLE.read_text().splitlines():
        if line in sections:
            part = sections[line]
        elif part is not None:
            part.append(line)
    cases = []
    for line in sections["[cases]"]:
        if line and not line.startswith("#"):
            fields = [f.strip() for f in line.split("|")]
            assert len(fields) == 7, line
            cases.append(fields)
    return "\n".join(sections["[setup]"]), "\n".join(sections["[snapshot]"]), cases


SETUP, SNAPSHOT, CASES = read_table()
PACKAGE_CASES = [c for c in CASES if c[1] == "all" or "py" in c[1].split(",")]


def quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


@pytest.mark.parametrize("name,where,prefix,inputs,output,redirections,expect", PACKAGE_CASES,
                         ids=[c[0] for c in PACKAGE_CASES])
def test_hostile_output(tmp_path, name, where, prefix, inputs, output, redirections, expect):
    """One case of the table (its header says what each field means)."""
    from zantrel import _core

    folder = tmp_path / "case"
    folder.mkdir()
    writer = tmp_path / "writer.py"
    writer.write_text(WRITER)
    tag = f"{os.getpid()}-{name}"
    env = "\n".join([
        "umask 022", f"UP={quote('../' * len(folder.resolve().parts[1:]))}",
        f"SHM=/dev/shm/zantrel-test-{tag}", f"PROCX=/proc_zantrel_test-{tag}",
        f"DEVX=/dev_zantrel_test-{tag}", f"LIBRARY={quote(_core.__file__)}",
        f"LIB={quote(os.path.basename(_core.__file__))}", f"COPY_FILES={quote(_core.__file__)}", ""])
    setup = subprocess.run(["bash", "-c", env + SETUP], cwd=folder, capture_output=True,
                           text=True)
    assert setup.returncode == 0, setup.stderr
    file = expect[len("writes: "):].split() if expect.startswith("writes: ") else []
    target = f'"{file[0]}"' if file else '""'
    script = (env + SNAPSHOT + f"\nexcl=$([ -z {target} ] || realpath -m -- {target})\n"
              'snap "$excl" >before.snap\n'
              f"{prefix} {quote(sys.executable)} {quote(str(writer))} {output} {inputs} "
              f">shell-stdout.run 2>shell-stderr.run </dev/null {redirections}\n"
              "status=$?\ncat shell-stderr.run >&2\n"
              'snap "$excl" >after.snap\n'
              f"if [ -n {target} ]; then head -n 1 {target} >&2; stat -c %a {target} >&2; fi\n"
              "cmp -s before.snap after.snap || diff before.snap after.snap >&2\n"
              'rm -rf "$PROCX" "$DEVX" "$SHM" *.snap shell-std*.run\nexit $status\n')
    r = subprocess.run(["bash", "-c", script], cwd=folder, capture_output=True, text=True)
    if file:
        assert r.returncode == 0, r.stderr
        assert "new\n" in r.stderr
        if len(file) > 1:
            assert f"\n{file[1]}\n" in r.stderr
    else:
        assert r.returncode != 0, r.stderr
        assert expect[expect.index(":") + 2:] in r.stderr
    # diff's lines of what changed: none.
    assert "\n> " not in r.stderr and "\n< " not in r.stderr, r.stderr


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def test_cli_plot_onto_standard_input_is_refused(tmp_path):
    data = tmp_path / "data.csv"
    data.write_bytes((ROOT / "examples" / "garch_series.csv").read_bytes())
    before = snapshot(tmp_path)
    with open(data, "rb") as stdin:
        r = subprocess.run([sys.executable, "-m", "zantrel", "fit", "-", "--plot", "data.csv"],
                           cwd=tmp_path, stdin=stdin, capture_output=True, text=True)
    assert r.returncode == 1 and "is the input (standard input)" in r.stderr, r.stderr
    assert snapshot(tmp_path) == before


def test_a_link_is_written_through(tmp_path):
    (tmp_path / "target.png").write_bytes(b"old")
    (tmp_path / "link.png").symlink_to("target.png")
    files.write_safely(tmp_path / "link.png", lambda f: f.write(b"new"))
    assert (tmp_path / "target.png").read_bytes() == b"new"
    assert os.readlink(tmp_path / "link.png") == "target.png"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.png", "target.png"]


@pytest.mark.parametrize("length", [241, 248, 255])
def test_longest_names_are_written_new_and_existing(tmp_path, length):
    target = tmp_path / ("n" * length)
    for content in (b"first", b"second"):
        files.write_safely(target, lambda f: f.write(content))
        assert target.read_bytes() == content
    assert [p.name for p in tmp_path.iterdir()] == [target.name]


def run_writer(folder, target, env=None, **kw):
    """The writer in a process of its own, started in folder."""
    return subprocess.run([sys.executable, "-c", WRITER, target], cwd=folder,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          env={**os.environ, **(env or {})}, **kw)


def has_temporary(folder, pid):
    """Whether the writer's temporary is there: a name in the folder, or a
    descriptor of a file with no name yet."""
    if any(n.startswith(".") for n in os.listdir(folder)):
        return True
    fds = f"/proc/{pid}/fd"
    return any(os.readlink(os.path.join(fds, fd)).endswith("(deleted)") for fd in os.listdir(fds))


# A signal while the temporary is open: the run ends as the signal would
# end it and leaves nothing (SIGKILL too); a signal that was ignored when
# the run began (nohup) stays ignored, and the plot is written.
@pytest.mark.parametrize("sig,ignored", [(signal.SIGTERM, False), (signal.SIGHUP, False),
                                         (signal.SIGINT, False), (signal.SIGKILL, False),
                                         (signal.SIGHUP, True), (signal.SIGTERM, True)],
                         ids=["TERM", "HUP", "INT", "KILL", "HUP_ignored", "TERM_ignored"])
def test_a_signal_leaves_nothing_behind(tmp_path, sig, ignored):
    (tmp_path / "out.png").write_bytes(b"an earlier plot")

    def dispositions():
        # The run starts as from an interactive shell, whatever this one
        # inherited (a background job ignores SIGINT, nohup SIGHUP); then the
        # case's own signal is ignored when it asks.
        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(s, signal.SIG_DFL)
        if ignored:
            signal.signal(sig, signal.SIG_IGN)

    p = subprocess.Popen([sys.executable, "-c", WRITER, "out.png"], cwd=tmp_path,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env={**os.environ, "PAUSE": "1", "SIZE": "100000"},
                         preexec_fn=dispositions)
    assert p.stdout.readline() == b"ready\n"
    assert has_temporary(tmp_path, p.pid)
    p.send_signal(sig)
    time.sleep(0.3)
    _, err = p.communicate(b"\n", timeout=30)
    if ignored:
        assert p.returncode == 0, err
        assert (tmp_path / "out.png").read_bytes() == b"n" * 100000
    else:
        assert p.returncode != 0
        if sig != signal.SIGINT:
            assert p.returncode == -sig  # ended by the signal, as it would have been
        assert (tmp_path / "out.png").read_bytes() == b"an earlier plot"
    assert sorted(os.listdir(tmp_path)) == ["out.png"]


def test_size_limit_is_a_message_not_a_kill(tmp_path):
    import resource

    (tmp_path / "out.png").write_bytes(b"an earlier plot")

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

    r = run_writer(tmp_path, "out.png", env={"SIZE": "100000"}, preexec_fn=limit)
    assert r.returncode == 1, r.stderr
    assert "out.png: cannot write: File too large" in r.stderr.decode()
    assert sorted(os.listdir(tmp_path)) == ["out.png"]
    assert (tmp_path / "out.png").read_bytes() == b"an earlier plot"


def _fails(f):
    f.write(b"half")
    raise OSError(28, "No space left on device")


@pytest.mark.parametrize("write, end, want", [
    (lambda f: f.write(b"new"), "commit", b"new"),
    (lambda f: f.write(b"new"), "discard", b"old"),
    (_fails, None, b"old"),
])
def test_a_staged_output_is_all_or_nothing(tmp_path, write, end, want):
    """A staged output's bytes wait in its temporary: the target changes
    only at commit(), whole; discard() and a failed write leave it as it
    was, and nothing beside it."""
    target = tmp_path / "t.csv"
    target.write_bytes(b"old")
    try:
        staged = files.Staged(target, write)
    except ValueError as e:
        assert end is None and "t.csv: cannot write: No space left on device" in str(e)
    else:
        assert target.read_bytes() == b"old"
        getattr(staged, end)()
    assert target.read_bytes() == want
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.csv"]


@pytest.mark.parametrize("redirect, inputs, same", [
    (">> in.csv", ["in.csv"], True),
    ("1<> in.csv", ["in.csv"], True),
    (">> in.csv", ["link.csv"], True),
    (">> in.csv", ["hard.csv"], True),
    ("< in.csv >> in.csv", ["-"], True),
    (">> out.csv", ["in.csv"], False),
    ("| cat", ["in.csv"], False),
])
def test_standard_output_is_told_by_its_file(tmp_path, redirect, inputs, same):
    (tmp_path / "in.csv").write_text("1\n")
    (tmp_path / "link.csv").symlink_to("in.csv")
    os.link(tmp_path / "in.csv", tmp_path / "hard.csv")
    code = ("import sys; from zantrel import files; "
            f"sys.stderr.write(str(files.stdout_is_one_of({inputs!r})))")
    r = subprocess.run(f"{shlex.quote(sys.executable)} -c {shlex.quote(code)} {redirect}",
                       shell=True, cwd=tmp_path,
                       capture_output=True, text=True)
    assert r.stderr == str(same)
