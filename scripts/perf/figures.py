#!/usr/bin/python3
"""Every figure of tokenkeeper's speed, memory and size, in one run, each
beside its reference measured in the same run, for the default build and,
when given, the lean build; with --markdown, the page of them
(doc/perf-figures.md, written by `make figures`). How each figure is taken:
doc/performance.md; the measuring itself is perflib's.

Usage: figures.py --default BIN [--lean BIN] [--image DIR] [--quick]
                  [--markdown FILE]
  --image  the image's build directory: its layers' sizes, once it holds oci/
  --quick  few runs and no breakdowns, to show that every figure can be taken
Needs cc, size and strip, curl, openssl and python3-cryptography (the build
and test groups of scripts/install-deps.sh, which `make figures` installs).
"""

import argparse
import datetime
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perflib  # noqa: E402
from perflib import REPO, Service, Start, spread  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMES = ("http", "https")


def cell(xs, fmt="%.2f", unit=" ms"):
    m, lo, hi = (fmt % x for x in spread(xs))
    return "%s%s (%s–%s)" % (m, unit, lo, hi)


def output(*argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


def compile_c(s, source, name, *libs):
    exe = s.path(name)
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(HERE, source)] + list(libs), check=True)
    return exe


def starts(s, builds, urls, store, quick):
    """Every way to a first token that is timed, by (row, scheme)."""
    floors = {"floor": compile_c(s, "floor.c", "floor", "-lssl", "-lcrypto")}
    if "lean" in builds:  # OpenSSL linked as the lean build links it
        floors["floor-static"] = compile_c(s, "floor.c", "floor-static", "-Wl,-Bstatic", "-lssl",
                                           "-lcrypto", "-Wl,-Bdynamic",
                                           "-Wl,-z,pack-relative-relocs")
    form, signed = s.path("form"), [0.0]

    def sign():  # curl's assertion, signed afresh every 2 minutes (valid 5)
        if time.monotonic() - signed[0] > 120:
            with open(form, "w") as f:
                f.write(s.sign_form())
            signed[0] = time.monotonic()

    out = {}
    for sch, url in urls.items():
        ca = s.ca if sch == "https" else None
        for n, exe in builds.items():
            d = s.out_dir("first-%s-%s" % (n, sch))
            out[(n, sch)] = Start([exe], s.service_env(url, d + "/token", ca), d, daemon=True)
        out[("`curl`", sch)] = Start(
            ["curl", "-sSf", "-m", "10", "-o", "/dev/null", "--data-binary", "@" + form, "-H",
             "Content-Type: application/x-www-form-urlencoded", url]
            + (["--cacert", ca] if ca else []), before=sign)
        for n, exe in floors.items():
            d = s.out_dir("first-%s-%s" % (n, sch))
            argv = [exe, url, s.key, d + "/token", perflib.ISSUER, perflib.USER_ID]
            out[("`%s`" % n, sch)] = Start(argv, {"SSL_CERT_FILE": ca} if ca else {}, d)
    for label, ca in (("bundle", store[0]), ("hashed directory", store[1])) if store else ():
        d = s.out_dir("first-" + label.replace(" ", "-"))
        out[("default, %d certificates as a %s" % (store[2], label), "https")] = Start(
            [builds["default"]], s.service_env(urls["https"], d + "/token", ca), d, daemon=True)
    if not quick:  # what loading and exit alone take
        for n, exe in builds.items():
            out[("%s `-h`" % n, "http")] = Start([exe, "-h"])
        out[("`curl --version`", "http")] = Start(["curl", "--version"])
    return out


