"""Builds zantrel._core through CMake (scikit-build): the project's own build
of the library targets in src/, estimation/ and tools/, with its flags (plain IEEE double
arithmetic in source order, no contraction into fused multiply-adds), and the
package's version, the project's (CMakeLists.txt). The package's Python files
are in python/zantrel; MANIFEST.in lists what an sdist carries for the build."""
import os
import re

from skbuild import setup

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as f:
    VERSION = re.search(r"project\(zantrel VERSION ([0-9.]+)", f.read()).group(1)

setup(
    version=VERSION,
    packages=["zantrel"],
    package_dir={"": "python"},
    cmake_install_dir="python/zantrel",
    cmake_args=["-DZANTREL_PACKAGE=ON", "-DCMAKE_BUILD_TYPE=Release"],
)
