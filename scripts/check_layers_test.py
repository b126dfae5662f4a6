#!/usr/bin/env python3
"""The layering check (check_layers.py) against scratch trees: one include
that climbs or crosses a layer for each folder's rule, which it must name
(and a libcurl header in common), and includes it must leave alone. Each
row is a tree of one file.

usage: check_layers_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

FAULT = "layers: src/{0} includes from {1}/"
# (file under src/, the include's path, the fault's line or None when allowed)
ROWS = [
    ("common/a.cc", "http/http_client.h", FAULT.format("common/a.cc", "http")),
    ("assertion/a.cc", "token_file/token_file.h", FAULT.format("assertion/a.cc", "token_file")),
    ("token_file/a.h", "http/proxy.h", FAULT.format("token_file/a.h", "http")),
    ("http/a.cc", "assertion/signer.h", FAULT.format("http/a.cc", "assertion")),
    ("exchange/a.cc", "main/settings.h", FAULT.format("exchange/a.cc", "main")),
    ("exchange/a.cc", "sandbox/confinement.h", FAULT.format("exchange/a.cc", "sandbox")),
    ("sandbox/a.cc", "token_file/token_file.h", FAULT.format("sandbox/a.cc", "token_file")),
    ("sandbox/a.h", "main/main.h", FAULT.format("sandbox/a.h", "main")),
    ("main/a.cc", "support/process.h", FAULT.format("main/a.cc", "support")),
    ("http/a.cc", "../main/settings.h",
     "layers: src/http/a.cc includes ../main/settings.h by a relative path"),
    ("common/a.h", "<curl/curl.h>",
     "layers: src/common/a.h includes from <curl/>, which it does not link"),
    ("room/a.cc", "common/error.h", "layers: src/room/: a folder with no place among the layers"),
    ("main/a.cc", "sandbox/confinement.h", None),
    ("sandbox/a.cc", "common/error.h", None),
    ("exchange/a.cc", "http/http_client.h", None),
    ("sandbox/a_test.cc", "support/process.h", None),
    ("common/a.cc", "gtest/gtest.h", None),
    ("http/a.cc", "<curl/curl.h>", None),
]


def main():
    check = os.path.join(sys.argv[1], "scripts", "check_layers.py")
    failures = []
    for path, included, want in ROWS:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src", os.path.dirname(path)))
            with open(os.path.join(root, "src", path), "w", encoding="utf-8") as f:
                # A library's header as <...>, the project's as "...".
                f.write(f"#include {included}\n" if included[0] == "<" else
                        f'#include "{included}"\n')
            r = subprocess.run([sys.executable, check, root], capture_output=True, text=True,
                               check=False)
        got = r.stderr.strip() or None
        if (r.returncode != 0) != (want is not None) or got != want:
            failures.append(f"{path} including {included}: status {r.returncode}, {got!r}, "
                            f"want {want!r}")
    for failure in failures:
        print("check_layers_test: " + failure, file=sys.stderr)
    if not failures:
        print("check_layers: names each climbing include, leaves the allowed ones")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
