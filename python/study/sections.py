"""docs/estimation.md is written by several studies, each owning one
section: its heading line and what follows up to the next heading of that
level. put_section rewrites one study's section and keeps the others."""
import pathlib


def put_section(path, heading, text):
    """The file at path with the section under the line `heading` replaced
    by text (which starts with that heading), or text added at the end when
    the file has no such section; every other line is kept."""
    path = pathlib.Path(path)
    lines = path.read_text().splitlines(keepends=True) if path.exists() else []
    body = text.rstrip("\n") + "\n"
    start = next((i for i, line in enumerate(lines) if line.rstrip("\n") == heading), None)
    if start is None:
        doc = "".join(lines).rstrip("\n")
        path.write_text(doc + "\n\n" + body if doc else body)
        return
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
               len(lines))
    rest = "".join(lines[end:])
    path.write_text("".join(lines[:start]) + body + ("\n" + rest if rest else ""))
