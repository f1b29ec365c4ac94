#!/usr/bin/python3
"""Draws a campaign of hover_lock_tune evaluate: the settling-time distribution and the worst run per axis.

    plot_campaign.py PLOT_DATA.json OUT.png

PLOT_DATA.json is written by hover_lock_tune for this script: "settling_times", "runs", "rms_window" (s) and per
axis under "worst" the run with the largest RMS error over the last rms_window seconds ("t", "error", "command",
"tolerance", "unit", "rms").
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402


def settling_histogram(ax, times, runs):
    """Settled runs by settling time, and the runs that never settled as a bar of their own on the right."""
    counts, edges = numpy.histogram(times, bins=20)
    width = edges[1] - edges[0]
    ax.bar(edges[:-1], counts, width, align="edge", color="tab:blue", label="settled")
    unsettled = runs - len(times)
    ax.bar(edges[-1] + width, unsettled, width, align="edge", color="tab:red", label="not settled: %d" % unsettled)
    ax.set_title("settling time: %d of %d runs settled" % (len(times), runs), fontsize=9)
    ax.set_xlabel("settling time (s)", fontsize=8)
    ax.set_ylabel("runs", fontsize=8)
    ax.legend(fontsize=7)


def main(data_path, png_path):
    with open(data_path) as f:
        data = json.load(f)
    fig = plt.figure(figsize=(14, 6.5), layout="constrained")
    fig.suptitle("Worst run per axis: the one of the %d runs with the largest RMS error over its last %g s"
                 % (data["runs"], data["rms_window"]), fontsize=10)
    grid = fig.add_gridspec(2, 5)
    settling_histogram(fig.add_subplot(grid[:, 0]), data["settling_times"], data["runs"])
    for column, worst in enumerate(data["worst"], start=1):
        top, bottom = fig.add_subplot(grid[0, column]), fig.add_subplot(grid[1, column])
        tol, unit = worst["tolerance"], worst["unit"]
        top.axhspan(-tol, tol, color="tab:green", alpha=0.15, lw=0, label="settled within ±%g %s" % (tol, unit))
        top.plot(worst["t"], worst["error"], color="tab:blue", lw=1, label="error")
        top.set_title("%s: run %d, RMS %.3g %s" % (worst["axis"], worst["run"], worst["rms"], unit),
                      fontsize=9)
        top.set_ylabel("error (%s)" % unit, fontsize=8)
        top.legend(fontsize=7, loc="upper right")
        bottom.step(worst["t"], worst["command"], where="post", color="tab:orange", lw=0.8)
        bottom.set_ylim(-1.15, 1.15)
        bottom.set_ylabel("command (%s/s)" % unit, fontsize=8)
        bottom.set_xlabel("time (s)", fontsize=8)
        for ax in (top, bottom):
            ax.grid(alpha=0.3)
            ax.tick_params(labelsize=8)
    fig.savefig(png_path, dpi=72)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
