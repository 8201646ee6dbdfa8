"""Command line: python3 -m zantrel fit DATA.csv [options]"""
import argparse
import os
import sys
import warnings

from .reading import DataError, read_series_and_exog
from .files import check_target
from .model import ALL_NAMES, COV_TYPES, INITS, MEANS, GarchStateSpace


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


def _plot_name(text):
    if not text:
        raise argparse.ArgumentTypeError("needs a file name")
    if text.endswith(("/", os.sep)):
        raise argparse.ArgumentTypeError(f"{text!r} names a folder; give a file name")
    return text


def parser():
    p = argparse.ArgumentParser(prog="python3 -m zantrel",
                                description="Estimate the GARCH-scaled Kalman filter's model.")
    sub = p.add_subparsers(dest="command", required=True)
    fit = sub.add_parser("fit", help="fit the model to a series and print the summary",
                         description="Maximum-likelihood fit; prints the summary table, and "
                         "any warning on standard error. DATA: columns separated by commas or "
                         "blanks, an optional header line; '-' reads standard input. Only y is "
                         "read unless --x-col names the variance multipliers (unlike the "
                         "runner, which reads a second column as x). In y, an empty field, "
                         "NA or NaN is a missing period.",
                         epilog="Exit status: 0 after a converged fit, 3 when the optimiser "
                         "did not converge, 1 on bad input or a failure to write.")
    fit.add_argument("data", metavar="DATA.csv")
    fit.add_argument("--y-col", help="column of y: header name or number from 1 (default: "
                     "the column named y, else the first)")
    fit.add_argument("--x-col", help="column of the variance multipliers x, by header name or "
                     "number from 1 (default: none, x = 1)")
    fit.add_argument("--exog-col", action="append", default=[], metavar="NAME",
                     help="a column of regressors of the mean, by header name or number "
                     "from 1: y_t = mu + z_t'gamma + a_t + e_t, the effect named after the "
                     "column (repeat for each regressor; empty where y is missing is taken)")
    fit.add_argument("--mean", choices=MEANS, default="constant",
                     help="constant: y_t = mu + a_t + e_t with mu estimated (the default); "
                     "zero: mu = 0")
    fit.add_argument("--init", choices=INITS, default="stationary",
                     help="state start: stationary (a0 = 0, p0 = sigma_eta^2/(1-phi^2)), "
                     "known (give --a0 and --p0) or diffuse (exact diffuse: the first "
                     "observation only fixes the state)")
    fit.add_argument("--a0", type=float, help="predicted state for period 0 (--init known)")
    fit.add_argument("--p0", type=float, help="its variance (--init known)")
    fit.add_argument("--fix", type=_assignment, action="append", default=[],
                     metavar="NAME=VALUE",
                     help="hold a parameter at a value, e.g. --fix alpha=0 --fix beta=0")
    fit.add_argument("--start", type=_assignment, action="append", default=[],
                     metavar="NAME=VALUE", help="a starting value, e.g. --start phi=0.9")
    fit.add_argument("--cov-type", choices=sorted(COV_TYPES), default="robust",
                     help="standard errors: robust (sandwich, the default), classic (inverse "
                     "Hessian), opg, none")
    fit.add_argument("--maxiter", type=int, default=2000, help="iteration limit (default 2000)")
    fit.add_argument("--plot", metavar="FILE.png", type=_plot_name,
                     help="write the diagnostics plot")
    return p


def _say(text, stream):
    """Writes all of text or raises OSError. On a descriptor the writes are
    made here, in a loop: a short write (a file size limit) then fails on the
    next write instead of passing as done, as it may through the buffered
    stream."""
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


def main(argv=None):
    args = parser().parse_args(argv)
    # "-" stands for standard input, whose file the plot must not replace.
    inputs = (args.data,)
    try:
        if args.plot:
            check_target(args.plot, inputs)
        y, x, (y_name, x_name), exog = read_series_and_exog(
            args.data, args.y_col, args.x_col, args.exog_col, y_missing=True)
        import pandas as pd

        y = pd.Series(y, name=y_name)
        x = None if x is None else pd.Series(x, name=x_name)
        exog = pd.DataFrame(exog) if exog else None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = GarchStateSpace(y, x, exog, mean=args.mean, init=args.init, a0=args.a0,
                                    p0=args.p0)
            results = model.fit(start_params=dict(args.start) or None, fixed=dict(args.fix),
                                cov_type=args.cov_type, maxiter=args.maxiter)
        for w in caught:
            print(f"zantrel: warning: {w.category.__name__}: {w.message}", file=sys.stderr)
        try:
            _say(results.summary() + "\n", sys.stdout)
        except OSError as e:
            _silence(sys.stdout)
            raise OSError(e.errno, e.strerror, "standard output") from None
        if args.plot:
            import matplotlib.pyplot as plt

            try:
                fig = results.plot_diagnostics(args.plot, inputs=inputs)
            except OSError as e:
                raise OSError(e.errno, e.strerror, args.plot) from None
            plt.close(fig)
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
