"""Command line: python3 -m zantrel fit|forecast|components DATA.csv [options],
python3 -m zantrel plot DATA RESULT.csv OUT.png"""
import argparse
import errno
import os
import sys
import warnings

from .reading import DataError, read_dated
from . import files
from .model import ALL_NAMES, COV_TYPES, INITS, MEANS, GarchStateSpace
from .noise import DISTS


def _assignment(text):
    # NAME is one of the model's own or, checked by the model, a regressor's.
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(
            f"expected NAME=VALUE with NAME one of {', '.join(ALL_NAMES)} or an --exog-col "
            f"name, got {text!r}")
    try:
        return name, float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{value!r} is not a number") from None


def _h0(text):
    # The variance factor's first value: "sample", or a number the model checks.
    if text == "sample":
        return text
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected 1 or 'sample', got {text!r}") from None


def _plot_name(text):
    if not text:
        raise argparse.ArgumentTypeError("needs a file name")
    if text.endswith(("/", os.sep)):
        raise argparse.ArgumentTypeError(f"{text!r} names a folder; give a file name")
    return text


def _model_options(p):
    """The data and model options fit, forecast and components share."""
    p.add_argument("data", metavar="DATA.csv")
    p.add_argument("--y-col", help="column of y: header name or number from 1 (default: "
                   "the column named y, else the first, or the one after a first column of "
                   "dates)")
    p.add_argument("--x-col", help="column of the variance multipliers x, by header name or "
                   "number from 1 (default: none, x = 1)")
    p.add_argument("--exog-col", action="append", default=[], metavar="NAME",
                   help="a column of regressors of the mean, by header name or number "
                   "from 1: y_t = mu + z_t'gamma + a_t + e_t, the effect named after the "
                   "column (repeat for each regressor; empty where y is missing is taken)")
    p.add_argument("--mean", choices=MEANS, default="constant",
                   help="constant: y_t = mu + a_t + e_t with mu estimated (the default); "
                   "zero: mu = 0")
    p.add_argument("--init", choices=INITS, default="stationary",
                   help="state start: stationary (a0 = 0, p0 = sigma_eta^2/(1-phi^2)), "
                   "known (give --a0 and --p0) or diffuse (exact diffuse: the first "
                   "observation only fixes the state)")
    p.add_argument("--dist", choices=DISTS, default="normal",
                   help="law of the one-step innovations: normal (the default) or t "
                   "(Student's t scaled to the innovation variance, its degrees of freedom "
                   "nu estimated; --fix nu=VALUE holds them)")
    p.add_argument("--h0", type=_h0, metavar="1|sample",
                   help="the variance factor's first value h_0: 1 (the default) or sample "
                   "(from the sample, as the model's h0='sample')")
    p.add_argument("--a0", type=float, help="predicted state for period 0 (--init known)")
    p.add_argument("--p0", type=float, help="its variance (--init known)")
    p.add_argument("--fix", type=_assignment, action="append", default=[],
                   metavar="NAME=VALUE",
                   help="hold a parameter at a value, e.g. --fix alpha=0 --fix beta=0")
    p.add_argument("--start", type=_assignment, action="append", default=[],
                   metavar="NAME=VALUE", help="a starting value, e.g. --start phi=0.9")
    p.add_argument("--cov-type", choices=sorted(COV_TYPES), default="robust",
                   help="standard errors: robust (sandwich, the default), classic (inverse "
                   "Hessian), opg, none")
    p.add_argument("--maxiter", type=int, default=2000, help="iteration limit (default 2000)")


_DATA = ("DATA: columns separated by commas or blanks, an optional header line; '-' reads "
         "standard input. A first column of dates (not numbers) is the index, and y is then "
         "the next column unless --y-col names it. Only y is read unless --x-col names the "
         "variance multipliers (unlike the runner, which reads a second column as x). In y, "
         "an empty field, NA or NaN is a missing period.")
_STATUS = ("Exit status: 0 after a converged fit, 3 when the optimiser did not converge, 1 on "
           "bad input or a failure to write.")


def _level(text):
    value = float(text)
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError(f"must lie in (0, 1), got {text!r}")
    return value


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text!r}")
    return value


