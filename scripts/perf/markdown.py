#!/usr/bin/python3
"""Turns the output of run-all.sh (read on standard input) into a dated
markdown page of its figures, written to the file named on the command line.

Every number on the page comes from a RESULT line of that output; nothing is
typed in by hand. The page says when and where it was measured, so that a
reader can tell how old it is.

Usage: markdown.py [--load LOADAVG] FILE [RUN-ALL-OPTIONS...] <OUTPUT
(run-all.sh --markdown FILE does this itself; LOADAVG is the load average
when the run began, and the options are only named on the page.)
"""

import argparse
import datetime
import os
import re
import subprocess
import sys

# What the programs run here print is read in the C locale's words and order.
os.environ["LC_ALL"] = "C"

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def fields(line):
    """A RESULT line's key=value pairs, and the verdict (PASS/MISS) if any."""
    words = line.split()[1:]
    values = dict(w.split("=", 1) for w in words if "=" in w and "<" not in w)
    verdict = words[-1] if words and words[-1] in ("PASS", "MISS") else ""
    return values, verdict


def commit():
    try:
        return subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %cs"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def software():
    """The system and the library versions the default build runs with."""
    name = "unknown system"
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    name = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    try:
        ssl = subprocess.run(["openssl", "version"], capture_output=True, text=True,
                             check=True).stdout.split()[1]
        curl = subprocess.run(["curl", "--version"], capture_output=True, text=True,
                              check=True).stdout.split()[1]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return name
    return "%s, OpenSSL %s, curl %s" % (name, ssl, curl)


def met(verdict):
    return {"PASS": "yes", "MISS": "no"}.get(verdict, "")


def rows(results):
    """One table row per measured figure, from the RESULT lines by their keys."""
    out = []
    for values, verdict in results:
        if "bundle_first_mint_ms" in values:
            out.append(("First HTTPS mint (median), %s certificates (the system's and the test"
                        " CA) as a bundle against the same as a hashed directory"
                        % values["store_certs"],
                        "bundle %s ms; hashed directory %s ms; the test CA alone %s ms"
                        % (values["bundle_first_mint_ms"], values["dir_first_mint_ms"],
                           values["ca_first_mint_ms"]),
                        "—", ""))
        elif "bundle_heap_kb" in values:
            out.append(("Memory while sleeping after an HTTPS mint (median), %s certificates"
                        " (the system's and the test CA) as a bundle against the same as a"
                        " hashed directory" % values["store_certs"],
                        "heap: bundle %s kB, hashed directory %s kB, the test CA alone %s kB;"
                        " private: bundle %s kB, hashed directory %s kB; RSS: bundle %s kB,"
                        " hashed directory %s kB"
                        % (values["bundle_heap_kb"], values["dir_heap_kb"], values["ca_heap_kb"],
                           values["bundle_private_kb"], values["dir_private_kb"],
                           values["bundle_rss_kb"], values["dir_rss_kb"]),
                        "—", ""))
        elif "startup_ms" in values:
            out.append(("Start to first token file, plain HTTP (median), against one `curl` POST",
                        "%s ms; `curl` %s ms; ratio %s"
                        % (values["startup_ms"], values["curl_ms"], values["ratio"]),
                        "ratio ≤ 1.0", met(verdict)))
        elif "cpu_per_cycle_us" in values:
            out.append(("CPU per mint cycle (mean of cycles 2–11), against one RSA-2048 signature",
                        "%s µs; signature %s µs; ratio %s"
                        % (values["cpu_per_cycle_us"], values["rsa2048_sign_us"],
                           values["ratio"]),
                        "ratio ≤ 3.0", met(verdict)))
        elif "rss_kb" in values:
            out.append(("Memory while sleeping after an HTTPS mint",
                        "RSS %s kB; private %s kB (%s MiB); anonymous %s kB"
                        % (values["rss_kb"], values["private_kb"], values["private_mib"],
                           values["anonymous_kb"]),
                        "private < 2 MiB", met(verdict)))
        elif "idle_ticks" in values:
            out.append(("CPU while sleeping, %s s" % values["seconds"],
                        "%s ticks, %s ns on a CPU" % (values["idle_ticks"],
                                                      values["idle_cpu_ns"]),
                        "0 ticks", met(verdict)))
        elif "stripped_bytes" in values:
            out.append(("Binary size",
                        "%s bytes as built, %s bytes stripped (text + data + bss %s)"
                        % (values["unstripped_bytes"], values["stripped_bytes"],
                           values["text_data_bss"]),
                        "—", ""))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--load", default="unknown")
    ap.add_argument("file")
    ap.add_argument("options", nargs="*")
    args = ap.parse_args()
    options = "".join(o + " " for o in args.options)
    text = sys.stdin.read()
    results = [fields(line) for line in text.splitlines() if line.startswith("RESULT ")]
    machine = re.search(r"^machine: (.*)$", text, re.M)
    binary = re.search(r"^binary: (.*)$", text, re.M)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [
        "# Figures of the default build",
        "",
        "Generated by `scripts/perf/run-all.sh %s--markdown %s` on %s, at commit %s; "
        "do not edit by hand, run the script again."
        % (options, os.path.relpath(args.file, ROOT), now, commit()),
        "",
        "- Machine: %s; %s." % (machine.group(1) if machine else "unknown", software()),
        "- Load average (1, 5, 15 minutes) when the run began: %s." % args.load,
        "- Binary: `%s`." % (os.path.relpath(binary.group(1), ROOT) if binary else "unknown"),
        "",
        "How each figure is taken: [performance.md](performance.md).",
        "",
        "| Figure | Measured | Target | Met |",
        "|---|---|---|---|",
    ]
    lines += ["| %s | %s | %s | %s |" % r for r in rows(results)]
    with open(args.file, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
