#!/usr/bin/python3
"""CPU per mint cycle, next to one bare RSA-2048 signature.

The service runs against the plain-HTTP stand-in with expires_in 1, so it
mints every 0.8 s. An inotify watch sees each rename of the token file; 0.3 s
later, while the service sleeps, its CPU time is read. The cost of a cycle is
the CPU between the samples after cycle 1 and after cycle 1+K, divided by K:
start-up and the first, cold cycle fall out, and sleeping costs nothing.

CPU time is read from /proc/PID/task/*/schedstat (ns on a CPU, exact) rather
than utime+stime in /proc/PID/stat (10 ms ticks, too coarse for a cycle of a
few ms); the tick count is printed beside it as a cross-check.

The reference is `openssl speed -seconds 3 rsa2048` (sign/s), run in the same
invocation; with --phases, also a small C program (phases.c) that times the
library steps of a cycle in-process.

Usage: cpu_per_mint.py [--cycles K] [--phases]
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perflib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def openssl_sign_us():
    out = subprocess.run(["openssl", "speed", "-seconds", "3", "rsa2048"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"^rsa 2048 bits\s+\S+s\s+\S+s\s+([\d.]+)", out, re.M)
    if not m:
        sys.exit("cpu_per_mint: cannot read openssl speed output")
    return 1e6 / float(m.group(1))


def build_phases(scratch):
    exe = scratch.path("phases")
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(HERE, "phases.c"),
                    "-lcrypto", "-lcurl"], check=True)
    return exe


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles", type=int, default=10)
    ap.add_argument("--phases", action="store_true")
    args = ap.parse_args()
    exe = perflib.binary()
    with perflib.Scratch() as s:
        sign_us = openssl_sign_us()
        url = s.standin(expires_in=1)
        out_dir = s.out_dir("cpu")
        env = s.service_env(url, os.path.join(out_dir, "token"))
        watch = perflib.DirWatch(out_dir, "token")
        p = subprocess.Popen([exe], env=env, stderr=subprocess.DEVNULL)
        samples = []
        try:
            for _ in range(args.cycles + 1):
                if watch.wait(10) is None:
                    sys.exit("cpu_per_mint: a cycle did not come within 10 s")
                time.sleep(0.3)
                samples.append((perflib.cpu_ns(p.pid), perflib.cpu_ticks(p.pid)))
        finally:
            perflib.stop(p)
            watch.close()
        first_ns, first_ticks = samples[0]
        per_cycle = [(b[0] - a[0]) / 1e3 for a, b in zip(samples, samples[1:])]
        mean_us = (samples[-1][0] - first_ns) / 1e3 / args.cycles
        ticks = samples[-1][1] - first_ticks
        print("cpu_per_mint: start-up + first cycle: %.2f ms CPU" % (first_ns / 1e6))
        print("cpu_per_mint: cycles 2..%d: mean %.0f us CPU per cycle (min %.0f, max %.0f);"
              " utime+stime %d ticks = %.1f ms over %d cycles"
              % (args.cycles + 1, mean_us, min(per_cycle), max(per_cycle), ticks,
                 ticks * 1000 / perflib.TICK, args.cycles))
        print("cpu_per_mint: openssl speed rsa2048: %.0f us per signature" % sign_us)
        ratio = mean_us / sign_us
        print("RESULT cpu_per_cycle_us=%.0f rsa2048_sign_us=%.0f ratio=%.2f target<=3.0 %s"
              % (mean_us, sign_us, ratio, "PASS" if ratio <= 3.0 else "MISS"))
        if args.phases:
            out = subprocess.run([build_phases(s), s.key], capture_output=True, text=True,
                                 check=True).stdout
            for line in out.splitlines():
                print("cpu_per_mint: phases: " + line)


if __name__ == "__main__":
    main()