def parser():
    p = argparse.ArgumentParser(prog="python3 -m zantrel",
                                description="Estimate the GARCH-scaled Kalman filter's model.")
    sub = p.add_subparsers(dest="command", required=True)
    fit = sub.add_parser("fit", help="fit the model to a series and print the summary",
                         description="Maximum-likelihood fit; prints the summary table, and "
                         "any warning on standard error. " + _DATA, epilog=_STATUS)
    _model_options(fit)
    fit.add_argument("--plot", metavar="FILE.png", type=_plot_name,
                     help="write the diagnostics plot")

    fc = sub.add_parser("forecast", help="fit, then forecast the periods after the sample",
                        description="Fits as fit does, then writes the forecasts of the "
                        "--steps periods after the sample as CSV (to standard output, or to "
                        "-o): the period (a date for dated data), mean, mean_se, "
                        "mean_ci_lower, mean_ci_upper, the expected variance factor and the "
                        "expected innovation variance. A model with --exog-col needs the "
                        "regressors of those periods from --future. Intervals more than one "
                        "step ahead with alpha > 0 come from simulated paths (--simulations, "
                        "--seed). "
                        + _DATA, epilog=_STATUS)
    _model_options(fc)
    fc.add_argument("--steps", type=_positive, required=True, help="periods to forecast")
    fc.add_argument("--future", metavar="FILE.csv",
                    help="the regressors (--exog-col) of the --steps periods to forecast, "
                    "one row a period: with a header, the columns named as in DATA; without "
                    "one, in the order of --exog-col. A first column of dates is matched to "
                    "the periods after a dated sample (the rows from its first period on); "
                    "otherwise the first --steps rows are taken")
    fc.add_argument("--alpha", type=_level, default=0.05,
                    help="intervals at level 1 - alpha (default 0.05)")
    fc.add_argument("--simulations", type=_positive, default=10000,
                    help="simulated paths for the intervals (default 10000, at least 100)")
    fc.add_argument("--seed", type=int, default=0, help="seed of the simulation (default 0)")
    fc.add_argument("-o", "--output", metavar="OUT.csv", type=_plot_name,
                    help="write the table here instead of standard output")
    fc.add_argument("--plot", metavar="FILE.png", type=_plot_name,
                    help="write the forecast plot")

    comp = sub.add_parser("components", help="fit, then write the smoothed state and the "
                          "conditional volatility",
                          description="Fits as fit does, then writes one row a period as CSV "
                          "(to standard output, or to -o): the period (a date for dated "
                          "data), y, smoothed_state and its standard error, level (mu + the "
                          "regression effects z_t'gamma + the smoothed state) with its band at "
                          "1 - alpha, and the conditional volatility sqrt(sigma_eps^2 h_t x_t). "
                          + _DATA, epilog=_STATUS)
    _model_options(comp)
    comp.add_argument("--alpha", type=_level, default=0.05,
                      help="the band at level 1 - alpha (default 0.05)")
    comp.add_argument("-o", "--output", metavar="OUT.csv", type=_plot_name,
                      help="write the table here instead of standard output")
    comp.add_argument("--plot", metavar="FILE.png", type=_plot_name,
                      help="write the components plot")

    plot = sub.add_parser("plot", help="draw one pass of the runner (zantrel-run)",
                          description="Draws a zantrel-run pass in three panels over t: y "
                          "with the predicted state a_t, the innovations v_t with bands of "
                          "+-2 sqrt(F_t), and the variance factor h_t. DATA is the runner's "
                          "input (y is its first column, or --y-col), RESULT.csv what "
                          "zantrel-run wrote for it. Where the results stop being finite a "
                          "line marks the period and the title says so.",
                          epilog="Exit status: 0 after writing OUT.png, 1 on bad input or a "
                          "failure to write.")
    plot.add_argument("--y-col", default="1", help="column of y in DATA (number or name)")
    plot.add_argument("data", metavar="DATA")
    plot.add_argument("result", metavar="RESULT.csv")
    plot.add_argument("png", metavar="OUT.png", type=_plot_name)
    return p


def _say(text, stream):
    """Writes all of text or raises OSError. On a descriptor the writes are
    made here, in a loop: a short write (a file size limit) then fails on the
    next write instead of passing as done, as it may through the buffered
    stream."""
    if stream is None:  # the stream was closed when Python started
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):
        stream.write(text)
        stream.flush()
        return
    stream.flush()
    data = text.encode(stream.encoding or "utf-8", errors="replace")
    while data:
        data = data[os.write(fd, data):]


