#!/usr/bin/python3
"""Time from start to the first token file, next to one curl POST.

Both commands are started the same way (fork/exec from this script) against
the same plain-HTTP stand-in, run by run, the order alternating. For the
service the clock stops when inotify reports the rename of the token file
into its directory (the service is then killed by PID); for curl it stops
when curl has exited. The figure is the ratio of the medians.

With --breakdown it also shows where the service's start-up goes: the time a
bare exec of the binary takes (-h: dynamic loading and exit), and one run
under strace with the times of its main steps.

With --trust-store it also times the first mint over HTTPS, from start to
the token file, with the system's CA certificates plus the test CA given as
one bundle (SSL_CERT_FILE) and the same certificates as a hashed directory
(SSL_CERT_DIR), and with the test CA alone as the floor; the three take
turns, run by run, against one TLS stand-in.

Usage: startup.py [--runs N] [--breakdown] [--trust-store]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perflib  # noqa: E402


def time_service(exe, env, out_dir, watch):
    out = os.path.join(out_dir, "token")
    if os.path.exists(out):
        os.unlink(out)
    t0 = time.monotonic_ns()
    p = subprocess.Popen([exe], env=env, stderr=subprocess.DEVNULL)
    t1 = watch.wait(10)
    perflib.stop(p)
    if t1 is None:
        sys.exit("startup: no token file within 10 s")
    with open(out) as f:
        if not f.read():
            sys.exit("startup: empty token file")
    return (t1 - t0) / 1e6


def time_curl(url, form_file):
    t0 = time.monotonic_ns()
    p = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                        "--data-binary", "@" + form_file,
                        "-H", "Content-Type: application/x-www-form-urlencoded", url],
                       capture_output=True, text=True)
    t1 = time.monotonic_ns()
    if p.returncode != 0 or p.stdout != "200":
        sys.exit("startup: curl failed: status %s %s %s" % (p.returncode, p.stdout, p.stderr))
    return (t1 - t0) / 1e6


def bare_exec(cmd, runs):
    times = []
    for _ in range(runs):
        t0 = time.monotonic_ns()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append((time.monotonic_ns() - t0) / 1e6)
    return perflib.median(times)


def strace_steps(exe, env, out_dir, scratch):
    """One run under strace -ttt; the times (ms after execve) of its steps."""
    log = scratch.path("strace.log")
    out = os.path.join(out_dir, "token")
    if os.path.exists(out):
        os.unlink(out)
    watch = perflib.DirWatch(out_dir, "token")
    p = subprocess.Popen(["strace", "-f", "-ttt", "-o", log, exe], env=env,
                         stderr=subprocess.DEVNULL)
    watch.wait(20)
    watch.close()
    time.sleep(0.2)
    # strace detaches on SIGTERM and leaves its tracee running: end the
    # service first, by the PID strace logged for it.
    lines = open(log).read().splitlines()
    os.kill(int(lines[0].split()[0]), signal.SIGTERM)
    p.wait(10)
    lines = open(log).read().splitlines()
    t = lambda line: float(line.split()[1])  # noqa: E731
    start = t(lines[0])
    key_file = scratch.key
    steps = []

    def first(pattern, label, after=0.0):
        for line in lines:
            if t(line) >= after and re.search(pattern, line):
                steps.append((label, (t(line) - start) * 1e3))
                return t(line)
        return after

    first(r"execve\(", "execve")
    libs = [line for line in lines if re.search(r'openat\(.*\.so[.0-9]*"', line)]
    if libs:
        steps.append(("last shared library opened", (t(libs[-1]) - start) * 1e3))
    first(r"openssl\.cnf", "OpenSSL config read (curl_global_init)")
    k = first(re.escape(key_file), "key file opened")
    c = first(r"connect\(", "connect to the endpoint", k)
    first(r"(sendto|write|sendmsg)\(\d+, \"POST", "request sent", c)
    r = first(r"(recvfrom|read)\(\d+, \"HTTP/1", "answer received", c)
    first(r"rename\(", "token file renamed", r)
    return steps, len(lines)


def trust_stores(exe, scratch, runs):
    """The first HTTPS mint with each trust store; prints the medians and
    their RESULT line."""
    store = scratch.system_store()
    if store is None:
        print("startup: no %s here, so no trust store figures" % perflib.SYSTEM_CERT_DIR)
        return
    bundle, hashed, n = store
    url = scratch.standin(expires_in=3600, tls=True, name="standin-tls")
    stores = [("ca", "test CA alone", scratch.ca),
              ("bundle", "%d certs, SSL_CERT_FILE=bundle" % n, bundle),
              ("dir", "%d certs, SSL_CERT_DIR=hashed directory" % n, hashed)]
    runners = []
    for key, label, ca in stores:
        out_dir = scratch.out_dir("first-https-" + key)
        env = scratch.service_env(url, os.path.join(out_dir, "token"), ca=ca)
        watch = perflib.DirWatch(out_dir, "token")
        # Unmeasured: warms the page cache, the store's files among it.
        time_service(exe, env, out_dir, watch)
        runners.append((key, label, env, out_dir, watch, []))
    for i in range(runs):
        for key, label, env, out_dir, watch, times in runners[i % 3:] + runners[:i % 3]:
            times.append(time_service(exe, env, out_dir, watch))
    med = {}
    for key, label, env, out_dir, watch, times in runners:
        watch.close()
        med[key] = perflib.median(times)
        print("startup: first HTTPS mint, %-42s median %.2f ms  (p10 %.2f, p90 %.2f)"
              % (label, med[key], perflib.quantile(times, 0.1), perflib.quantile(times, 0.9)))
    print("startup: the bundle takes %.2f ms more than the hashed directory"
          % (med["bundle"] - med["dir"]))
    print("RESULT store_certs=%d ca_first_mint_ms=%.2f bundle_first_mint_ms=%.2f"
          " dir_first_mint_ms=%.2f" % (n, med["ca"], med["bundle"], med["dir"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=25)
    ap.add_argument("--breakdown", action="store_true")
    ap.add_argument("--trust-store", action="store_true")
    args = ap.parse_args()
    exe = perflib.binary()
    with perflib.Scratch() as s:
        url = s.standin(expires_in=3600)
        out_dir = s.out_dir("startup")
        env = s.service_env(url, os.path.join(out_dir, "token"))
        watch = perflib.DirWatch(out_dir, "token")
        form_file = s.path("form")
        signed_at = 0.0
        tk, cu = [], []
        # One unmeasured round of each warms the page cache and the stand-in.
        time_service(exe, env, out_dir, watch)
        for i in range(args.runs + 1):
            if time.monotonic() - signed_at > 120:
                with open(form_file, "w") as f:
                    f.write(s.sign_form())
                signed_at = time.monotonic()
            if i == 0:
                time_curl(url, form_file)
                continue
            if i % 2:
                tk.append(time_service(exe, env, out_dir, watch))
                cu.append(time_curl(url, form_file))
            else:
                cu.append(time_curl(url, form_file))
                tk.append(time_service(exe, env, out_dir, watch))
        watch.close()
        mt, mc = perflib.median(tk), perflib.median(cu)
        print("startup: runs=%d" % args.runs)
        print("startup: tokenkeeper start -> token file  median %.2f ms  (p10 %.2f, p90 %.2f)"
              % (mt, perflib.quantile(tk, 0.1), perflib.quantile(tk, 0.9)))
        print("startup: curl one POST                    median %.2f ms  (p10 %.2f, p90 %.2f)"
              % (mc, perflib.quantile(cu, 0.1), perflib.quantile(cu, 0.9)))
        ratio = mt / mc
        print("RESULT startup_ms=%.2f curl_ms=%.2f ratio=%.2f target<=1.0 %s"
              % (mt, mc, ratio, "PASS" if ratio <= 1.0 else "MISS"))
        if args.breakdown:
            for label, cmd in (("/bin/true", ["/bin/true"]),
                               ("tokenkeeper -h (loading, start, exit)", [exe, "-h"]),
                               ("curl --version (same)", ["curl", "--version"])):
                print("startup: bare exec, median of 20: %7.2f ms  %s"
                      % (bare_exec(cmd, 20), label))
            steps, n = strace_steps(exe, env, out_dir, s)
            print("startup: one run under strace (%d syscalls; strace slows each one):" % n)
            for label, ms in steps:
                print("startup:   %8.2f ms  %s" % (ms, label))
        if args.trust_store:
            trust_stores(exe, s, args.runs)


if __name__ == "__main__":
    main()
