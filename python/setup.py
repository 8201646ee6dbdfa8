"""Builds zantrel._core from the C sources in ../src.

Every unit is compiled with plain IEEE double arithmetic in source order (no
contraction into fused multiply-adds): the filter then gives on x86-64 SSE2
the same bits as the shipped i386 SSE2 libraries, and the log-likelihood's
value part the filter's. The log-likelihood routine chooses its own
instruction set at run time (its tangents use fused multiply-adds there).
"""
import os

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

# setuptools takes source paths relative to this folder only; the files in
# native/ include the repository's sources from ../src.
os.chdir(os.path.dirname(os.path.abspath(__file__)))
include = "../include"
tools = "../tools"

exact = ["-O2", "-ffp-contract=off", "-fno-fast-math", "-std=c++17"]

setup(
    libraries=[
        ("zantrel_filter", {"sources": ["native/filter_unit.cpp"],
                            "include_dirs": [include], "cflags": exact}),
        ("zantrel_smoother", {"sources": ["native/smoother_unit.cpp"],
                              "include_dirs": [include], "cflags": exact}),
        ("zantrel_loglik", {"sources": ["native/loglik_unit.cpp"],
                            "include_dirs": [include], "cflags": exact + ["-Wno-psabi"]}),
        ("zantrel_series", {"sources": ["native/series_unit.cpp"],
                            "include_dirs": [tools], "cflags": exact}),
    ],
    ext_modules=[
        Pybind11Extension("zantrel._core", ["native/_core.cpp", "native/forecast_bind.cpp",
                                            "native/reader_bind.cpp"],
                          include_dirs=[include, tools], cxx_std=17,
                          extra_compile_args=["-ffp-contract=off", "-fno-fast-math"]),
    ],
)
