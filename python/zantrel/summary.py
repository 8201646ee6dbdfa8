"""The summary of a fit as statsmodels' own Summary: its tables (the model,
the parameters, the diagnostics) for as_latex, as_html and as_csv, the
warnings and notes as its extra text, and as text the package's own layout,
which print() shows."""
from statsmodels.iolib.summary import Summary as _Summary
from statsmodels.iolib.table import SimpleTable
from statsmodels.iolib.tableformatting import fmt_2cols, fmt_params


class Summary(_Summary):
    """statsmodels.iolib.summary.Summary of a GarchStateSpace fit."""

    def __init__(self, text, info, params, diagnostics, extra,
                 title="GarchStateSpace Results"):
        super().__init__()
        self._text = text
        self.tables.append(SimpleTable([list(row) for row in info], txt_fmt=fmt_2cols,
                                       title=title))
        head, stubs, rows = params
        self.tables.append(SimpleTable([list(r) for r in rows], headers=list(head),
                                       stubs=list(stubs), txt_fmt=fmt_params))
        if diagnostics:
            self.tables.append(SimpleTable([list(row) for row in diagnostics],
                                           txt_fmt=fmt_2cols))
        if extra:
            self.add_extra_txt(list(extra))

    def as_text(self):
        """The summary as print() shows it."""
        return self._text

    def __contains__(self, text):
        """Whether the printed summary holds `text`, as of a string."""
        return text in self._text
