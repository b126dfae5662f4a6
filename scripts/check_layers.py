#!/usr/bin/env python3
"""Fails when a folder of src/ includes from a folder above it.

The layers, top to bottom: main; exchange, and sandbox beside it, which
main alone uses; assertion, token_file and http (side by side, none uses
another); common, below all. Tests beside the code may also use
tests/support ("support/...") and "e2e/..." headers. An include by a
relative path ("../main/settings.h") is a fault too: it would pass by the
folder's name. common includes no libcurl header: it links no libcurl.

usage: check_layers.py [ROOT]
"""
import os
import re
import sys

# What each folder may include from, itself included.
ALLOWED = {
    "common": {"common"},
    "assertion": {"assertion", "common"},
    "token_file": {"token_file", "common"},
    "http": {"http", "common"},
    "exchange": {"exchange", "assertion", "token_file", "http", "common"},
    # The confinement: system calls and common's errors, nothing of a mint.
    "sandbox": {"sandbox", "common"},
    "main": {"main", "sandbox", "exchange", "assertion", "token_file", "http", "common"},
}
TEST_ONLY = {"support", "e2e"}
PROJECT = set(ALLOWED) | TEST_ONLY
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# The libraries whose headers a folder may not include, by the headers' folder.
NOT_LINKED = {"common": {"curl"}}
LIBRARY_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>/]+)/[^>]+>', re.M)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    faults = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in ALLOWED:
            faults.append(f"src/{folder}/: a folder with no place among the layers")
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cc")):
                continue
            allowed = set(ALLOWED[folder])
            if name.endswith("_test.cc"):
                allowed |= TEST_ONLY
            with open(os.path.join(path, name), encoding="utf-8") as f:
                text = f.read()
                for library in LIBRARY_INCLUDE.findall(text):
                    if library in NOT_LINKED.get(folder, ()):
                        faults.append(f"src/{folder}/{name} includes from <{library}/>, "
                                      "which it does not link")
                for included in INCLUDE.findall(text):
                    parts = included.split("/")
                    if ".." in parts:
                        faults.append(f"src/{folder}/{name} includes {included} by a relative path")
                        continue
                    used = parts[0] if len(parts) > 1 else folder
                    # Only the project's own folders; "gtest/..." and the like are libraries.
                    if used in PROJECT and used not in allowed:
                        faults.append(f"src/{folder}/{name} includes from {used}/")
    for fault in faults:
        print("layers: " + fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
