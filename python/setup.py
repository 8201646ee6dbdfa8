"""Builds zantrel._core through CMake (scikit-build): the project's own build
of the library targets in ../src and ../tools, with its flags (plain IEEE
double arithmetic in source order, no contraction into fused multiply-adds),
and the package's version, the project's (../CMakeLists.txt)."""
import os
import re

from skbuild import setup

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, os.pardir, "CMakeLists.txt"), encoding="utf-8") as f:
    VERSION = re.search(r"project\(zantrel VERSION ([0-9.]+)", f.read()).group(1)

setup(
    version=VERSION,
    packages=["zantrel"],
    cmake_source_dir=os.pardir,
    cmake_install_dir="zantrel",
    cmake_args=["-DZANTREL_PACKAGE=ON", "-DCMAKE_BUILD_TYPE=Release"],
)
