#!/usr/bin/python3
"""The default and the lean build side by side, in one run, against one
`curl` POST and the floor (floor.c: read, sign, one POST, write, nothing
else; linked with the shared OpenSSL, and again statically as the lean
build is), on loopback, plain HTTP and HTTPS.

- First token: every round starts each of the five once per scheme, the
  order rotating from round to round. For the service and the floor the
  clock stops when inotify reports the token file renamed into place (the
  service is then ended by PID); for curl, which writes no file of its own,
  when it exits. The stand-in answers each
  request in one write, with TCP_NODELAY.
- CPU per cycle: both builds run at once against stand-ins with expires_in
  1 (a mint every 0.8 s over a kept connection), plain HTTP and HTTPS. The
  CPU time (schedstat, ns) is read 0.3 s after each token, while the
  service sleeps; a cycle's cost is the difference between two samples.
  The first cycle (start-up) is left out.
- Sleeping memory: after an HTTPS mint, two instances of each build sleep
  side by side (so that the text of the binary and of shared libraries
  counts as shared); smaps_rollup of every instance, over several rounds.
- Sizes: each binary as built and stripped; the image, when OUT/oci exists.

Spread is given as p10-p90 of the samples. Every process started here is
ended here, by its PID.

--markdown FILE also writes the figures as a dated markdown page (e.g.
doc/perf-lean-build.md); every number on it comes from this run.

Usage: compare.py --default BIN --lean BIN [--runs N] [--cycles K]
                  [--memory-rounds R] [--image DIR] [--markdown FILE]
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perflib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def spread(xs, unit="ms", fmt="%.2f"):
    return ("%s %s (p10 %s, p90 %s, n=%d)"
            % (fmt % perflib.median(xs), unit, fmt % perflib.quantile(xs, 0.1),
               fmt % perflib.quantile(xs, 0.9), len(xs)))


class Contenders:
    """The ways to get a first token, each timed from fork to done."""

    def __init__(self, scratch, builds, floors):
        self.s = scratch
        self.builds = builds
        self.floors = floors
        self.form = scratch.path("form")
        self.signed_at = 0.0
        self.watches = {}

    def names(self):
        return list(self.builds) + ["curl"] + list(self.floors)

    def refresh_form(self):
        if time.monotonic() - self.signed_at > 120:
            with open(self.form, "w") as f:
                f.write(self.s.sign_form())
            self.signed_at = time.monotonic()

    def time(self, name, url, tls):
        ca = self.s.ca if tls else None
        if name != "curl":
            out_dir = self.s.out_dir("first-%s-%s" % (name, "https" if tls else "http"))
            out = os.path.join(out_dir, "token")
            if os.path.exists(out):
                os.unlink(out)
            watch = self.watches.get(out_dir)
            if watch is None:
                watch = self.watches[out_dir] = perflib.DirWatch(out_dir, "token")
            if name in self.builds:
                cmd, env = [self.builds[name]], self.s.service_env(url, out, ca)
            else:
                cmd = [self.floors[name], url, self.s.key, out, perflib.ISSUER, perflib.USER_ID]
                env = {"SSL_CERT_FILE": ca} if ca else {}
            t0 = time.monotonic_ns()
            p = subprocess.Popen(cmd, env=env, stderr=subprocess.DEVNULL)
            t1 = watch.wait(10)
            if name in self.builds:
                perflib.stop(p)
            elif p.wait(10) != 0:
                sys.exit("compare: %s failed with status %d" % (name, p.returncode))
            if t1 is None:
                sys.exit("compare: %s wrote no token within 10 s" % name)
            return (t1 - t0) / 1e6
        self.refresh_form()
        cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
               "@" + self.form, "-H", "Content-Type: application/x-www-form-urlencoded"]
        if ca:
            cmd += ["--cacert", ca]
        cmd.append(url)
        env = None
        t0 = time.monotonic_ns()
        p = subprocess.run(cmd, env=env, capture_output=True, text=True)
        t1 = time.monotonic_ns()
        if p.returncode != 0 or p.stdout != "200":
            sys.exit("compare: %s failed: %s %s %s" % (name, p.returncode, p.stdout, p.stderr))
        return (t1 - t0) / 1e6

    def close(self):
        for w in self.watches.values():
            w.close()


def first_token(scratch, builds, floors, runs):
    urls = {"http": scratch.standin(3600, name="first-http"),
            "https": scratch.standin(3600, tls=True, name="first-https")}
    c = Contenders(scratch, builds, floors)
    names = c.names()
    times = {(n, sch): [] for n in names for sch in urls}
    try:
        for sch, url in urls.items():  # one unmeasured round warms every path
            for n in names:
                c.time(n, url, sch == "https")
        for i in range(runs):
            order = names[i % len(names):] + names[:i % len(names)]
            for sch, url in (list(urls.items()) if i % 2 else list(urls.items())[::-1]):
                for n in order:
                    times[(n, sch)].append(c.time(n, url, sch == "https"))
    finally:
        c.close()
    return times


def cpu_per_cycle(scratch, builds, cycles):
    """Per-cycle CPU (ms) of each build, over plain HTTP and HTTPS at once."""
    urls = {"http": scratch.standin(1, name="cpu-http"),
            "https": scratch.standin(1, tls=True, name="cpu-https")}
    runs = []
    try:
        for name, exe in builds.items():
            for sch, url in urls.items():
                out_dir = scratch.out_dir("cpu-%s-%s" % (name, sch))
                out = os.path.join(out_dir, "token")
                env = scratch.service_env(url, out, scratch.ca if sch == "https" else None)
                watch = perflib.DirWatch(out_dir, "token")
                p = subprocess.Popen([exe], env=env, stderr=subprocess.DEVNULL)
                runs.append({"key": (name, sch), "p": p, "watch": watch, "due": [],
                             "samples": []})
        deadline = time.monotonic() + 10 + cycles * 2
        while any(len(r["samples"]) < cycles + 1 for r in runs):
            if time.monotonic() > deadline:
                sys.exit("compare: the mint cycles did not come in time")
            for r in runs:
                t = r["watch"].wait(0.002)
                if t is not None:
                    r["due"].append(t / 1e9 + 0.3)
                if r["due"] and time.monotonic() >= r["due"][0]:
                    r["due"].pop(0)
                    if len(r["samples"]) < cycles + 1:
                        r["samples"].append(perflib.cpu_ns(r["p"].pid))
            time.sleep(0.005)
    finally:
        for r in runs:
            perflib.stop(r["p"])
            r["watch"].close()
    out = {}
    for r in runs:
        s = r["samples"]
        out[r["key"]] = [(b - a) / 1e6 for a, b in zip(s, s[1:])]
    return out


def sleeping_memory(scratch, builds, rounds):
    url = scratch.standin(3600, tls=True, name="memory")
    samples = {name: [] for name in builds}
    for i in range(rounds):
        procs = []
        try:
            for name, exe in builds.items():
                for k in range(2):
                    out_dir = scratch.out_dir("mem-%s-%d-%d" % (name, i, k))
                    out = os.path.join(out_dir, "token")
                    p = subprocess.Popen([exe], env=scratch.service_env(url, out, scratch.ca),
                                         stderr=subprocess.DEVNULL)
                    procs.append((name, p, out))
            deadline = time.monotonic() + 10
            while not all(os.path.exists(out) for _, _, out in procs):
                if time.monotonic() > deadline:
                    sys.exit("compare: no token for the memory round")
                time.sleep(0.02)
            time.sleep(0.5)
            for name, p, _ in procs:
                roll = perflib.smaps_rollup(p.pid)
                samples[name].append((roll["Rss"], roll["Private_Clean"] + roll["Private_Dirty"]))
        finally:
            for _, p, _ in procs:
                perflib.stop(p)
    return samples


def sizes(builds, image_dir):
    rows = []
    for name, exe in builds.items():
        with tempfile.NamedTemporaryFile() as t:
            subprocess.run(["strip", "-o", t.name, exe], check=True)
            rows.append("%s binary: %d bytes as built, %d bytes stripped"
                        % (name, os.path.getsize(exe), os.path.getsize(t.name)))
    oci = os.path.join(image_dir or "", "oci")
    if image_dir and os.path.isdir(oci):
        out = subprocess.run([os.path.join(HERE, "..", "..", "packaging", "image", "layer_size.py"),
                              oci], capture_output=True, text=True, check=True).stdout
        rows += out.strip().splitlines()
    return rows


def cell(xs, unit="ms", fmt="%.2f"):
    """A median with its p10-p90 spread, for a markdown table."""
    return "%s %s (%s–%s)" % (fmt % perflib.median(xs), unit, fmt % perflib.quantile(xs, 0.1),
                               fmt % perflib.quantile(xs, 0.9))


def write_markdown(path, args, load, times, cpu, mem, size_rows):
    """The run's figures as a page that says when, where and how they were taken."""
    root = os.path.abspath(os.path.join(HERE, "..", ".."))
    try:
        commit = subprocess.run(["git", "-C", root, "log", "-1", "--format=%h %cs"],
                                capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    names = ("default", "lean", "curl", "floor", "floor-static")
    med = {k: perflib.median(v) for k, v in times.items()}
    lines = [
        "# The default and the lean build side by side",
        "",
        "Generated by `make compare` (`scripts/perf/compare.py --runs %d --cycles %d "
        "--memory-rounds %d --markdown %s`) on %s, at commit %s; do not edit by hand, "
        "run it again."
        % (args.runs, args.cycles, args.memory_rounds, os.path.relpath(path, root), now, commit),
        "",
        "- Machine: %d CPUs, Linux %s; load average (1, 5, 15 minutes) when the run began: %s."
        % (os.cpu_count(), os.uname().release, load),
        "- Medians, with the spread as p10–p90 of the samples. `floor` is"
        " `scripts/perf/floor.c` (read the key, sign, one POST, write the file) with the"
        " shared OpenSSL, `floor-static` the same with the static one.",
        "",
        "How each figure is taken: [performance.md](performance.md).",
        "",
        "## First token, from start to the token file (%d starts each)" % args.runs,
        "",
        "| Scheme | " + " | ".join("`%s`" % n for n in names) + " | lean / `curl` | Target |",
        "|---|" + "---|" * (len(names) + 2),
    ]
    for sch, limit in (("http", 0.8), ("https", 0.6)):
        ratio = med[("lean", sch)] / med[("curl", sch)]
        lines.append("| %s | %s | %.2f | ≤ %.1f: %s |"
                     % (sch, " | ".join(cell(times[(n, sch)]) for n in names), ratio, limit,
                        "met" if ratio <= limit else "missed"))
    lines += [
        "",
        "## CPU per mint cycle over a kept connection (%d cycles each)" % args.cycles,
        "",
        "| Scheme | default | lean | lean / default | Target |",
        "|---|---|---|---|---|",
    ]
    for sch in ("http", "https"):
        d, l_ = perflib.median(cpu[("default", sch)]), perflib.median(cpu[("lean", sch)])
        lines.append("| %s | %s | %s | %.2f | ≤ 1.0: %s |"
                     % (sch, cell(cpu[("default", sch)]), cell(cpu[("lean", sch)]), l_ / d,
                        "met" if l_ <= d else "missed"))
    lines += [
        "",
        "## Memory while sleeping after an HTTPS mint (%d rounds of two instances each)"
        % args.memory_rounds,
        "",
        "| Build | RSS | Private |",
        "|---|---|---|",
    ]
    for n, xs in mem.items():
        lines.append("| %s | %s | %s |" % (n, cell([r for r, _ in xs], "kB", "%d"),
                                           cell([p for _, p in xs], "kB", "%d")))
    rss = perflib.median([r for r, _ in mem["lean"]])
    private = perflib.median([p for _, p in mem["lean"]])
    lines += [
        "",
        "Lean build: RSS %d kB = %.2f MB = %.2f MiB (target ≤ 6.5 MB: %s); private %d kB "
        "(target ≤ 1 MiB: %s)."
        % (rss, rss * 1024 / 1e6, rss / 1024, "met" if rss * 1024 <= 6.5e6 else "missed",
           private, "met" if private <= 1024 else "missed"),
        "",
        "## Sizes",
        "",
    ]
    lines += ["- %s" % row for row in size_rows]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--default", required=True)
    ap.add_argument("--lean", required=True)
    ap.add_argument("--runs", type=int, default=60)
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--memory-rounds", type=int, default=5)
    ap.add_argument("--image")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    builds = {"default": os.path.abspath(args.default), "lean": os.path.abspath(args.lean)}
    for exe in builds.values():
        if not os.access(exe, os.X_OK):
            sys.exit("compare: no binary at %s" % exe)
    with perflib.Scratch() as s:
        floors = {"floor": s.path("floor"), "floor-static": s.path("floor-static")}
        src = os.path.join(HERE, "floor.c")
        subprocess.run(["cc", "-O2", "-o", floors["floor"], src, "-lssl", "-lcrypto"], check=True)
        subprocess.run(["cc", "-O2", "-o", floors["floor-static"], src, "-Wl,-Bstatic", "-lssl",
                        "-lcrypto", "-Wl,-Bdynamic", "-Wl,-z,pack-relative-relocs"], check=True)
        print("compare: machine %d CPUs, %s" % (os.cpu_count(), os.uname().release))

        times = first_token(s, builds, floors, args.runs)
        med = {k: perflib.median(v) for k, v in times.items()}
        for sch in ("http", "https"):
            for n in ("default", "lean", "curl", "floor", "floor-static"):
                print("first token %-5s %-12s %s" % (sch, n, spread(times[(n, sch)])))
        for sch, limit in (("https", 0.6), ("http", 0.8)):
            r = med[("lean", sch)] / med[("curl", sch)]
            print("RESULT first_token_%s lean/curl=%.2f default/curl=%.2f floor/curl=%.2f "
                  "target<=%.1f %s" % (sch, r, med[("default", sch)] / med[("curl", sch)],
                                      med[("floor", sch)] / med[("curl", sch)], limit,
                                      "PASS" if r <= limit else "MISS"))

        cpu = cpu_per_cycle(s, builds, args.cycles)
        for sch in ("http", "https"):
            for n in builds:
                print("cpu per cycle %-5s %-8s %s" % (sch, n, spread(cpu[(n, sch)])))
            d, l_ = perflib.median(cpu[("default", sch)]), perflib.median(cpu[("lean", sch)])
            print("RESULT cpu_per_cycle_%s lean/default=%.2f target<=1.0 %s"
                  % (sch, l_ / d, "PASS" if l_ <= d else "MISS"))

        mem = sleeping_memory(s, builds, args.memory_rounds)
        for n, xs in mem.items():
            rss = [r for r, _ in xs]
            private = [p for _, p in xs]
            print("sleeping memory %-8s RSS %s; private %s"
                  % (n, spread(rss, "kB", "%d"), spread(private, "kB", "%d")))
        rss = perflib.median([r for r, _ in mem["lean"]])
        private = perflib.median([p for _, p in mem["lean"]])
        # RSS in both units: 6.5 MB and 6.5 MiB lie 150 kB apart.
        print("RESULT memory lean rss=%dkB (%.2fMB, %.2fMiB) private=%dkB (%.2fMiB) "
              "target rss<=6.5MB %s, private<=1MiB %s"
              % (rss, rss * 1024 / 1e6, rss / 1024, private, private / 1024,
                 "PASS" if rss * 1024 <= 6.5e6 else "MISS",
                 "PASS" if private <= 1024 else "MISS"))

        size_rows = sizes(builds, args.image)
        for row in size_rows:
            print("size " + row)
        if args.markdown:
            write_markdown(args.markdown, args, load, times, cpu, mem, size_rows)
    print(json.dumps({"first_token_ms": {"%s/%s" % k: perflib.median(v) for k, v in times.items()}}))


if __name__ == "__main__":
    main()
