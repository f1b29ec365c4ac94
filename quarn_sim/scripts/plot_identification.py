#!/usr/bin/python3
"""Draws what hover_lock_tune identify fitted: per recording and axis, the recorded motion against the model's,
simulated from the recording's set-points alone.

    plot_identification.py PLOT_DATA.json OUT.png

PLOT_DATA.json is written by hover_lock_tune for this script: under "recordings" one entry per recording
("name", "role") with per axis under "axes" its "axis", "quantity", "unit", "explained" (share, null where the
set-points never move the axis), "t", "recorded" and "simulated".
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def title(axis):
    if axis["explained"] is None:
        return "%s %s: not commanded" % (axis["axis"], axis["quantity"])
    return "%s %s: %.1f %% explained" % (axis["axis"], axis["quantity"], 100 * axis["explained"])


def main(data_path, png_path):
    with open(data_path) as f:
        recordings = json.load(f)["recordings"]
    columns = max(len(r["axes"]) for r in recordings)
    fig, grid = plt.subplots(len(recordings), columns, figsize=(4 * columns, 3 * len(recordings)),
                             layout="constrained", squeeze=False)
    for row, recording in enumerate(recordings):
        for column, axis in enumerate(recording["axes"]):
            ax = grid[row][column]
            ax.plot(axis["t"], axis["recorded"], color="tab:blue", lw=0.8, label="recorded")
            ax.plot(axis["t"], axis["simulated"], color="tab:orange", lw=0.8, label="model")
            ax.set_title("%s (%s)\n%s" % (recording["name"], recording["role"], title(axis)), fontsize=9)
            ax.set_xlabel("time (s)", fontsize=8)
            ax.set_ylabel(axis["unit"], fontsize=8)
            ax.grid(alpha=0.3)
            ax.tick_params(labelsize=8)
    grid[0][0].legend(fontsize=8)
    fig.savefig(png_path, dpi=72)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
