#!/usr/bin/python3
"""What confinement costs at start-up.

- The cost itself: bench/confinement_cost (one forked child per sample,
  each piece timed as main takes it), in microseconds.
- The first token against the floor program (floor.c), for a build without
  confinement and one with it, in one run: every round starts each of them
  once per scheme, the order rotating, timed as compare.py times them (from
  fork to the rename of the token file into place, seen by inotify).

Usage: confinement.py --before BIN --after BIN [--cost BIN] [--runs N]
  --before  a tokenkeeper built from a commit before confinement
  --after   the one to measure (e.g. build/src/main/tokenkeeper)
  --cost    bench/confinement_cost of the same build (default beside --after)
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
import perflib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--cost")
    ap.add_argument("--runs", type=int, default=40)
    args = ap.parse_args()
    builds = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    cost = args.cost or os.path.join(os.path.dirname(builds["after"]), "../../bench/confinement_cost")
    for exe in list(builds.values()) + [cost]:
        if not os.access(exe, os.X_OK):
            sys.exit("confinement: no binary at %s" % exe)
    with open("/proc/loadavg") as f:
        print("confinement: machine %d CPUs, %s, load %s"
              % (os.cpu_count(), os.uname().release, " ".join(f.read().split()[:3])))
    subprocess.run([cost, "300"], check=True)
    with perflib.Scratch() as s:
        floors = {"floor": s.path("floor")}
        subprocess.run(["cc", "-O2", "-o", floors["floor"], os.path.join(HERE, "floor.c"),
                        "-lssl", "-lcrypto"], check=True)
        times = compare.first_token(s, builds, floors, args.runs)
    med = {k: perflib.median(v) for k, v in times.items()}
    for sch in ("http", "https"):
        for n in ("before", "after", "floor"):
            print("first token %-5s %-6s %s" % (sch, n, compare.spread(times[(n, sch)])))
        print("RESULT first_token_%s before/floor=%.2f after/floor=%.2f after-before=%.2f ms"
              % (sch, med[("before", sch)] / med[("floor", sch)],
                 med[("after", sch)] / med[("floor", sch)],
                 med[("after", sch)] - med[("before", sch)]))


if __name__ == "__main__":
    main()
