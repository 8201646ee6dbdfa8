#!/usr/bin/env python3
"""Table and plot from one run's raw figures in RAW_DIR:

  native.json, linux-i386.json   Google Benchmark output (medians)
  native-mca.json, ...           llvm-mca on each build's loop
  peers.json                     statsmodels, Python loop, core via ctypes

Writes OUT_DIR/table.md and OUT_DIR/plot.png.

    /usr/bin/python3 bench/report.py RAW_DIR OUT_DIR
"""
import json
import os
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

BUILDS = ["native", "linux-i386"]
SIZES = [10 ** k for k in range(2, 8)]
CALL_SIZES = [0, 1, 10, 100, 1000]


def medians(path):
    """The context and each benchmark's medians, by name without the
    "/real_time" that Google Benchmark appends to wall-clock ones."""
    with open(path) as f:
        data = json.load(f)
    out = {b["run_name"].removesuffix("/real_time"): b for b in data["benchmarks"]
           if b.get("aggregate_name") == "median"}
    return data["context"], out


def ns(b, unit):
    """Nanoseconds per unit from a benchmark's time_per_<unit> counter (seconds)."""
    return b[f"time_per_{unit}"] * 1e9


def cycles(ctx, b, unit):
    """Cycles per unit, with the run's start-up calibration."""
    return ns(b, unit) * float(ctx["cycles_per_ns"])


def floor_of(lat):
    """Latency floor per period from the add, multiply and divide latencies.

    P loop, one period:  P -> F (add) -> K (div) -> K*K (mul) -> *F (mul) -> P (sub)
    a-h loop, two periods: a -> v (sub) -> alpha*v, *v (2 mul) -> /S (div) -> h (add)
                          -> S*h, *x (2 mul) -> +P (add) = F -> K (div) -> K*v (mul) -> a (add)
    """
    A, M, D = lat["add"], lat["mul"], lat["div"]
    p_loop = 2 * A + 2 * M + D
    ah_loop = (4 * A + 5 * M + 2 * D) / 2
    return {"P loop (1 period)": p_loop, "a-h loop (2 periods)": ah_loop,
            "floor": max(p_loop, ah_loop)}