def _series(args):
    """y (and x) as Series, and the regressors of the mean as a DataFrame: over the dates of a first column of dates, else
    numbered from 0."""
    import pandas as pd

    y, x, (y_name, x_name), dates, exog = read_dated(args.data, args.y_col, args.x_col,
                                                     y_missing=True, exog_cols=args.exog_col)
    index = pd.RangeIndex(len(y))
    if dates is not None:
        # The file's dates with their frequency when they have one; the model
        # warns about dates that have none.
        freq = dates.inferred_freq if len(dates) >= 3 else None
        index = pd.DatetimeIndex(dates, freq=freq) if freq else dates
    y = pd.Series(y, index=index, name=y_name)
    x = None if x is None else pd.Series(x, index=index, name=x_name)
    exog = pd.DataFrame(exog, index=index) if exog else None
    return y, x, exog


def _fit(args):
    """The fit the model options ask for."""
    y, x, exog = _series(args)
    # The model's own defaults unless asked otherwise.
    law = {} if args.dist == "normal" else {"dist": args.dist}
    if args.h0 is not None:
        law["h0"] = args.h0
    model = GarchStateSpace(y, x, exog, mean=args.mean, init=args.init, a0=args.a0, p0=args.p0,
                            **law)
    return model.fit(start_params=dict(args.start) or None, fixed=dict(args.fix),
                     cov_type=args.cov_type, maxiter=args.maxiter)


def _warn(message, category, filename, lineno, file=None, line=None):
    """Every warning, the fit's and the forecasts', in one line on standard error."""
    print(f"zantrel: warning: {category.__name__}: {message}", file=sys.stderr)


def _out(text, stream_name="standard output"):
    try:
        _say(text, sys.stdout)
    except OSError as e:
        _silence(sys.stdout)
        raise OSError(e.errno, e.strerror, stream_name) from None


def _table(frame, path, inputs):
    """A table as CSV (each number in the fewest digits that read back to its
    bits; an empty field where there is none) on standard output, or into
    path by the package's writer."""
    text = frame.to_csv(float_format=lambda v: repr(float(v)), date_format="%Y-%m-%d",
                        lineterminator="\n")
    if path is None:
        _out(text)
        return
    # Held in its temporary until the run's other outputs are written too.
    _STAGED.append(files.Staged(path, lambda f: f.write(text.encode("utf-8")), inputs=inputs))


# Tables written whole and waiting for the run's end: all outputs or none.
_STAGED = []


def _check_outputs(args, inputs):
    """Every output refused before the work starts: a file it may not
    replace or a folder it cannot be written in, -o and --plot naming one
    file, standard output that is an input's file."""
    outputs = [t for t in (getattr(args, "output", None), getattr(args, "plot", None)) if t]
    targets = [files.check_writable(t, inputs) for t in outputs]
    if len(targets) == 2 and targets[0] == targets[1]:
        raise ValueError(f"-o {outputs[0]} and --plot {outputs[1]} name the same file; give "
                         "the table and the plot a file each")
    if args.command == "fit" or not getattr(args, "output", None):
        if files.stdout_is_one_of(inputs):
            raise ValueError("standard output is the input file; writing it would destroy "
                             "the data")


def _figure(draw, path):
    import matplotlib.pyplot as plt

    try:
        fig = draw()
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    plt.close(fig)


def _index_label(results, index):
    """The first column's name: the dates' (else "date") or "period"."""
    import pandas as pd

    if isinstance(index, (pd.DatetimeIndex, pd.PeriodIndex)):
        return results.model.index.name or "date"
    return "period"


