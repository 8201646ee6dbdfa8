#!/usr/bin/env bash
# Installs every Debian package the builds and tests need. Safe to run again:
# it does nothing when everything is already in place. Runs as root or via sudo.
set -euo pipefail

# Native tools: compilers, CMake, GoogleTest sources (built per target).
native=(g++ cmake ninja-build googletest binutils python3)
# Linux i386: cross compiler, plus the 32-bit C library to run its programs.
linux_i386=(g++-i686-linux-gnu binutils-i686-linux-gnu libc6:i386)

packages=("${native[@]}" "${linux_i386[@]}")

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
    exit 0
fi

echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
