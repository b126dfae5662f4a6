#!/usr/bin/env python3
"""Packs an OCI layout directory into an OCI archive (a tar of the layout,
as buildah's and podman's oci-archive transport reads it), the same bytes
for the same layout: members sorted by name, owned by 0:0 with no user or
group names, modes 0755 for directories and 0644 for files, every time
EPOCH. Usage: oci_archive.py OCI_DIR ARCHIVE EPOCH"""
import os
import sys
import tarfile


def main():
    layout, archive, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    names = []
    for top, dirs, files in os.walk(layout):
        for name in dirs + files:
            names.append(os.path.relpath(os.path.join(top, name), layout))
    tmp = archive + ".tmp"
    with tarfile.open(tmp, "w", format=tarfile.PAX_FORMAT) as tar:
        for name in sorted(names):
            path = os.path.join(layout, name)
            info = tar.gettarinfo(path, arcname=name)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mtime = epoch
            info.mode = 0o755 if info.isdir() else 0o644
            info.pax_headers = {}
            if info.isfile():
                with open(path, "rb") as f:
                    tar.addfile(info, f)
            else:
                tar.addfile(info)
    os.replace(tmp, archive)


if __name__ == "__main__":
    main()