def _future(args, results):
    """The regressors of the --steps periods after the sample from --future,
    a steps x k array in the model's order (None for a model without)."""
    import numpy as np
    import pandas as pd
    from .reading import read_regressors

    names, steps = results.model.exog_names, args.steps
    if args.future is None:
        if names:
            raise DataError(f"forecast with --exog-col needs --future FILE.csv: the values of "
                            f"the regressors {', '.join(names)} for the {steps} period"
                            f"{'s' if steps != 1 else ''} to forecast")
        return None
    if not names:
        raise DataError("--future gives regressors of the periods to forecast, but the model "
                        "has none: name them in DATA with --exog-col")
    dates, columns = read_regressors(args.future, names)
    table = np.column_stack(columns)
    ahead = results._fitted_numbers().future_index(steps, warn=False)
    rows = np.arange(min(steps, table.shape[0]))
    if dates is not None and isinstance(ahead, pd.DatetimeIndex):
        # Rows by date: from the first period after the sample, one a period.
        first = np.flatnonzero(dates == ahead[0])
        if first.size == 0:
            raise DataError(f"{args.future}: no row dated {ahead[0]:%Y-%m-%d}, the first "
                            f"period after the sample (its dates run from "
                            f"{dates[0]:%Y-%m-%d} to {dates[-1]:%Y-%m-%d})")
        rows = np.arange(first[0], min(first[0] + steps, table.shape[0]))
        for row, want in zip(rows, ahead):
            if dates[row] != want:
                raise DataError(f"{args.future}: the row after {dates[row - 1]:%Y-%m-%d} is "
                                f"dated {dates[row]:%Y-%m-%d}, not {want:%Y-%m-%d}: a gap in "
                                "the periods to forecast (one row a period, in order)")
    if rows.size < steps:
        label = f" dated {ahead[rows.size]:%Y-%m-%d}" if isinstance(ahead, pd.DatetimeIndex) \
            else ""
        raise DataError(f"{args.future}: regressors for {rows.size} of the {steps} periods "
                        f"to forecast (--steps {steps}); the file ends before period "
                        f"{rows.size + 1}{label}")
    table = table[rows]
    lost = np.argwhere(np.isnan(table))
    if lost.size:
        k, j = lost[0]
        when = f"{ahead[k]:%Y-%m-%d}" if isinstance(ahead, pd.DatetimeIndex) else f"{k + 1}"
        raise DataError(f"{args.future}: regressor {names[j]!r} is missing in data row "
                        f"{rows[k] + 1} (period {when} of the forecast); every period to "
                        "forecast needs each regressor")
    return table


def _forecast(args, results, inputs):
    exog = _future(args, results)
    fc = results.get_forecast(args.steps, simulations=args.simulations, seed=args.seed,
                              exog=exog)
    frame = fc.summary_frame(alpha=args.alpha)
    frame.index.name = _index_label(results, frame.index)
    _table(frame, args.output, inputs)
    if args.plot:
        _figure(lambda: results.plot_forecast(args.steps, alpha=args.alpha,
                                              simulations=args.simulations, seed=args.seed,
                                              fname=args.plot, inputs=inputs, exog=exog),
                    args.plot)


def _components(args, results, inputs):
    frame = results.components(alpha=args.alpha)
    frame.index.name = _index_label(results, frame.index)
    _table(frame, args.output, inputs)
    if args.plot:
        _figure(lambda: results.plot_components(fname=args.plot, alpha=args.alpha,
                                                inputs=inputs), args.plot)


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = _warn
            return _main(args)
    except KeyboardInterrupt:
        # Ctrl-C: the core's fit stops at its next evaluation; one line, and
        # the shell's status of a run ended by SIGINT.
        print("zantrel: interrupted", file=sys.stderr)
        return 130
    except files._Ended as e:
        # A signal that ends the run came while a table waited in a named
        # temporary, which is gone now: the signal does what it would have.
        os.kill(os.getpid(), e.signum)
        return 128 + e.signum


def _main(args):
    # "-" stands for standard input, whose file no output may replace.
    inputs = (args.data,) if args.command != "plot" else (args.data, args.result)
    if getattr(args, "future", None):
        inputs += (args.future,)
    try:
        import matplotlib

        matplotlib.use("Agg")  # files only, never a window
        if args.command == "plot":
            from .passplot import PlotError, run

            try:
                run(args.data, args.result, args.png, args.y_col)
            except PlotError as e:
                raise DataError(str(e)) from None
            return 0
        _check_outputs(args, inputs)
        results = _fit(args)
        if args.command == "fit":
            _out(str(results.summary()) + "\n")
            if args.plot:
                _figure(lambda: results.plot_diagnostics(args.plot, inputs=inputs), args.plot)
        elif args.command == "forecast":
            _forecast(args, results, inputs)
        else:
            _components(args, results, inputs)
        while _STAGED:
            _STAGED[0].commit()
            _STAGED.pop(0)
    except (DataError, ValueError) as e:
        print(f"zantrel: {e}", file=sys.stderr)
        return 1
    except MemoryError as e:
        print(f"zantrel: out of memory{': ' + str(e) if str(e) else ''}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"zantrel: cannot write {e.filename or 'the output'}: {e.strerror or e}",
              file=sys.stderr)
        return 1
    finally:
        while _STAGED:
            _STAGED.pop().discard()
    return 0 if results.converged else 3


def _silence(stream):
    """After a failed write, point the stream's descriptor at /dev/null so
    that the interpreter's own flush at exit does not fail a second time."""
    try:
        fd = stream.fileno()
    except (OSError, ValueError, AttributeError):
        return
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, fd)
    os.close(null)


if __name__ == "__main__":
    sys.exit(main())
