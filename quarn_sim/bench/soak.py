#!/usr/bin/python3
"""Soak on simulated time: the real hover_lock against vehicle_sim in lockstep for many simulated hours.

The target (hover_lock's desired pose) moves every few simulated minutes through ~reload. Prints and writes to
OUT/soak.md: the node's resident memory over simulated time, the steps answered and missed, and the settling after
each move (the worst, the median and how many did not settle before the next move).

    /usr/bin/python3 quarn_sim/bench/soak.py --devel build/devel --out out/soak --hours 24
"""
import argparse
import os
import random
import re
import signal
import statistics
import sys
import time
from pathlib import Path

import rospy
from std_srvs.srv import Trigger

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "demo"))
import run_demo  # noqa: E402

MOVE_EVERY = 300.0  # simulated s between two moves of the target
SAMPLE_EVERY = 600.0  # simulated s between two readings of the node's memory
TOLERANCE = (0.1, 0.1, 0.1, 0.05)  # x, y, depth (m), heading (rad), as the campaign's settling rule


def config_text(template, pose):
    """The example configuration holding pose (x, y, z, yaw)."""
    value = "%.3f %.3f %.3f 0 0 %.3f" % pose
    return re.sub(r'(<desired_pose type="vector" value=")[^"]*"', r'\g<1>%s"' % value, template)


def resident_kb(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Trajectory:
    """vehicle_sim's trajectory file, read as it grows."""

    def __init__(self, path):
        self.path, self.file, self.rest = path, None, ""

    def rows(self):
        if self.file is None:
            if not self.path.exists():
                return []
            self.file = open(self.path)
        text = self.rest + self.file.read()
        lines = text.split("\n")
        self.rest = lines.pop()
        return [[float(v) for v in line.split(",")[:5]] for line in lines if line and not line.startswith("t,")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devel", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--hours", type=float, default=24.0, help="simulated hours (default %(default)s)")
    args = parser.parse_args()
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    devel = args.devel.resolve()
    duration = args.hours * 3600.0
    template = (run_demo.SOURCES / "quarn_dev" / "config" / "hover_lock_mode1.xml").read_text()
    trajectory_path = out / "soak_trajectory.csv"
    trajectory_path.unlink(missing_ok=True)

    procs, port = run_demo.private_processes(out)
    try:
        proxy = run_demo.start_master(procs, port)
        target = (0.0, 0.0, 2.0, 0.0)
        proxy.setParam("/soak", "/use_sim_time", True)
        proxy.setParam("/soak", "/hover_lock_config", config_text(template, target))
        for key, value in {"vehicle_model": run_demo.VEHICLE.read_text(), "initial_pose": [3, -3, 3, 1],
                           "duration": duration, "trajectory_file": str(trajectory_path), "lockstep": True,
                           "lockstep_timeout": 5.0}.items():
            proxy.setParam("/soak", "/vehicle_sim/" + key, value)
        # Without a line per navigation message: a day of them would fill the disk.
        procs.env["ROSCONSOLE_CONFIG_FILE"] = str(run_demo.SOURCES / "quarn_dev" / "config" / "rosconsole_quiet.conf")
        node = procs.start("soak_hover_lock", [str(devel / "lib/quarn_dev/hover_lock")])
        sim = procs.start("soak_vehicle_sim", [str(devel / "lib/quarn_sim/vehicle_sim")])
        os.environ.update(procs.env)  # for rospy's service call
        reload = rospy.ServiceProxy("/hover_lock/reload", Trigger)
        moves = random.Random(1)
        trajectory = Trajectory(trajectory_path)
        started = time.monotonic()
        memory = []  # (simulated s, wall s, kB)
        settling = []  # per target: s from its start to the last exit from the tolerances; None if not settled
        moved_at, last_outside, next_move, next_sample, t = 0.0, 0.0, MOVE_EVERY, 0.0, 0.0

        def judge(rows):
            nonlocal last_outside, t
            for t, x, y, z, yaw in rows:
                error = (x - target[0], y - target[1], z - target[2], run_demo.wrap(yaw - target[3]))
                if any(abs(e) >= tol for e, tol in zip(error, TOLERANCE)):
                    last_outside = t

        while True:
            rows = trajectory.rows()
            judge(rows)
            if t >= next_sample and node.poll() is None:
                memory.append((t, time.monotonic() - started, resident_kb(node.pid)))
                next_sample += SAMPLE_EVERY
            if t >= next_move and t < duration and sim.poll() is None:
                # vehicle_sim, stopped while the target moves, runs on from the step after the last one read.
                os.kill(sim.pid, signal.SIGSTOP)
                try:
                    time.sleep(0.01)
                    judge(trajectory.rows())
                    settling.append(last_outside - moved_at if t - last_outside >= 5.0 else None)
                    target = (moves.uniform(-3, 3), moves.uniform(-3, 3), moves.uniform(1, 4), moves.uniform(-3, 3))
                    proxy.setParam("/soak", "/hover_lock_config", config_text(template, target))
                    if not reload().success:
                        raise RuntimeError("hover_lock refused a moved target")
                finally:
                    os.kill(sim.pid, signal.SIGCONT)
                moved_at = last_outside = t
                next_move += MOVE_EVERY
            if not rows:
                if sim.poll() is not None:
                    break
                time.sleep(0.01)
        wall = time.monotonic() - started
        if sim.returncode != 0 or node.poll() is not None:
            raise RuntimeError("the soak failed:\n" + procs.tail(sim) + "\n" + procs.tail(node))
        log = (out / "soak_vehicle_sim.log").read_text()
        answered, missed = map(int, re.search(r"Lockstep: (\d+) answers, (\d+) missed", log).groups())
    except RuntimeError as e:
        print("soak failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        procs.stop_all()
    trajectory_path.unlink(missing_ok=True)

    after_hour = [kb for t, _, kb in memory if t >= 3600.0]
    settled = [s for s in settling if s is not None]
    lines = ["# Soak: %.1f simulated hours of hover_lock against vehicle_sim in lockstep" % args.hours, "",
             "- wall-clock time: %.0f s (%.0f times real time)" % (wall, duration / wall),
             "- steps answered: %d, missed: %d" % (answered, missed),
             "- targets: %d, a new one every %.0f s; settled before the next: %d; settling after a move (from the "
             "step at which it moved): median %.1f s, worst %.1f s" % (len(settling), MOVE_EVERY, len(settled), statistics.median(settled) if settled else 0,
                               max(settled) if settled else 0),
             "- resident memory of hover_lock: %d kB at the start, %d kB after the first hour, %d kB at the end; "
             "largest growth after the first hour %d kB" % (memory[0][2], after_hour[0] if after_hour else 0,
                                                          memory[-1][2],
                                                          max(after_hour) - after_hour[0] if after_hour else 0),
             "", "| simulated h | wall s | resident kB |", "|---|---|---|"]
    shown = memory[::6] + ([] if (len(memory) - 1) % 6 == 0 else memory[-1:])
    lines += ["| %.1f | %.0f | %d |" % (t / 3600.0, w, kb) for t, w, kb in shown]
    text = "\n".join(lines) + "\n"
    print(text)
    (out / "soak.md").write_text(text)
    return 0 if missed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
