#!/usr/bin/python3
"""Runs the container image's root file system against the stand-in.

Exports IMAGE from buildah's storage under OUT as an OCI layout, checks its
configuration (user 65532:65532, the entrypoint, no shell) and unpacks its
layers into a scratch root. Into that root it puts only what a pod would
mount: a writable token directory, the key file and, as SSL_CERT_FILE, the
image's own CA bundle followed by the test CA, and a host alias for the
stand-in in /etc/hosts, as a pod's hostAliases would add. Then it runs the
image's /usr/bin/tokenkeeper under chroot as uid and gid 65532 against the
stand-in over HTTPS at https://idp.test (so glibc in the image resolves the
name through the image's nsswitch.conf and /etc/hosts), waits for the token
file, checks that it holds the token the stand-in issued, and ends the
service with SIGTERM. It does so twice: once with SSL_CERT_FILE, once with
no trust setting at all, the test CA added to the image's hashed directory
under its hash name, as an operator would add a private CA. The startup
probe's /usr/bin/token-ready must fail before the first mint and succeed
after it.

Needs root (chroot). Every process started here is ended here, by its PID.

Usage: test_image.py OUT [IMAGE]
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "scripts", "perf"))
from perflib import stop  # noqa: E402  (ends a process by its PID)
UID = GID = 65532


def fail(msg):
    sys.exit("image-test: " + msg)


def buildah(out, *args):
    subprocess.run([os.path.join(HERE, "buildah.sh"), out, *args], check=True,
                   stdout=subprocess.DEVNULL)


def blob(layout, digest):
    algo, hexdigest = digest.split(":", 1)
    return os.path.join(layout, "blobs", algo, hexdigest)


def export(out, image, work):
    """The image's config and its root file system unpacked under work."""
    layout = os.path.join(work, "oci")
    buildah(out, "push", "--quiet", image, "oci:%s:%s" % (layout, image))
    with open(os.path.join(layout, "index.json")) as f:
        index = json.load(f)
    with open(blob(layout, index["manifests"][0]["digest"])) as f:
        manifest = json.load(f)
    with open(blob(layout, manifest["config"]["digest"])) as f:
        config = json.load(f)
    rootfs = os.path.join(work, "rootfs")
    os.mkdir(rootfs)
    for layer in manifest["layers"]:
        with tarfile.open(blob(layout, layer["digest"])) as tar:
            tar.extractall(rootfs, numeric_owner=True)
    return config, rootfs


def check_config(config, rootfs):
    c = config.get("config", {})
    if c.get("User") != "%d:%d" % (UID, GID):
        fail("user is %r, want %d:%d" % (c.get("User"), UID, GID))
    if c.get("Entrypoint") != ["/usr/bin/tokenkeeper"]:
        fail("entrypoint is %r" % c.get("Entrypoint"))
    for path in ("bin/sh", "usr/bin/sh"):
        if os.path.lexists(os.path.join(rootfs, path)):
            fail("the image holds a shell at /" + path)
    with open(os.path.join(rootfs, "etc/passwd")) as f:
        if "tokenkeeper:x:%d:%d:" % (UID, GID) not in f.read():
            fail("/etc/passwd has no tokenkeeper user %d" % UID)
    certs = os.listdir(os.path.join(rootfs, "etc/ssl/certs"))
    hashed = [n for n in certs if re.fullmatch(r"[0-9a-f]{8}\.[0-9]+", n)]
    if "ca-certificates.crt" not in certs or not hashed or len(hashed) + 1 != len(certs):
        fail("/etc/ssl/certs holds %s, want the bundle and hash-named certificates"
             % sorted(certs))


def start_standin(work, ca_dir, pub):
    port_file = os.path.join(work, "port")
    log = os.path.join(work, "requests.jsonl")
    p = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(REPO, "tools", "standin_idp.py"),
         "--bind", "127.0.0.1", "--port", "0", "--port-file", port_file,
         "--tls-cert", os.path.join(ca_dir, "server.pem"),
         "--tls-key", os.path.join(ca_dir, "server.key"),
         "--public-key", pub, "--issuer", "https://idp.test", "--user-id", "image-test-user",
         "--request-log", log, "--max-seconds", "60"], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(port_file):
        if p.poll() is not None or time.monotonic() > deadline:
            stop(p)
            fail("the stand-in did not start")
        time.sleep(0.05)
    with open(port_file) as f:
        return p, int(f.read()), log


