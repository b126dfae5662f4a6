#!/usr/bin/env python3
"""Prints the size of each layer of the images in an OCI layout directory,
following an image index to each platform's manifest: as stored (its media
type tells the compression) and as a tar, uncompressed and
gzip-compressed. Usage: layer_size.py OCI_DIR

Ours rather than jq and gzip: the gzip figure is zlib's at level 6, and
GNU gzip -6 is another deflate (on the image's layers some 2 KB larger,
3600997 bytes against 3599543 for amd64), so the figures would move."""
import gzip
import json
import os
import sys

INDEX_TYPES = ("application/vnd.oci.image.index.v1+json",
               "application/vnd.docker.distribution.manifest.list.v2+json")


def blob(root, digest):
    algo, hexdigest = digest.split(":", 1)
    return os.path.join(root, "blobs", algo, hexdigest)


def load(root, digest):
    with open(blob(root, digest), encoding="utf-8") as f:
        return json.load(f)


def manifests(root, descriptors, platform=""):
    """Yields (platform, manifest) for every image below the descriptors."""
    for d in descriptors:
        p = d.get("platform")
        name = "%s/%s" % (p["os"], p["architecture"]) if p else platform
        doc = load(root, d["digest"])
        if d.get("mediaType") in INDEX_TYPES or "manifests" in doc:
            yield from manifests(root, doc["manifests"], name)
        else:
            yield name, doc


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "index.json"), encoding="utf-8") as f:
        index = json.load(f)
    for platform, manifest in manifests(root, index["manifests"]):
        for layer in manifest["layers"]:
            with open(blob(root, layer["digest"]), "rb") as f:
                stored = f.read()
            tar = gzip.decompress(stored) if layer["mediaType"].endswith("gzip") else stored
            gz = len(gzip.compress(tar, compresslevel=6, mtime=0))
            print(f"image: {platform or 'image'} layer {layer['mediaType']}: {len(stored)} bytes "
                  f"stored, {len(tar)} bytes as a tar, {gz} bytes as a gzip layer")


if __name__ == "__main__":
    main()
