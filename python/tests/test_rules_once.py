"""Each rule of the parameter space is stated once: the `duplicates` tool
lists the blocks of six or more lines that stand twice (the same lines, or
the same shape with other names and numbers) in the estimation core and in
the Python package, and a pair whose both sides state a parameter rule (a
parameter of the space beside a comparison, a clamp or a transform) fails.
The rules belong to estimation/space.* and zantrel/parameters.py."""
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TREES = [ROOT / "estimation", ROOT / "python" / "zantrel"]

pytestmark = pytest.mark.skipif(shutil.which("duplicates") is None,
                                reason="the duplicates tool is not on PATH")

# A parameter of the space, by its name in either language, or the room.
_PARAMETER = re.compile(r"\b(phi|sigma_eta|sigma_eps|beta|alpha|budget|room|FIT_PHI|"
                        r"FIT_SIGMA_ETA|FIT_SIGMA_EPS|FIT_BETA|FIT_ALPHA|_PHI|_SETA|_SEPS|"
                        r"_BETA|_ALPHA|GTOL|FIT_GTOL|stationary)\b")
# What states a rule about it: a comparison, a clamp or a transform.
_RULE = re.compile(r"<=?|>=?|\bmin\(|\bmax\(|isfinite|\btanh\b|\batanh\b|\bexp\(|\blog\(")
# A row of the tool: "D1 a.py:10-24 ~ b.py:40-54 ...".
_ROW = re.compile(r"^D\d+ (\S+):(\d+)-(\d+) ~ (\S+):(\d+)-(\d+)")


def _states_a_rule(lines):
    return any(_PARAMETER.search(line) and _RULE.search(line) for line in lines)


def rule_pairs(tree):
    """The pairs of places below tree that the tool finds and whose both
    sides state a parameter rule, as "a:10-24 ~ b:40-54"."""
    out = subprocess.run(["duplicates", "--repo", str(tree), "--most", "200", "--seconds", "120"],
                         capture_output=True, text=True, check=True).stdout
    assert "incomplete:" not in out, out
    pairs = []
    for line in out.splitlines():
        m = _ROW.match(line)
        if not m:
            continue
        sides = []
        for path, first, last in (m.group(1, 2, 3), m.group(4, 5, 6)):
            text = (pathlib.Path(tree) / path).read_text().splitlines()
            sides.append(text[int(first) - 1:int(last)])
        if all(_states_a_rule(side) for side in sides):
            pairs.append(m.group(0)[m.group(0).index(" ") + 1:])
    return pairs


_BUDGET = """\
def {name}(fixed, start):
    budget = 1.0 - sum(fixed.get(n, 0.0) for n in ("beta", "alpha"))
    if budget <= 0:
        raise ValueError("no room")
    total = sum(start.get(n, 0.0) for n in ("beta", "alpha")) + (1.0 - budget)
    if total >= 1:
        raise ValueError("alpha + beta must be < 1")
    return budget
"""
_PATHS = """\
def {name}(folder, stem):
    out = folder / (stem + ".csv")
    tmp = folder / (stem + ".tmp")
    tmp.write_text("")
    tmp.rename(out)
    print("wrote", out)
    return out
"""


@pytest.mark.parametrize("block, flagged", [(_BUDGET, True), (_PATHS, False)],
                         ids=["a_rule_twice", "other_lines_twice"])
def test_a_rule_written_twice_is_found(tmp_path, block, flagged):
    """The check finds the budget of beta and alpha written in two modules,
    and lets other repeated lines pass."""
    (tmp_path / "one.py").write_text(block.format(name="first"))
    (tmp_path / "two.py").write_text("import math\n\n\n" + block.format(name="second"))
    assert bool(rule_pairs(tmp_path)) is flagged


@pytest.mark.parametrize("tree", TREES, ids=lambda t: t.name)
def test_each_parameter_rule_is_stated_once(tree):
    assert rule_pairs(tree) == []
