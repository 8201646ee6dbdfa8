"""The package's file writer (zantrel.files, behind --plot and
plot_diagnostics) against hostile targets: every one refused, and every
file around it keeps its bytes."""
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from zantrel import files

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Writes b"new" (or `size` bytes) to argv[1] with argv[2:] as the inputs;
# with PAUSE set, stops after the first bytes until a signal comes.
WRITER = """
import os, sys, time
from zantrel.files import write_safely
size = int(os.environ.get("SIZE", "3"))
def write(f):
    f.write(b"n" * size)
    if os.environ.get("PAUSE"):
        f.flush()
        print("ready", flush=True)
        time.sleep(60)
try:
    write_safely(sys.argv[1], write, sys.argv[2:])
except ValueError as e:
    print(e, file=sys.stderr)
    sys.exit(1)
"""


def run_writer(folder, target, inputs=(), stdin=None, stdout=None, fd3=None, env=None, **kw):
    """The writer in a process of its own, started in folder, with the given
    files (names in folder) as its standard input and output (appended)
    and as descriptor 3."""
    opened = []

    def open_(name, mode):
        f = open(folder / name, mode)
        opened.append(f)
        return f

    script, pass_fds = WRITER, ()
    if fd3:
        fd = open_(fd3, "ab").fileno()
        script, pass_fds = f"import os\nos.dup2({fd}, 3)\n" + WRITER, (fd,)
    try:
        args = [sys.executable, "-c", script, target, *inputs]
        return subprocess.run(args, cwd=folder, pass_fds=pass_fds,
                              stdin=open_(stdin, "rb") if stdin else subprocess.DEVNULL,
                              stdout=open_(stdout, "ab") if stdout else subprocess.PIPE,
                              stderr=subprocess.PIPE, env={**os.environ, **(env or {})},
                              **kw)
    finally:
        for f in opened:
            f.close()


def snapshot(folder):
    out = {}
    for p in sorted(folder.iterdir()):
        if p.is_symlink():
            out[p.name] = "-> " + os.readlink(p)
        elif p.is_file():
            out[p.name] = p.read_bytes()
        else:
            out[p.name] = "(not a file)"
    return out


def up_to_root(folder):
    return "../" * len(folder.resolve().parts[1:])


IS_INPUT = "is the input file"
NOT_REGULAR = "not a regular file"

# name, target, inputs, standard input, standard output, descriptor 3, message
HOSTILE = [
    ("same_name", "data.csv", ["data.csv"], None, None, None, IS_INPUT),
    ("dot_dot", "sub/../data.csv", ["data.csv"], None, None, None, IS_INPUT),
    ("dot_and_doubled_separator", ".//./data.csv", ["data.csv"], None, None, None, IS_INPUT),
    ("hard_link_to_input", "hard.csv", ["data.csv"], None, None, None, IS_INPUT),
    ("link_to_input", "link.csv", ["data.csv"], None, None, None, IS_INPUT),
    ("standard_input_named", "data.csv", ["-"], "data.csv", None, None,
     "is the input file (standard input)"),
    ("standard_input_unnamed", "data.csv", [], "data.csv", None, None, "standard input"),
    ("standard_output", "log.txt", [], None, "log.txt", None, "standard output"),
    ("folder", "sub", [], None, None, None, NOT_REGULAR),
    ("dot", ".", [], None, None, None, NOT_REGULAR),
    ("trailing_separator", "new/", [], None, None, None, NOT_REGULAR),
    ("pipe", "pipe", [], None, None, None, NOT_REGULAR),
    ("dev_stdout", "/dev/stdout", [], None, "log.txt", None, NOT_REGULAR),
    ("proc_doubled_slash", "//proc/self/fd/1", [], None, "log.txt", None, NOT_REGULAR),
    ("proc_dot", "/./proc/self/fd/1", [], None, "log.txt", None, NOT_REGULAR),
    ("proc_relative", "{up}proc/self/fd/1", [], None, "log.txt", None, NOT_REGULAR),
    ("relative_link_to_proc", "proc.csv", [], None, "log.txt", None, NOT_REGULAR),
    ("proc_other_descriptor", "//proc/self/fd/3", [], None, None, "other.txt", NOT_REGULAR),
    ("read_only", "ro.csv", [], None, None, None, "ro.csv: cannot write: Permission denied"),
    ("dangling_link", "dangling.csv", [], None, None, None, "leads to no file"),
]


