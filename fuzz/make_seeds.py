#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: one file per call, in the input
format described at the top of fuzz_host.cpp.

    /usr/bin/python3 fuzz/make_seeds.py fuzz/corpus
"""
import math
import os
import struct
import sys


def i8(n):
    return struct.pack("<b", n)


def value(v):
    return b"\x10" + struct.pack("<d", v)  # 16 and up: 8 raw bytes follow


def scalar(v):
    return b"\x00" + value(v)


def matrix(rows, cols, elements=()):
    elements = list(elements)
    elements += [0.0] * (max(rows, 0) * max(cols, 0) - len(elements))
    return b"\x40" + i8(rows << 4) + i8(cols) + b"".join(value(v) for v in elements)


def other(code):
    return bytes([0x80 + code])


def call(args, count=None, returns=False):
    count = len(args) if count is None else count
    return bytes([1 if returns else 0]) + i8(count) + b"".join(args)


def example(**change):
    args = [matrix(1, 3, [1, 2, 0.5]), scalar(0.5), scalar(1), scalar(1), scalar(0.5),
            scalar(0.25), matrix(1, 3, [1, 1, 2]), matrix(2, 1, [1, 0])]
    for i, a in change.items():
        args[int(i[1:])] = a
    return args


SEEDS = {
    "worked_example": call(example()),
    "second_example": call([matrix(1, 5, [0.1, -0.4, 2.0, 1.1, -0.2]), scalar(0.9), scalar(0.2),
                            scalar(1.5), scalar(0.6), scalar(0.3), matrix(1, 5, [1, 0.5, 2, 1, 3]),
                            matrix(2, 1, [0.3, -0.7])]),
    "extra_rows_and_columns": call(example(a0=matrix(3, 3, [1, 2, 0.5, 9, 9, 9, -9, -9, -9]),
                                           a6=matrix(2, 5, [1, 1, 2, 7, 7, 8, 8, 8, 8, 8]),
                                           a7=matrix(3, 2, [1, 5, 0, 6, 4, 4]))),
    "one_period": call(example(a0=matrix(1, 1, [1]), a6=matrix(1, 1, [1]))),
    "no_periods": call(example(a0=matrix(1, 0), a6=matrix(0, 0), a7=matrix(0, 0))),
    "negative_columns": call(example(a0=matrix(1, -3), a7=matrix(0, 0))),
    "count_7": call(example()[:7]),
    "count_9": call(example() + [scalar(0)]),
    "count_0": call([]),
    "count_negative": call([], count=-8),
    "count_7_error_returns": call(example()[:7], returns=True),
    "string_at_0": call(example(a0=other(5))),
    "matrix_at_3": call(example(a3=matrix(1, 1, [1]))),
    "scalar_at_6": call(example(a6=scalar(1))),
    "int_at_7": call(example(a7=other(1))),
    "argument_0_without_rows": call(example(a0=matrix(0, 3))),
    "argument_6_without_rows": call(example(a6=matrix(0, 3))),
    "argument_6_short": call(example(a6=matrix(1, 2, [1, 1]))),
    "argument_6_short_error_returns": call(example(a6=matrix(1, 2, [1, 1])), returns=True),
    "argument_7_one_row": call(example(a7=matrix(1, 1, [1]))),
    "argument_7_no_columns": call(example(a7=matrix(2, 0)), returns=True),
    "zero_variance": call(example(a3=scalar(0), a6=matrix(1, 3, [0, 0, 0]), a7=matrix(2, 1, [0, 0]))),
    "non_finite": call(example(a0=matrix(1, 3, [math.nan, math.inf, -math.inf]),
                               a4=scalar(5e-324), a5=scalar(1.0))),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
