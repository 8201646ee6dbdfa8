#!/usr/bin/env python3
"""The filter's hot loop as the build compiles it, through llvm-mca.

Re-runs the build's own compile command for src/filter.cpp (from
compile_commands.json, target zantrel_filter: the code the core benchmarks
time) with -S, cuts out the loop (from its label to the conditional jump
back to it), and simulates 1000 iterations on the given CPU model. Writes
the loop (OUT_PREFIX-loop.s), llvm-mca's full report (-mca.txt) and a
summary (-mca.json).

    python3 bench/loop_mca.py BUILD_DIR MCPU OUT_PREFIX
"""
import json
import os
import re
import shlex
import subprocess
import sys


def compile_to_asm(build_dir, asm_path):
    with open(f"{build_dir}/compile_commands.json") as f:
        entries = json.load(f)
    entry = next(e for e in entries
                 if e["file"].endswith("src/filter.cpp") and "zantrel_filter.dir" in e["command"])
    args = shlex.split(entry["command"])
    out = args.index("-o")
    args[out:out + 2] = ["-S", "-o", asm_path]
    subprocess.run(args, cwd=entry["directory"], check=True)
    target = subprocess.run([args[0], "-dumpmachine"], capture_output=True, text=True,
                            check=True).stdout.strip()
    return target


def hot_loop(asm_text):
    lines = asm_text.splitlines()
    labels = {}
    for i, line in enumerate(lines):
        m = re.match(r"^(\.L\w+):", line)
        if m:
            labels[m.group(1)] = i
        m = re.match(r"^\s+j(?!mp)\w+\s+(\.L\w+)\s*$", line)
        if m and m.group(1) in labels:  # a conditional jump backwards: the loop
            body = lines[labels[m.group(1)] + 1:i + 1]
            return [l.strip() for l in body
                    if l.strip() and not l.strip().startswith(".") and not l.strip().endswith(":")]
    raise SystemExit("loop_mca: no backward conditional jump found")


def main():
    build_dir, mcpu, prefix = sys.argv[1:4]
    asm = os.path.abspath(f"{build_dir}/filter.s")
    target = compile_to_asm(build_dir, asm)
    loop = hot_loop(open(asm).read())
    with open(prefix + "-loop.s", "w") as f:
        f.write("\n".join(loop) + "\n")
    iterations = 1000
    report = subprocess.run(["llvm-mca-14", f"-mtriple={target}", f"-mcpu={mcpu}",
                             f"-iterations={iterations}", "-bottleneck-analysis",
                             prefix + "-loop.s"],
                            capture_output=True, text=True, check=True).stdout
    with open(prefix + "-mca.txt", "w") as f:
        f.write(report)
    total = int(re.search(r"Total Cycles:\s+(\d+)", report).group(1))
    rthroughput = float(re.search(r"Block RThroughput:\s+([\d.]+)", report).group(1))
    summary = {"target": target, "mcpu": mcpu, "instructions": len(loop),
               "cycles_per_iteration": total / iterations, "block_rthroughput": rthroughput,
               "stack_operands": sum("(%esp)" in l or "(%rsp)" in l for l in loop)}
    with open(prefix + "-mca.json", "w") as f:
        json.dump(summary, f, indent=1)
    print(f"llvm-mca {mcpu} {target}: {len(loop)} instructions, "
          f"{summary['cycles_per_iteration']:.2f} cycles/iteration, "
          f"block reciprocal throughput {rthroughput}, "
          f"{summary['stack_operands']} stack operands")


if __name__ == "__main__":
    main()
