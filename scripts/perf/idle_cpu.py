#!/usr/bin/python3
"""CPU used while the service sleeps: utime+stime (/proc/PID/stat, ticks)
and on-CPU time (schedstat, ns) and context switches before and after a
sleep of --seconds, with expires_in 3600 so the service sleeps 48 minutes.
It mints once over HTTPS first, so an idle TLS connection is held.

Usage: idle_cpu.py [--seconds S]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perflib  # noqa: E402


def switches(pid):
    return (int(perflib.status_field(pid, "voluntary_ctxt_switches"))
            + int(perflib.status_field(pid, "nonvoluntary_ctxt_switches")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    exe = perflib.binary()
    with perflib.Scratch() as s:
        url = s.standin(expires_in=3600, tls=True)
        out_dir = s.out_dir("idle")
        env = s.service_env(url, os.path.join(out_dir, "token"), ca=s.ca)
        watch = perflib.DirWatch(out_dir, "token")
        p = subprocess.Popen([exe], env=env, stderr=subprocess.DEVNULL)
        try:
            if watch.wait(10) is None:
                sys.exit("idle_cpu: no token file within 10 s")
            time.sleep(0.5)
            t0, n0, c0 = perflib.cpu_ticks(p.pid), perflib.cpu_ns(p.pid), switches(p.pid)
            time.sleep(args.seconds)
            t1, n1, c1 = perflib.cpu_ticks(p.pid), perflib.cpu_ns(p.pid), switches(p.pid)
            if p.poll() is not None:
                sys.exit("idle_cpu: the service ended")
        finally:
            perflib.stop(p)
            watch.close()
        print("idle_cpu: over %.0f s asleep: utime+stime %d ticks, on-CPU %d ns,"
              " %d context switches" % (args.seconds, t1 - t0, n1 - n0, c1 - c0))
        print("RESULT idle_ticks=%d idle_cpu_ns=%d seconds=%.0f target=0 %s"
              % (t1 - t0, n1 - n0, args.seconds, "PASS" if t1 == t0 else "MISS"))


if __name__ == "__main__":
    main()