def fmt(v, digits=1):
    return f"{v:,.{digits}f}"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: report.py RAW_DIR OUT_DIR")
    res, out = sys.argv[1], sys.argv[2]
    runs = {b: medians(os.path.join(res, b + ".json")) for b in BUILDS}
    mca = {b: json.load(open(os.path.join(res, b + "-mca.json"))) for b in BUILDS}
    peers = json.load(open(os.path.join(res, "peers.json")))

    lines = ["# Benchmark results", "",
             "One run of `bash scripts/bench.sh`; medians of 5 interleaved repetitions. "
             "Cycles come from a chain of dependent integer adds timed in the same run "
             "(no performance counters on this machine); the measured/floor ratios are "
             "taken in nanoseconds, from latency chains run interleaved with the core, "
             "so they do not depend on that calibration.", ""]

    # Latencies and floor.
    lines += ["## Operation latencies and the floor", "",
              "| | " + " | ".join(BUILDS) + " |", "|---|" + "---:|" * len(BUILDS)]
    floors_ns, floors_cyc, rows = {}, {}, {}
    for b in BUILDS:
        ctx, m = runs[b]
        lat_c = {k: cycles(ctx, m[f"latency/{k}"], "op") for k in ("add", "mul", "div")}
        lat_n = {k: ns(m[f"latency/{k}"], "op") for k in ("add", "mul", "div")}
        floors_cyc[b] = floor_of(lat_c)
        floors_ns[b] = floor_of(lat_n)["floor"]
        rows[b] = [
            ("cycles per ns (start-up calibration)", float(ctx["cycles_per_ns"]), 3),
            ("cycles per integer add, start / end of run",
             f"{cycles(ctx, m['calibration/start'], 'add'):.3f} / "
             f"{cycles(ctx, m['calibration/end'], 'add'):.3f}", None),
            ("add latency, cycles", lat_c["add"], 2),
            ("mul latency, cycles", lat_c["mul"], 2),
            ("div latency, cycles", lat_c["div"], 2),
            ("div issue interval (4 independent chains), cycles",
             cycles(ctx, m["throughput/div"], "op"), 2),
            ("P loop 2A+2M+D, cycles per period", floors_cyc[b]["P loop (1 period)"], 2),
            ("a-h loop (4A+5M+2D)/2, cycles per period", floors_cyc[b]["a-h loop (2 periods)"], 2),
            ("**latency floor, cycles per period**", floors_cyc[b]["floor"], 2),
            ("llvm-mca znver3 on the compiled loop, cycles per iteration",
             mca[b]["cycles_per_iteration"], 2),
            ("loop instructions / of them with a stack operand",
             f"{mca[b]['instructions']} / {mca[b]['stack_operands']}", None),
        ]
    for i, (label, _, _) in enumerate(rows[BUILDS[0]]):
        cells = []
        for b in BUILDS:
            _, v, d = rows[b][i]
            cells.append(v if d is None else fmt(v, d))
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines.append("")

    # Core against the floor.
    lines += ["## The core: ns and cycles per period, and measured / floor", "",
              "| build | T | warm ns | warm cycles | warm / floor | cold ns | cold cycles | cold / floor "
              "| cold: page faults per call |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for b in BUILDS:
        ctx, m = runs[b]
        for T in SIZES:
            w, c = m[f"core/warm/{T}"], m[f"core/cold/{T}"]
            lines.append(f"| {b} | {T:.0e} | {fmt(ns(w, 'period'), 2)} | "
                         f"{fmt(cycles(ctx, w, 'period'))} | **{ns(w, 'period') / floors_ns[b]:.2f}** | "
                         f"{fmt(ns(c, 'period'), 2)} | {fmt(cycles(ctx, c, 'period'))} | "
                         f"{ns(c, 'period') / floors_ns[b]:.2f} | {c['page_faults_per_call']:,.0f} |")
    lines.append("")
    lines.append("warm: the same rows every call. cold: a fresh block from malloc every call, "
                 "allocation and release included; where glibc takes it fresh from the kernel, "
                 "every 4 KiB page of it faults on first write.")
    lines.append("")

    # Whole call.
    _, m = runs["linux-i386"]
    lines += ["## Whole call through the lean host (Linux i386, zantrel_lin.so)", "",
              "| T | whole call ns | bare pass ns | host services ns | library's own fixed cost ns |",
              "|---:|---:|---:|---:|---:|"]
    for T in CALL_SIZES:
        w, bp, s = (ns(m[f"call/{k}/{T}"], "call") for k in ("whole", "bare", "services"))
        lines.append(f"| {T} | {fmt(w)} | {fmt(bp)} | {fmt(s)} | {fmt(w - bp - s)} |")
    lines.append("")
    lines.append("library's own fixed cost = whole call - bare pass - host services. From T = 100 on "
                 "it is smaller than the run-to-run spread of the pass itself (a few per cent), "
                 "so there it is noise, and may come out negative; T = 0 and 1 measure it.")
    lines.append("")

    # Peers.
    core_ns = runs["native"][1]
    lines += ["## Peers on the alpha = beta = 0 reduction (native x86-64)", "",
              "Checked first on T = 2000: statsmodels' v, gain, F, predicted a and P equal the "
              "core's to 1e-12 relative (max relative difference "
              f"{max(peers['check_max_relative_difference'].values()):.1e}); the Python loop "
              f"equals the core bit for bit: {peers['python_bit_identical']}.", "",
              "| T | core ns/call | core via ctypes | statsmodels filter() | set-up + filter() | "
              "Python loop | filter() / core | set-up + filter() / core | Python / core |",
              "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in peers["rows"]:
        T = r["T"]
        c = core_ns[f"core/warm/{T}"]["real_time"]
        lines.append(f"| {T:.0e} | {fmt(c, 0)} | {fmt(r['core_ctypes_ns'], 0)} | "
                     f"{fmt(r['statsmodels_filter_ns'], 0)} | {fmt(r['statsmodels_setup_filter_ns'], 0)} | "
                     f"{fmt(r['python_ns'], 0)} | **{r['statsmodels_filter_ns'] / c:.0f}x** | "
                     f"{r['statsmodels_setup_filter_ns'] / c:.0f}x | **{r['python_ns'] / c:.0f}x** |")
    lines.append("")
    lines.append("core ns/call: Google Benchmark, native build, warm rows (the GARCH case; "
                 "the core's time does not depend on the values).")
    lines.append("")
    with open(os.path.join(out, "table.md"), "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))

    # Plot: ns per period against T.
    fig, ax = plt.subplots(figsize=(10.5, 5.5))
    for b, style in (("native", "o-"), ("linux-i386", "s-")):
        _, m = runs[b]
        ax.plot(SIZES, [ns(m[f"core/warm/{T}"], "period") for T in SIZES], style,
                label=f"core, {b}, warm rows")
        ax.plot(SIZES, [ns(m[f"core/cold/{T}"], "period") for T in SIZES], style,
                mfc="none", alpha=0.6, label=f"core, {b}, fresh block per call")
    _, m = runs["linux-i386"]
    ts = [T for T in CALL_SIZES if T > 0]
    ax.plot(ts, [ns(m[f"call/whole/{T}"], "call") / T for T in ts], "^-",
            label="whole call, linux-i386 (lean host)")
    pts = [r["T"] for r in peers["rows"]]
    for key, label in (("statsmodels_filter_ns", "statsmodels filter()"),
                       ("statsmodels_setup_filter_ns", "statsmodels set-up + filter()"),
                       ("python_ns", "plain Python loop")):
        ax.plot(pts, [r[key] / r["T"] for r in peers["rows"]], "d--", label=label)
    ax.axhline(floors_ns["native"], color="grey", lw=0.8, ls=":",
               label="latency floor (native, measured latencies)")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("T (periods per call)")
    ax.set_ylabel("ns per period")
    ax.set_title("One filter pass: time per period")
    ax.grid(True, which="both", lw=0.3)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    fig.savefig(os.path.join(out, "plot.png"), dpi=110)


if __name__ == "__main__":
    main()
