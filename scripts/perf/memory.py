#!/usr/bin/python3
"""Memory of the sleeping service after one HTTPS mint.

The stand-in answers over TLS with a certificate of the test CA, and the
service trusts that CA alone (SSL_CERT_FILE=ca.pem). Half a second after the
token file appears, /proc/PID/smaps_rollup gives RSS, the private part
(Private_Clean + Private_Dirty) and the anonymous part; /proc/PID/smaps,
grouped by mapped file, shows what each shared library costs.

Note on "private": a file-backed page counts as private when no other process
maps it at that moment, so measured alone the text of libcurl and of the
binary may count as Private_Clean or not, depending on what else runs. The
figure is therefore taken with a second sleeping instance beside it, which
shares those pages; the lone measurement is printed too. Anonymous and
Private_Dirty are the memory this process alone costs.

With --system-store it measures again with the system's CA certificates plus
the test CA, the same certificates given twice over: as one bundle
(SSL_CERT_FILE) and as a hashed directory (SSL_CERT_DIR), the median of
--rounds rounds each, the two alternating. The heap ([heap] in smaps, what
malloc keeps after the service's malloc_trim) and the anonymous memory show
what each store costs while the service sleeps.

Usage: memory.py [--system-store] [--rounds N] [--top N]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perflib  # noqa: E402

def needed(exe):
    """The binary's own DT_NEEDED libraries."""
    out = subprocess.run(["readelf", "-d", exe], capture_output=True, text=True).stdout
    return {line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line}

def start(exe, scratch, url, ca, name):
    out_dir = scratch.out_dir(name)
    env = scratch.service_env(url, os.path.join(out_dir, "token"), ca=ca)
    watch = perflib.DirWatch(out_dir, "token")
    p = subprocess.Popen([exe], env=env, stderr=subprocess.DEVNULL)
    ok = watch.wait(10) is not None
    watch.close()
    if not ok:
        perflib.stop(p)
        sys.exit("memory: no token file within 10 s")
    return p

def measure(exe, scratch, url, ca, name, companion=True):
    """Measures one sleeping service. With a companion (a second sleeping
    instance), file-backed pages are shared and count as such, whatever else
    runs on the machine; Private is then what the instance alone costs."""
    other = start(exe, scratch, url, ca, name + "-companion") if companion else None
    p = start(exe, scratch, url, ca, name)
    try:
        time.sleep(0.5)
        roll = perflib.smaps_rollup(p.pid)
        groups = perflib.smaps_by_mapping(p.pid)
        threads = perflib.status_field(p.pid, "Threads")
    finally:
        perflib.stop(p)
        if other:
            perflib.stop(other)
    return roll, groups, threads

def report(label, roll, groups, threads, top):
    private = roll["Private_Clean"] + roll["Private_Dirty"]
    print("memory[%s]: Rss %d kB, Private %d kB (Clean %d, Dirty %d), Anonymous %d kB,"
          " Shared %d kB, threads %s"
          % (label, roll["Rss"], private, roll["Private_Clean"], roll["Private_Dirty"],
             roll["Anonymous"], roll["Shared_Clean"] + roll["Shared_Dirty"], threads))
    libs = [k for k in groups if ".so" in os.path.basename(k)]
    lib = {f: sum(groups[k][f] for k in libs) for f in ("Rss", "Private_Clean",
                                                          "Private_Dirty", "Anonymous")}
    print("memory[%s]: %d shared libraries: Rss %d kB, Private_Clean %d kB,"
          " Private_Dirty %d kB" % (label, len(libs), lib["Rss"], lib["Private_Clean"],
                                    lib["Private_Dirty"]))
    direct = needed(perflib.binary()) | {"ld-linux-x86-64.so.2", "libssl.so.3"}
    only = [k for k in libs if os.path.basename(k).split(".so")[0] + ".so" not in
            {d.split(".so")[0] + ".so" for d in direct}]
    print("memory[%s]: the %d libraries loaded only for libcurl's optional features (not"
          " libssl): Rss %d kB, Private_Dirty %d kB"
          % (label, len(only), sum(groups[k]["Rss"] for k in only),
             sum(groups[k]["Private_Dirty"] for k in only)))
    print("memory[%s]:   %-44s %6s %8s %8s %6s" % (label, "mapping", "Rss", "PrivCln",
                                                   "PrivDty", "Anon"))
    rows = sorted(groups.items(), key=lambda kv: -(kv[1]["Private_Clean"]
                                                   + kv[1]["Private_Dirty"]))
    for k, g in rows[:top]:
        print("memory[%s]:   %-44s %6d %8d %8d %6d" % (label, os.path.basename(k) or k,
                                                     g["Rss"], g["Private_Clean"],
                                                     g["Private_Dirty"], g["Anonymous"]))
    return private

