"""Command line: python3 -m zantrel fit DATA.csv [options]"""
import argparse
import sys

from .reading import DataError, read_series
from .files import check_target
from .model import PARAM_NAMES, GarchStateSpace


def _fixed(text):
    name, sep, value = text.partition("=")
    if not sep or name not in PARAM_NAMES:
        raise argparse.ArgumentTypeError(
            f"expected NAME=VALUE with NAME one of {', '.join(PARAM_NAMES)}, got {text!r}")
    try:
        return name, float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{value!r} is not a number") from None


def parser():
    p = argparse.ArgumentParser(prog="python3 -m zantrel",
                                description="Estimate the GARCH-scaled Kalman filter's model.")
    sub = p.add_subparsers(dest="command", required=True)
    fit = sub.add_parser("fit", help="fit the model to a series and print the summary",
                         description="Maximum-likelihood fit; prints the summary table. "
                         "DATA: columns y and (optionally) x, commas or blanks, an optional "
                         "header line; '-' reads standard input.")
    fit.add_argument("data", metavar="DATA.csv")
    fit.add_argument("--y-col", help="column of y: header name or number from 1 (default: "
                     "the column named y, else the first)")
    fit.add_argument("--x-col", help="column of the variance multipliers x (default: the "
                     "column named x, else the second if any, else x = 1)")
    fit.add_argument("--init", choices=("stationary", "known"), default="stationary",
                     help="state start: stationary (a0 = 0, p0 = sigma_eta^2/(1-phi^2)) or "
                     "known (give --a0 and --p0)")
    fit.add_argument("--a0", type=float, help="predicted state for period 0 (--init known)")
    fit.add_argument("--p0", type=float, help="its variance (--init known)")
    fit.add_argument("--fix", type=_fixed, action="append", default=[], metavar="NAME=VALUE",
                     help="hold a parameter at a value, e.g. --fix alpha=0 --fix beta=0")
    fit.add_argument("--cov-type", choices=("robust", "classic"), default="robust")
    fit.add_argument("--plot", metavar="FILE.png", help="write the diagnostics plot")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    # "-" stands for standard input, whose file the plot must not replace.
    inputs = (args.data,)
    try:
        if args.plot:
            check_target(args.plot, inputs)
        y, x, _ = read_series(args.data, args.y_col, args.x_col)
        model = GarchStateSpace(y, x, init=args.init, a0=args.a0, p0=args.p0)
        results = model.fit(fixed=dict(args.fix), cov_type=args.cov_type)
        print(results.summary())
        if args.plot:
            results.plot_diagnostics(args.plot, inputs=inputs)
    except (DataError, ValueError) as e:
        print(f"zantrel: {e}", file=sys.stderr)
        return 1
    return 0 if results.converged else 3


if __name__ == "__main__":
    sys.exit(main())
