#!/usr/bin/python3
"""Draws one filter pass in three panels over t.

    zantrel_plot.py DATA.csv OUT.png

DATA.csv has the columns t,y,x,v,K,invF,h,a,P, as zantrel-run writes them
for --plot. The panels: the observations y with the predicted state a_t;
the innovations v_t with bands of +-2 sqrt(F_t), F_t = 1/invF_t; and the
variance factor h_t.
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def main(data_path, png_path):
    d = np.genfromtxt(data_path, delimiter=",", names=True)
    t = d["t"]
    band = 2.0 * np.sqrt(1.0 / d["invF"])

    fig, (top, mid, bottom) = plt.subplots(3, 1, sharex=True, figsize=(9, 7.5),
                                           constrained_layout=True)
    top.plot(t, d["y"], ".", ms=3, color="0.45", label="y")
    top.plot(t, d["a"], color="C0", lw=1.2, label="predicted state a")
    top.set_ylabel("y, a")
    top.legend(loc="upper left", fontsize="small", frameon=False)

    mid.fill_between(t, -band, band, color="C1", alpha=0.25, lw=0,
                     label="$\\pm 2\\sqrt{F}$")
    mid.plot(t, d["v"], color="C1", lw=0.8, label="innovation v")
    mid.axhline(0.0, color="0.6", lw=0.5)
    mid.set_ylabel("v")
    mid.legend(loc="upper left", fontsize="small", frameon=False)

    bottom.plot(t, d["h"], color="C2", lw=1.0)
    bottom.axhline(1.0, color="0.6", lw=0.5)
    bottom.set_ylabel("h")
    bottom.set_xlabel("t")

    # No time stamp or version in the file, so the same data gives the
    # same bytes. Written under another name and renamed, so the PNG
    # appears whole or not at all: the Windows runner under wine cannot
    # wait for this program and watches for the file instead.
    part = png_path + ".part"
    fig.savefig(part, format="png", dpi=100, metadata={"Software": None})
    os.replace(part, png_path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: zantrel_plot.py DATA.csv OUT.png")
    main(sys.argv[1], sys.argv[2])
