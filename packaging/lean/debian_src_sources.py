#!/usr/bin/env python3
"""Prints a one-line-style sources list of deb-src entries for the Debian
suites this machine is configured to install from.

Reads /etc/apt/sources.list, /etc/apt/sources.list.d/*.list and
/etc/apt/sources.list.d/*.sources (deb822); keeps the enabled "deb" entries
whose suite belongs to this system's release (bookworm, bookworm-updates,
bookworm-security for Debian 12) and prints each as "deb-src", keeping its
Signed-By key and its Check-Valid-Until (a snapshot archive's Release files
are past their Valid-Until, and its entries say check-valid-until=no).
Writes nothing; the caller puts the output in a private apt configuration,
so the machine's own stays as it is.

Ours, not apt's: apt-get source reads deb-src entries only, and the one
apt command that lists the configured entries, apt-get indextargets,
gives each one's URI, suite and component but neither its Signed-By nor
its Check-Valid-Until (apt holds them on the release, not on its index
targets), so the entries are read here from the files apt reads.

Usage: debian_src_sources.py [ETC_APT_DIR]
"""
import glob
import os
import sys

# The options each entry keeps, as one-line options and lower-cased deb822
# fields name them.
KEPT = ("signed-by", "check-valid-until")


def codename():
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "VERSION_CODENAME":
                return value.strip('"')
    raise SystemExit("debian_src_sources: no VERSION_CODENAME in /etc/os-release")


def one_line_entries(path):
    """Yields (options, uri, suite, components) of each "deb" line."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words or words[0] != "deb":
                continue
            words = words[1:]
            options = {}
            if words and words[0].startswith("["):
                text = []
                while words:
                    w = words.pop(0)
                    text.append(w)
                    if w.endswith("]"):
                        break
                for opt in " ".join(text).strip("[]").split():
                    k, _, v = opt.partition("=")
                    options[k] = v
            if len(words) >= 2:
                yield options, words[0], words[1], words[2:]


def deb822_entries(path):
    """Yields (options, uri, suite, components) of each enabled deb stanza."""
    with open(path, encoding="utf-8") as f:
        stanzas = f.read().split("\n\n")
    for stanza in stanzas:
        fields = {}
        last = None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and last is not None:
                fields[last] = f"{fields[last]} {line.strip()}".strip()
                continue
            key, _, value = line.partition(":")
            last = key.strip().lower()
            fields[last] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        options = {k: fields[k] for k in KEPT if k in fields}
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                yield options, uri, suite, fields.get("components", "").split()


def main():
    etc = sys.argv[1] if len(sys.argv) > 1 else "/etc/apt"
    release = codename()
    files = [os.path.join(etc, "sources.list")]
    files += sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.list")))
    deb822 = sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.sources")))
    seen = set()
    out = []
    for path, reader in [(p, one_line_entries) for p in files] + [(p, deb822_entries) for p in deb822]:
        if not os.path.exists(path):
            continue
        for options, uri, suite, components in reader(path):
            if suite != release and not suite.startswith(release + "-"):
                continue
            key = (uri, suite, tuple(components))
            if key in seen:
                continue
            seen.add(key)
            # A key given inline (deb822's armoured block) has no one-line form.
            kept = [f"{k}={options[k]}" for k in KEPT
                    if options.get(k) and not options[k].startswith("-")]
            opt = f"[{' '.join(kept)}] " if kept else ""
            out.append(f"deb-src {opt}{uri} {suite} {' '.join(components)}")
    if not out:
        raise SystemExit(f"debian_src_sources: no {release} sources configured in {etc}")
    print("\n".join(out))


if __name__ == "__main__":
    main()