def measure(s, builds, quick):
    """Every figure of the run, by section."""
    runs, cycles, rounds = (5, 3, 1) if quick else (40, 20, 5)
    f = {"runs": runs, "cycles": cycles, "rounds": rounds}
    store = s.system_store()
    urls = {sch: s.standin(3600, tls=sch == "https") for sch in SCHEMES}
    # One instance of each build sleeps from here to the end of the run.
    idle = {n: Service(s, exe, "idle-" + n, urls["https"], s.ca) for n, exe in builds.items()}
    for p in idle.values():
        p.first_token()
    time.sleep(0.5)
    idle_from = {n: (perflib.cpu_ticks(p.p.pid), perflib.cpu_ns(p.p.pid), time.monotonic())
                 for n, p in idle.items()}

    f["first"] = perflib.first_tokens(starts(s, builds, urls, store, quick), runs)

    cpu_urls = {sch: s.standin(1, tls=sch == "https") for sch in SCHEMES}
    services = {(n, sch): Service(s, exe, "cpu-%s-%s" % (n, sch), cpu_urls[sch],
                                  s.ca if sch == "https" else None)
                for n, exe in builds.items() for sch in SCHEMES}
    try:
        f["cpu"] = perflib.cpu_per_cycle(services, cycles)
    finally:
        for p in services.values():
            p.stop()
    f["signature"] = perflib.rsa2048_sign_us(1 if quick else 3)

    stores = [(n, n + ", the test CA", s.ca) for n in builds]
    if store:
        stores += [("default", "default, %d certificates as a %s" % (store[2], label), ca)
                   for label, ca in (("bundle", store[0]), ("hashed directory", store[1]))]
    # Two instances of each side by side, so that the pages of the binary
    # and of the shared libraries count as shared, as wherever another
    # process maps them.
    f["memory"] = {label: [] for _, label, _ in stores}
    for r in range(rounds):
        procs = [(label, Service(s, builds[n], "mem-%d-%d" % (r, i), urls["https"], ca))
                 for i, (n, label, ca) in enumerate(stores * 2)]
        try:
            for _, p in procs:
                p.first_token()
            time.sleep(0.5)
            for i, (label, p) in enumerate(procs):
                figures, mapped = perflib.memory(p.p.pid)
                f["memory"][label].append(figures)
                if not quick and r == 0 and i < len(builds):
                    top = sorted(mapped.items(), key=lambda kv: -kv[1])[:10]
                    print("private kB by mapping, %s: %s" % (label, ", ".join(
                        "%s %d" % (os.path.basename(k), v) for k, v in top)))
        finally:
            for _, p in procs:
                p.stop()

    f["idle"] = {}
    for n, p in idle.items():
        ticks, ns, t0 = idle_from[n]
        if p.p.poll() is not None:
            perflib.fail("the sleeping %s build ended" % n)
        f["idle"][n] = (perflib.cpu_ticks(p.p.pid) - ticks, perflib.cpu_ns(p.p.pid) - ns,
                        time.monotonic() - t0)
        p.stop()

    f["size"] = {}
    for n, exe in builds.items():
        with tempfile.NamedTemporaryFile() as t:
            subprocess.run(["strip", "-o", t.name, exe], check=True)
            dec = int(output("size", t.name).splitlines()[1].split()[3])
            f["size"][n] = (os.path.getsize(exe), os.path.getsize(t.name), dec)
    if not quick:
        print("the cycle's library steps (phases.c):\n"
              + output(compile_c(s, "phases.c", "phases", "-lcrypto", "-lcurl"), s.key), end="")
    return f


def targets(f, builds):
    """(target, measured, met) for every figure that has a target."""
    first = {k: spread(v)[0] for k, v in f["first"].items()}
    cpu = {k: spread(v)[0] for k, v in f["cpu"].items()}
    mem = {(n, m): spread([x[m] for x in f["memory"][n + ", the test CA"]])[0]
           for n in builds for m in ("RSS", "private")}
    ratio = lambda n, sch: first[(n, sch)] / first[("`curl`", sch)]  # noqa: E731
    out = [("default: first token, plain HTTP, ≤ 1.0 × `curl`",
            "%.2f" % ratio("default", "http"), ratio("default", "http") <= 1.0),
           ("default: CPU per cycle, plain HTTP, ≤ 3 RSA-2048 signatures",
            "%.2f" % (cpu[("default", "http")] / f["signature"]),
            cpu[("default", "http")] <= 3 * f["signature"]),
           ("default: private memory while sleeping < 2 MiB",
            "%.2f MiB" % (mem[("default", "private")] / 1024), mem[("default", "private")] < 2048)]
    if "lean" in builds:
        out += [("lean: first token, %s, ≤ %.1f × `curl`" % (label, limit),
                 "%.2f" % ratio("lean", sch), ratio("lean", sch) <= limit)
                for sch, label, limit in (("http", "plain HTTP", 0.8), ("https", "HTTPS", 0.6))]
        out += [("lean: CPU per cycle, %s, ≤ 1.0 × default's" % label,
                 "%.2f" % (cpu[("lean", sch)] / cpu[("default", sch)]),
                 cpu[("lean", sch)] <= cpu[("default", sch)])
                for sch, label in (("http", "plain HTTP"), ("https", "HTTPS"))]
        rss = mem[("lean", "RSS")] * 1024  # bytes: 6.5 MB and 6.5 MiB lie 150 kB apart
        out += [("lean: RSS while sleeping ≤ 6.5 MB", "%.2f MB" % (rss / 1e6), rss <= 6.5e6),
                ("lean: private memory while sleeping ≤ 1 MiB",
                 "%.2f MiB" % (mem[("lean", "private")] / 1024), mem[("lean", "private")] <= 1024)]
    return out + [("%s: CPU while sleeping, 0 ticks" % n, "%d" % f["idle"][n][0],
                   f["idle"][n][0] == 0) for n in builds]