@pytest.fixture
def hostile_folder(tmp_path):
    (tmp_path / "data.csv").write_text("y,x\n1,1\n2,0.5\n")
    (tmp_path / "log.txt").write_text("the log so far\n")
    (tmp_path / "other.txt").write_text("other data\n")
    (tmp_path / "ro.csv").write_text("read-only result\n")
    (tmp_path / "ro.csv").chmod(0o444)
    (tmp_path / "sub").mkdir()
    os.mkfifo(tmp_path / "pipe")
    os.link(tmp_path / "data.csv", tmp_path / "hard.csv")
    (tmp_path / "link.csv").symlink_to("data.csv")
    (tmp_path / "proc.csv").symlink_to(up_to_root(tmp_path) + "proc/self/fd/1")
    (tmp_path / "dangling.csv").symlink_to("nowhere/x.csv")
    yield tmp_path
    (tmp_path / "ro.csv").chmod(0o644)


@pytest.mark.parametrize("name,target,inputs,stdin,stdout,fd3,message", HOSTILE,
                         ids=[c[0] for c in HOSTILE])
def test_hostile_target_is_refused(hostile_folder, name, target, inputs, stdin, stdout, fd3,
                                   message):
    before = snapshot(hostile_folder)
    target = target.format(up=up_to_root(hostile_folder))
    r = run_writer(hostile_folder, target, inputs, stdin=stdin, stdout=stdout, fd3=fd3)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert message in err
    assert snapshot(hostile_folder) == before


def test_cli_plot_onto_standard_input_is_refused(tmp_path):
    data = tmp_path / "data.csv"
    data.write_bytes((ROOT / "examples" / "garch_series.csv").read_bytes())
    before = snapshot(tmp_path)
    with open(data, "rb") as stdin:
        r = subprocess.run([sys.executable, "-m", "zantrel", "fit", "-", "--plot", "data.csv"],
                           cwd=tmp_path, stdin=stdin, capture_output=True, text=True)
    assert r.returncode == 1 and "is the input file (standard input)" in r.stderr, r.stderr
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


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_signal_leaves_nothing_behind(tmp_path, sig):
    (tmp_path / "out.png").write_bytes(b"an earlier plot")
    p = subprocess.Popen([sys.executable, "-c", WRITER, "out.png"], cwd=tmp_path,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env={**os.environ, "PAUSE": "1", "SIZE": "100000"})
    assert p.stdout.readline() == b"ready\n"
    assert any(n.startswith(".") for n in os.listdir(tmp_path))  # the temporary
    p.send_signal(sig)
    p.communicate(timeout=30)
    assert p.returncode != 0
    if sig != signal.SIGINT:
        assert p.returncode == -sig  # ended by the signal, as it would have been
    assert sorted(os.listdir(tmp_path)) == ["out.png"]
    assert (tmp_path / "out.png").read_bytes() == b"an earlier plot"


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


def test_stale_temporaries_of_killed_runs_go_and_nothing_else(tmp_path):
    old = time.time() - 3 * 3600
    stale = [".zantrel-py-abcd_123.tmp", ".zantrel-py-zzzzzzzz.tmp"]
    kept = [".zantrel-py-young123.tmp",   # a writer that may still be at work
            ".zantrel-py-abc.tmp", ".zantrel-py-ABCD1234.tmp", ".zantrel-py-abcd1234.tmpx",
            ".zantrel-run-abc123.tmp",    # the runner's own kind
            "zantrel-py-abcd1234.tmp", ".out.png.x1y2z3.tmp"]
    for name in stale + kept:
        (tmp_path / name).write_bytes(b"partial")
        if name != ".zantrel-py-young123.tmp":
            os.utime(tmp_path / name, (old, old))
    (tmp_path / ".zantrel-py-folder12.tmp").mkdir()
    os.utime(tmp_path / ".zantrel-py-folder12.tmp", (old, old))
    files.write_safely(tmp_path / "out.png", lambda f: f.write(b"new"))
    left = sorted(os.listdir(tmp_path))
    assert left == sorted(kept + [".zantrel-py-folder12.tmp", "out.png"])
