#!/usr/bin/env python3
"""Prints the size of each layer of the image in an OCI layout directory:
as stored (its media type tells the compression) and as a tar, uncompressed
and gzip-compressed. Usage: layer_size.py OCI_DIR"""
import gzip
import json
import os
import sys


def blob(root, digest):
    algo, hexdigest = digest.split(":", 1)
    return os.path.join(root, "blobs", algo, hexdigest)


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "index.json"), encoding="utf-8") as f:
        index = json.load(f)
    with open(blob(root, index["manifests"][0]["digest"]), encoding="utf-8") as f:
        manifest = json.load(f)
    for layer in manifest["layers"]:
        with open(blob(root, layer["digest"]), "rb") as f:
            stored = f.read()
        tar = gzip.decompress(stored) if layer["mediaType"].endswith("gzip") else stored
        gz = len(gzip.compress(tar, compresslevel=6, mtime=0))
        print(f"image: layer {layer['mediaType']}: {len(stored)} bytes stored, "
              f"{len(tar)} bytes as a tar, {gz} bytes as a gzip layer")


if __name__ == "__main__":
    main()