def issued_tokens(log):
    with open(log) as f:
        return [e["token"] for e in map(json.loads, f) if e.get("token")]


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: test_image.py OUT [IMAGE]")
    out = os.path.abspath(sys.argv[1])
    image = sys.argv[2] if len(sys.argv) == 3 else "localhost/tokenkeeper:1.0.0"
    if os.geteuid() != 0:
        print("image-test: skipped: needs root for chroot")
        return
    work = tempfile.mkdtemp(prefix="tk-image-test-")
    procs = []
    try:
        config, rootfs = export(out, image, work)
        check_config(config, rootfs)

        ca_dir = os.path.join(work, "ca")
        subprocess.run(["sh", os.path.join(REPO, "tools", "make_test_ca.sh"), ca_dir], check=True)
        key = os.path.join(work, "key.pem")
        pub = os.path.join(work, "pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", key], check=True,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True)

        # What a pod would mount: the key, a writable directory for the
        # token, and a trust bundle of the image's own plus the test CA.
        mounts = os.path.join(rootfs, "run/tokenkeeper")
        os.makedirs(os.path.join(mounts, "out"))
        shutil.copy(key, os.path.join(mounts, "key.pem"))
        with open(os.path.join(mounts, "ca.pem"), "wb") as dst:
            for src in (os.path.join(rootfs, "etc/ssl/certs/ca-certificates.crt"),
                        os.path.join(ca_dir, "ca.pem")):
                with open(src, "rb") as f:
                    dst.write(f.read())
        with open(os.path.join(rootfs, "etc/hosts"), "a") as f:
            f.write("127.0.0.1 idp.test\n")
        for path in (mounts, os.path.join(mounts, "out"), os.path.join(mounts, "key.pem")):
            os.chown(path, UID, GID)
        os.chmod(os.path.join(mounts, "key.pem"), 0o400)

        def probe():
            # What the pod's startup probe runs, as the image's user.
            return subprocess.run(
                ["/usr/sbin/chroot", "--userspec=%d:%d" % (UID, GID), rootfs,
                 "/usr/bin/token-ready", "/run/tokenkeeper/out/token"],
                stdin=subprocess.DEVNULL).returncode

        if probe() != 1:
            fail("token-ready reports a token before the first mint")
        standin, port, log = start_standin(work, ca_dir, pub)
        procs.append(standin)
        token_path = os.path.join(mounts, "out/token")

        def mint(env, trust):
            err_path = os.path.join(work, "stderr")
            with open(err_path, "wb") as err:
                service = subprocess.Popen(
                    ["/usr/sbin/chroot", "--userspec=%d:%d" % (UID, GID), "--groups=%d" % GID,
                     rootfs, "/usr/bin/tokenkeeper",
                     "-token-url", "https://idp.test:%d/oauth/v2/token" % port,
                     "-issuer", "https://idp.test", "-user-id", "image-test-user",
                     "-key-file", "/run/tokenkeeper/key.pem",
                     "-out", "/run/tokenkeeper/out/token"],
                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            procs.append(service)
            deadline = time.monotonic() + 20
            while not os.path.exists(token_path):
                if service.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            stop(service)
            with open(err_path, "rb") as f:
                stderr = f.read().decode("utf-8", "replace")
            if not os.path.exists(token_path):
                fail("%s: no token file within 20 s; the service wrote:\n%s" % (trust, stderr))
            with open(token_path) as f:
                token = f.read()
            if token not in issued_tokens(log):
                fail("%s: the token file holds %r, which the stand-in did not issue"
                     % (trust, token[:12]))
            st = os.stat(token_path)
            if (st.st_uid, st.st_gid) != (UID, GID):
                fail("%s: the token file belongs to %d:%d" % (trust, st.st_uid, st.st_gid))
            if "token written to /run/tokenkeeper/out/token" not in stderr:
                fail("%s: no log line for the token; the service wrote:\n%s" % (trust, stderr))
            if probe() != 0:
                fail("%s: token-ready does not see the token" % trust)
            os.unlink(token_path)

        # The image's bundle plus the test CA, named by SSL_CERT_FILE.
        mint({"SSL_CERT_FILE": "/run/tokenkeeper/ca.pem"}, "SSL_CERT_FILE")
        # No setting: the image's own hashed directory, with the test CA
        # added under its hash name, as an operator would add a private CA.
        ca_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in",
                                  os.path.join(ca_dir, "ca.pem")], check=True,
                                 capture_output=True, text=True).stdout.strip()
        n = 0
        while os.path.lexists(os.path.join(rootfs, "etc/ssl/certs", "%s.%d" % (ca_hash, n))):
            n += 1
        shutil.copy(os.path.join(ca_dir, "ca.pem"),
                    os.path.join(rootfs, "etc/ssl/certs", "%s.%d" % (ca_hash, n)))
        mint({}, "the image's hashed directory")
        print("image-test: %s minted a token over HTTPS as %d:%d in a chroot of its root "
              "file system, with SSL_CERT_FILE and with its own hashed directory"
              % (image, UID, GID))
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
