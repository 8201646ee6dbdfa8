#!/usr/bin/env bash
# Installs every Debian package the builds and tests need. Safe to run again:
# it does nothing when everything is already in place. Runs as root or via sudo.
set -euo pipefail

# Native tools: compilers, CMake, GoogleTest sources (built per target).
native=(g++ cmake ninja-build googletest binutils python3)
# Linux i386: cross compiler, plus the 32-bit C library to run its programs.
linux_i386=(g++-i686-linux-gnu binutils-i686-linux-gnu libc6:i386)

# Windows i386: mingw-w64 cross compiler, and wine to load and run the DLL.
windows_i386=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386)
# Solaris SPARC: the sparc64 cross compiler with its 32-bit multilib, the
# 32-bit SPARC C library for the stand-in host, and qemu to run it.
sparc=(g++-12-sparc64-linux-gnu g++-12-multilib-sparc64-linux-gnu libc6-dev-sparc-sparc64-cross
       libc6-sparc-sparc64-cross qemu-user)
# Sanitizers, fuzzing, memcheck, benchmarks (Google Benchmark for x86-64 and
# for the Linux i386 build) and their peers, reports.
analysis=(clang libclang-rt-14-dev libfuzzer-14-dev valgrind libbenchmark-dev libbenchmark-dev:i386
          llvm-14 python3-numpy python3-statsmodels python3-matplotlib python3-mpmath)
# The Python package: pybind11 for its extension, NLopt for the optimisers of
# its fit (in the extension's core), scikit-build to build it
# through CMake, venv and pip to install it offline into .venv, pytest for
# its tests (numpy, scipy, statsmodels and
# matplotlib come from the list above; pandas for the model's Series and DataFrame
# inputs and outputs).
python=(pybind11-dev libnlopt-dev python3-pybind11 python3-dev python3-venv python3-pip python3-pytest
        python3-scipy python3-setuptools python3-wheel python3-pandas python3-skbuild)
# Dask's distributed scheduler (with dask, cloudpickle, tornado, psutil) for
# fitting many series on the local cores or on a cluster (zantrel.fit_many).
python+=(python3-distributed)
# Boost.Math's digamma (header only) for the Student-t noise's derivative in nu.
python+=(libboost-dev)
# OpenBLAS, as a stock Debian machine has it (numpy then loads it), and the
# reference BLAS and LAPACK beside it: nothing the package reports may depend
# on which one numpy loads (a test runs a fit under both, and under OpenBLAS
# with one and several threads).
python+=(libopenblas0-pthread libblas3 liblapack3)
# Memcheck on the Linux i386 programs needs the 32-bit dynamic linker's symbols.
analysis+=(libc6-dbg:i386)

# The proof (tests/proof): Frama-C with WP and Eva, Why3 and two of its
# provers, and the OCaml compiler that builds the proof's machine models
# against the installed Frama-C.
proof=(frama-c-base why3 z3 cvc4 ocaml)

packages=("${native[@]}" "${linux_i386[@]}" "${windows_i386[@]}" "${sparc[@]}" "${analysis[@]}"
          "${python[@]}" "${proof[@]}")

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all packages present"
else
    echo "setup: installing ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${sudo_cmd[@]}" dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -q
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The wine prefix the Windows build runs its programs in, made once, as the
# user who runs the tests (cmake/wine-run.sh holds its place and settings).
sh "$(dirname "$0")/../cmake/wine-run.sh" --prepare
