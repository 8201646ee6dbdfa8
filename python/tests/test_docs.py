"""The README's layout and the guide's list of optimisers against what the
tree and the package hold."""
import re

import pytest

from zantrel import _core

from conftest import ROOT

# Folders whose every source and header the layout names.
DESCRIBED = ("src", "include", "estimation")
SOURCES = (".c", ".cpp", ".h")


def layout_rows():
    """{folder: the text of its row} of the README's layout table."""
    text = (ROOT / "README.md").read_text()
    section = re.search(r"^## Layout\n(.*?)^## ", text, re.S | re.M)
    assert section, "README.md has no Layout section"
    rows = {}
    for line in section.group(1).splitlines():
        cell = re.match(r"\| `([^`]+)/` \|", line)
        if cell:
            rows[cell.group(1)] = line
    return rows


def ignored_folders():
    """The folders .gitignore keeps out of the tree (build/, dist/, ...)."""
    path = ROOT / ".gitignore"
    lines = path.read_text().splitlines() if path.exists() else []
    return {line.strip().strip("/") for line in lines if line.strip().endswith("/")}


def tree_folders():
    skip = ignored_folders()
    return sorted(p.name for p in ROOT.iterdir()
                  if p.is_dir() and not p.name.startswith(".") and p.name not in skip)


@pytest.mark.parametrize("folder", tree_folders())
def test_the_layout_names_every_folder(folder):
    assert folder in layout_rows(), f"README.md's layout has no row for {folder}/"


@pytest.mark.parametrize("folder, name", [
    (folder, p.name) for folder in DESCRIBED if (ROOT / folder).is_dir()
    for p in sorted((ROOT / folder).iterdir()) if p.suffix in SOURCES])
def test_the_layout_names_every_source_and_header(folder, name):
    row = layout_rows().get(folder, "")
    assert f"`{name}`" in row, f"README.md's layout row of {folder}/ does not name {name}"


def test_the_layout_names_nothing_that_is_gone():
    for folder in DESCRIBED:
        row = layout_rows().get(folder, "")
        for name in re.findall(r"`([\w.]+\.(?:c|cpp|h))`", row):
            assert (ROOT / folder / name).exists(), f"{folder}/{name} is in the layout only"


def quoted(text):
    return set(re.findall(r'"(\w+)"', text))


def guide_rows(start):
    text = (ROOT / "docs" / "GUIDE.md").read_text()
    return [line.split(" | ") for line in text.splitlines() if line.startswith(start)]


def refused_methods():
    """The methods the guide's table of statsmodels' habits calls not
    offered: those quoted just before "not offered" in the row of
    mod.fit(method=...), or the habit's own when the row says no more."""
    refused = set()
    for habit, here in guide_rows('| `mod.fit(method='):
        if "not offered" in here:
            clause = here.split("not offered", 1)[0].rsplit(";", 1)[-1]
            refused |= quoted(clause) or quoted(habit)
    return refused


def test_the_guide_offers_the_methods_the_fit_takes():
    methods = set(_core.FIT_METHODS)
    assert not refused_methods() & methods, \
        f"the guide calls {sorted(refused_methods() & methods)} not offered"
    # The fit's parameter table (the forecasts' results have a `method` too).
    (row,) = [r for r in guide_rows("| `method` |") if "NLopt" in r[1]]
    assert quoted(row[1]) == methods, (sorted(quoted(row[1])), sorted(methods))
