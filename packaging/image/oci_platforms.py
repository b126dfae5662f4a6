#!/usr/bin/env python3
"""Prints the platforms (os/architecture, one a line, sorted) of the images
in an OCI archive: those an image index names, or the one a lone image's
config gives.

Usage: oci_platforms.py ARCHIVE
"""
import json
import sys
import tarfile

INDEX = "application/vnd.oci.image.index.v1+json"


def blob(archive, digest):
    algorithm, _, hexdigest = digest.partition(":")
    return json.load(archive.extractfile(f"blobs/{algorithm}/{hexdigest}"))


def platforms(archive, descriptors):
    for d in descriptors:
        if d.get("mediaType") == INDEX:
            yield from platforms(archive, blob(archive, d["digest"])["manifests"])
        elif "platform" in d:
            yield f"{d['platform']['os']}/{d['platform']['architecture']}"
        else:
            config = blob(archive, blob(archive, d["digest"])["config"]["digest"])
            yield f"{config['os']}/{config['architecture']}"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: oci_platforms.py ARCHIVE")
    with tarfile.open(sys.argv[1]) as archive:
        index = json.load(archive.extractfile("index.json"))
        for p in sorted(set(platforms(archive, index["manifests"]))):
            print(p)


if __name__ == "__main__":
    main()