def page(f, builds, image_rows, load):
    """The run's figures as a markdown page that says when, where and how."""
    rel = lambda p: os.path.relpath(p, REPO) if os.path.isabs(p) else p  # noqa: E731
    os_name = [line.split("=", 1)[1].strip().strip('"') for line in open("/etc/os-release")
               if line.startswith("PRETTY_NAME=")] or ["unknown system"]
    model = [line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
             if line.startswith("model name")] or ["unknown CPU"]
    lines = [
        "# Figures of the %s" % " and the ".join(n + " build" for n in builds),
        "",
        "Generated by `make figures` (`scripts/perf/figures.py %s`) on %s, at commit %s; do"
        " not edit by hand: run it again and commit the page."
        % (" ".join(rel(a) for a in sys.argv[1:]),
           datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           output("git", "-C", REPO, "log", "-1", "--format=%h %cs").strip()),
        "",
        "- Machine: %d CPUs, %s, Linux %s; %s, OpenSSL %s, curl %s."
        % (os.cpu_count(), model[0], os.uname().release, os_name[0],
           output("openssl", "version").split()[1], output("curl", "--version").split()[1]),
        "- Load average (1, 5, 15 minutes) when the run began: %s." % load,
        "- Builds: %s." % ", ".join("%s `%s`" % (k, rel(v)) for k, v in builds.items()),
        "- Medians, with the spread as p10–p90 of the samples. `floor` is"
        " `scripts/perf/floor.c` (read the key, sign, one POST, write the file) with the"
        " shared OpenSSL, `floor-static` the same with the static one.",
        "",
        "How each figure is taken: [performance.md](performance.md).",
        "",
        "## First token, from start to the token file (%d starts each)" % f["runs"],
        "",
        "| Start | plain HTTP | HTTPS |",
        "|---|---|---|",
    ]
    lines += ["| %s | %s |" % (row, " | ".join(cell(f["first"][(row, sch)])
                                               if (row, sch) in f["first"] else "—"
                                               for sch in SCHEMES))
              for row in dict.fromkeys(row for row, _ in f["first"])]
    lines += ["", "## CPU per mint cycle over a kept connection (%d cycles each)" % f["cycles"],
              "", "| Build | plain HTTP | HTTPS |", "|---|---|---|"]
    lines += ["| %s | %s |" % (n, " | ".join(cell(f["cpu"][(n, sch)], "%.0f", " µs")
                                             for sch in SCHEMES)) for n in builds]
    lines += ["", "One RSA-2048 signature (`openssl speed`): %.0f µs." % f["signature"], "",
              "## Memory while sleeping after an HTTPS mint, in kB (%d round%s of two instances"
              " each)" % (f["rounds"], "s"[:f["rounds"] > 1]), "",
              "| Build, trust store | RSS | private | anonymous | heap |", "|---|---|---|---|---|"]
    lines += ["| %s | %s |" % (label, " | ".join(cell([x[m] for x in xs], "%d", "")
                                                 for m in ("RSS", "private", "anonymous", "heap")))
              for label, xs in f["memory"].items()]
    lines += ["", "## CPU while sleeping", "", "| Build | ticks | on a CPU | over |",
              "|---|---|---|---|"]
    lines += ["| %s | %d | %d ns | %.0f s |" % ((n,) + f["idle"][n]) for n in builds]
    lines += ["", "## Sizes, in bytes", "", "| Binary | as built | stripped | text + data + bss |",
              "|---|---|---|---|"]
    lines += ["| %s | %d | %d | %d |" % ((n,) + f["size"][n]) for n in builds]
    lines += [""] + ["- " + row for row in image_rows] + ([""] if image_rows else [])
    lines += ["## Targets", "", "| Target | Measured | Met |", "|---|---|---|"]
    lines += ["| %s | %s | %s |" % (t, v, "yes" if ok else "no") for t, v, ok in targets(f, builds)]
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--default", required=True)
    ap.add_argument("--lean")
    ap.add_argument("--image")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    builds = {n: os.path.abspath(exe) for n, exe in (("default", args.default),
                                                      ("lean", args.lean)) if exe}
    for exe in builds.values():
        if not os.access(exe, os.X_OK):
            perflib.fail("no binary at %s" % exe)
    oci = os.path.join(args.image or "", "oci")
    image_rows = (output(os.path.join(REPO, "packaging", "image", "layer_size.py"), oci)
                  .strip().splitlines() if args.image and os.path.isdir(oci) else [])
    with perflib.Scratch() as s:
        lines = page(measure(s, builds, args.quick), builds, image_rows, load)
    print("\n".join(lines))
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