def heap_kb(groups):
    return groups.get("[heap]", {}).get("Rss", 0)

def compare_stores(exe, scratch, url, stores, rounds):
    """Each store in `stores` (label: path) measured `rounds` times, the order
    rotating from round to round: the median of each figure, and the last
    round's mappings. Returns the medians by label."""
    figures = {label: {"Rss": [], "Private": [], "Anonymous": [], "Heap": []}
               for label in stores}
    last = {}
    labels = list(stores)
    for r in range(rounds):
        for i, label in enumerate(labels[r % len(labels):] + labels[:r % len(labels)]):
            roll, groups, threads = measure(exe, scratch, url, stores[label],
                                            "store-%d-%d" % (r, i))
            f = figures[label]
            f["Rss"].append(roll["Rss"])
            f["Private"].append(roll["Private_Clean"] + roll["Private_Dirty"])
            f["Anonymous"].append(roll["Anonymous"])
            f["Heap"].append(heap_kb(groups))
            last[label] = (roll, groups, threads)
    for label in labels:
        roll, groups, threads = last[label]
        report(label + ", last round", roll, groups, threads, 4)
    med = {label: {k: perflib.median(v) for k, v in f.items()} for label, f in figures.items()}
    for label in labels:
        m = med[label]
        print("memory: %-44s median of %d: Rss %d kB, Private %d kB, Anonymous %d kB,"
              " heap %d kB" % (label, rounds, m["Rss"], m["Private"], m["Anonymous"], m["Heap"]))
    return med

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--system-store", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--top", type=int, default=12)
    args = ap.parse_args()
    exe = perflib.binary()
    with perflib.Scratch() as s:
        url = s.standin(expires_in=3600, tls=True)
        roll, groups, threads = measure(exe, s, url, s.ca, "test-ca")
        private = report("test CA", roll, groups, threads, args.top)
        mib = private / 1024
        alone, _, _ = measure(exe, s, url, s.ca, "alone", companion=False)
        print("memory: the same, alone (file pages nobody else maps count as private):"
              " Rss %d kB, Private %d kB (Clean %d, Dirty %d)"
              % (alone["Rss"], alone["Private_Clean"] + alone["Private_Dirty"],
                 alone["Private_Clean"], alone["Private_Dirty"]))
        print("RESULT rss_kb=%d private_kb=%d anonymous_kb=%d private_mib=%.2f target<2.0 %s"
              % (roll["Rss"], private, roll["Anonymous"], mib, "PASS" if mib < 2.0 else "MISS"))
        store = s.system_store() if args.system_store else None
        if store:
            # The same certificates both ways; the test CA alone as the floor.
            bundle, hashed, n = store
            ca, b, d = "test CA alone", "%d certs, SSL_CERT_FILE=bundle" % n, \
                "%d certs, SSL_CERT_DIR=hashed directory" % n
            med = compare_stores(exe, s, url, {ca: s.ca, b: bundle, d: hashed}, args.rounds)
            ca, b, d = med[ca], med[b], med[d]
            print("memory: the bundle keeps %d kB more heap, %d kB more anonymous and %d kB"
                  " more private than the hashed directory"
                  % (b["Heap"] - d["Heap"], b["Anonymous"] - d["Anonymous"],
                     b["Private"] - d["Private"]))
            print("RESULT store_certs=%d bundle_rss_kb=%d bundle_private_kb=%d"
                  " bundle_anonymous_kb=%d bundle_heap_kb=%d dir_rss_kb=%d dir_private_kb=%d"
                  " dir_anonymous_kb=%d dir_heap_kb=%d ca_heap_kb=%d ca_anonymous_kb=%d"
                  % (n, b["Rss"], b["Private"], b["Anonymous"], b["Heap"], d["Rss"],
                     d["Private"], d["Anonymous"], d["Heap"], ca["Heap"], ca["Anonymous"]))

if __name__ == "__main__":
    main()
