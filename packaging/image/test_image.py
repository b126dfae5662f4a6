#!/usr/bin/python3
"""Runs each architecture's root file system of the container image against
the stand-in.

Unpacks OUT/tokenkeeper-VERSION.oci.tar, the OCI archive that `make image` writes, and
follows its image index to each platform's image (linux/amd64 and
linux/arm64 both required, arm64 with its variant v8). For each it checks
the configuration (user 65532:65532, the entrypoint, the platform, the OCI
labels version, revision, source (IMAGE_SOURCE or packaging/about's
homepage), licenses and created, the last from the commit's time),
that it holds no shell, that its trust store is exactly the Mozilla set of
the ca-certificates package it names, and its documents (build-info for its
architecture, the licences of what the binary links in), and unpacks its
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
after it. An image of another architecture than this machine's runs the
same way through qemu's user-mode emulator, copied into the scratch root
only (so the image's own loader and libc are the ones that run) and called
by name: nothing is registered with binfmt_misc.

Needs root (chroot). Every process started here is ended here, by its PID.

Usage: test_image.py OUT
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

# What the programs run here print is read in the C locale's words and order.
os.environ["LC_ALL"] = "C"

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "scripts", "perf"))
from perflib import stop  # noqa: E402  (ends a process by its PID)
UID = GID = 65532
VERSION = re.search(r"project\(tokenkeeper VERSION (\S+)",
                    open(os.path.join(REPO, "CMakeLists.txt")).read()).group(1)
IMAGE = "localhost/tokenkeeper:%s" % VERSION
# packaging/about's NAME="value" lines.
with open(os.path.join(REPO, "packaging", "about")) as f:
    ABOUT = dict(re.findall(r'^([A-Z]+)="(.*)"$', f.read(), re.M))


def fail(msg):
    sys.exit("image-test: " + msg)


INDEX_TYPES = ("application/vnd.oci.image.index.v1+json",
               "application/vnd.docker.distribution.manifest.list.v2+json")
# The emulator for each architecture that is not this machine's.
EMULATORS = {"arm64": "/usr/bin/qemu-aarch64-static", "amd64": "/usr/bin/qemu-x86_64-static"}
NEEDED_LICENCES = ("copyright.curl", "copyright.openssl", "copyright.nghttp2",
                   "copyright.zlib", "copyright.glibc", "copyright.gcc-12")


def blob(layout, digest):
    algo, hexdigest = digest.split(":", 1)
    return os.path.join(layout, "blobs", algo, hexdigest)


def load(layout, digest):
    with open(blob(layout, digest)) as f:
        return json.load(f)


VARIANTS = {"arm64": "v8"}


def platforms(archive, work):
    """{architecture: (config, manifest)} of every image in the archive,
    and the layout it was unpacked into."""
    layout = os.path.join(work, "oci")
    os.mkdir(layout)
    with tarfile.open(archive) as tar:
        tar.extractall(layout, numeric_owner=True)
    with open(os.path.join(layout, "index.json")) as f:
        index = json.load(f)
    if len(index["manifests"]) != 1:
        fail("index.json names %d entries, want the one image index" % len(index["manifests"]))
    top = index["manifests"][0]
    if top.get("mediaType") not in INDEX_TYPES:
        fail("index.json names a %s, want an image index" % top.get("mediaType"))
    found = {}
    for d in load(layout, top["digest"])["manifests"]:
        p = d.get("platform", {})
        if p.get("os") != "linux":
            fail("an image for %r" % p)
        manifest = load(layout, d["digest"])
        config = load(layout, manifest["config"]["digest"])
        if (config.get("os"), config.get("architecture")) != ("linux", p.get("architecture")):
            fail("the index says %s, its image's config %s/%s"
                 % (p, config.get("os"), config.get("architecture")))
        # arm64 is named with its variant, as registries and runtimes
        # match it (linux/arm64/v8); amd64 has none.
        want = VARIANTS.get(p.get("architecture"))
        if p.get("variant") != want or config.get("variant") != want:
            fail("the %s image's variant is %r in the index, %r in its config, want %r"
                 % (p.get("architecture"), p.get("variant"), config.get("variant"), want))
        found[p["architecture"]] = (config, manifest)
    return found, layout


def unpack(layout, manifest, rootfs):
    os.mkdir(rootfs)
    for layer in manifest["layers"]:
        with tarfile.open(blob(layout, layer["digest"])) as tar:
            tar.extractall(rootfs, numeric_owner=True)


def native_arch():
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()


def check_labels(config):
    labels = config.get("config", {}).get("Labels") or {}
    git = lambda *a: subprocess.run(["git", "-C", REPO, *a], check=True, capture_output=True,
                                    text=True).stdout.strip()
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH")
                or git("log", "-1", "--no-show-signature", "--format=%ct"))
    want = {
        "org.opencontainers.image.title": ABOUT["NAME"],
        "org.opencontainers.image.description": ABOUT["SUMMARY"],
        "org.opencontainers.image.url": ABOUT["HOMEPAGE"],
        "org.opencontainers.image.version": VERSION,
        "org.opencontainers.image.revision": git("rev-parse", "HEAD"),
        "org.opencontainers.image.licenses": ABOUT["LICENSE"],
        "org.opencontainers.image.created": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                          time.gmtime(epoch)),
    }
    for key, value in want.items():
        if labels.get(key) != value:
            fail("label %s is %r, want %r" % (key, labels.get(key), value))
    # The project's, never the builder's git remote.
    source = os.environ.get("IMAGE_SOURCE") or ABOUT["HOMEPAGE"]
    if labels.get("org.opencontainers.image.source") != source:
        fail("label org.opencontainers.image.source is %r, want %r"
             % (labels.get("org.opencontainers.image.source"), source))
    if not labels.get("tokenkeeper.ca-certificates"):
        fail("no label tokenkeeper.ca-certificates")


def check_trust_store(config, rootfs, work):
    """The image's trust store is exactly the Mozilla set of the
    ca-certificates package its label names: the bundle their
    concatenation in the C locale's order of their paths, and one
    hash-named entry for each, nothing else (no CA of the build machine's)."""
    version = config["config"]["Labels"]["tokenkeeper.ca-certificates"]
    cache = os.path.join(REPO, ".cache", "image")
    deb = os.path.join(cache, "ca-certificates_%s_all.deb" % version)
    if not os.path.isfile(deb):
        fail("no %s, which the image build fetches" % deb)
    unpacked = os.path.join(work, "ca-certificates-" + version)
    if not os.path.isdir(unpacked):
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    certs_dir = os.path.join(unpacked, "usr/share/ca-certificates")
    paths = sorted((os.path.join(d, n) for d, _, names in os.walk(certs_dir)
                    for n in names if n.endswith(".crt")), key=os.fsencode)
    certs = []
    for path in paths:
        with open(path, "rb") as f:
            pem = f.read()
        certs.append(pem if pem.endswith(b"\n") else pem + b"\n")
    if len(certs) < 100:
        fail("the package holds only %d certificates" % len(certs))
    store = os.path.join(rootfs, "etc/ssl/certs")
    with open(os.path.join(store, "ca-certificates.crt"), "rb") as f:
        if f.read() != b"".join(certs):
            fail("the image's bundle is not the package's %d certificates" % len(certs))
    hashed = {}
    for name in os.listdir(store):
        if re.fullmatch(r"[0-9a-f]{8}\.[0-9]+", name):
            with open(os.path.join(store, name), "rb") as f:
                hashed[name] = f.read()
    if sorted(v.rstrip(b"\n") for v in hashed.values()) != sorted(c.rstrip(b"\n") for c in certs):
        fail("the image's hashed entries (%d) are not the package's %d certificates"
             % (len(hashed), len(certs)))
    print("image-test: the trust store is ca-certificates %s's %d certificates, "
          "as a bundle and hashed" % (version, len(certs)))


def check_docs(rootfs, arch):
    doc = os.path.join(rootfs, "usr/share/doc/tokenkeeper")
    with open(os.path.join(doc, "build-info")) as f:
        info = f.read().splitlines()
    if not info or not re.fullmatch(r"tokenkeeper \S+ lean %s" % arch, info[0]):
        fail("%s: build-info begins %r" % (arch, info[:1]))
    components = {line.split()[1] for line in info[1:]}
    for c in ("libcurl", "openssl", "nghttp2", "zlib", "libstdc++", "glibc"):
        if c not in components:
            fail("%s: build-info names no %s" % (arch, c))
    for name in NEEDED_LICENCES:
        if not os.path.isfile(os.path.join(doc, name)):
            fail("%s: no /usr/share/doc/tokenkeeper/%s" % (arch, name))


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
         "--request-log", log, "--max-seconds", "180"], stdout=subprocess.DEVNULL)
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


def run_platform(arch, rootfs, ca_dir, key, port, log, procs):
    """Mints against the stand-in from the root file system, twice, with the
    startup probe before and after; arch names the image's architecture."""
    emulator = []
    if arch != native_arch():
        # The emulator goes into the scratch root only, beside the image's
        # own loader and libc, which it then runs.
        qemu = EMULATORS.get(arch)
        if not qemu or not os.path.exists(qemu):
            fail("%s: no emulator %s (./scripts/install-deps.sh cross)" % (arch, qemu))
        os.makedirs(os.path.join(rootfs, "run/emulator"))
        shutil.copy(qemu, os.path.join(rootfs, "run/emulator/qemu"))
        emulator = ["/run/emulator/qemu"]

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
            ["/usr/sbin/chroot", "--userspec=%d:%d" % (UID, GID), rootfs, *emulator,
             "/usr/bin/token-ready", "/run/tokenkeeper/out/token"],
            stdin=subprocess.DEVNULL).returncode

    if probe() != 1:
        fail("%s: token-ready reports a token before the first mint" % arch)
    token_path = os.path.join(mounts, "out/token")

    def mint(env, trust):
        trust = "%s, %s" % (arch, trust)
        err_path = os.path.join(rootfs, "..", "stderr-" + arch)
        with open(err_path, "wb") as err:
            service = subprocess.Popen(
                ["/usr/sbin/chroot", "--userspec=%d:%d" % (UID, GID), "--groups=%d" % GID,
                 rootfs, *emulator, "/usr/bin/tokenkeeper",
                 "-token-url", "https://idp.test:%d/oauth/v2/token" % port,
                 "-issuer", "https://idp.test", "-user-id", "image-test-user",
                 "-key-file", "/run/tokenkeeper/key.pem",
                 "-out", "/run/tokenkeeper/out/token"],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        procs.append(service)
        deadline = time.monotonic() + 30
        while not os.path.exists(token_path):
            if service.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        stop(service)
        with open(err_path, "rb") as f:
            stderr = f.read().decode("utf-8", "replace")
        if not os.path.exists(token_path):
            fail("%s: no token file within 30 s; the service wrote:\n%s" % (trust, stderr))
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
    print("image-test: linux/%s minted a token over HTTPS as %d:%d in a chroot of its root "
          "file system%s, with SSL_CERT_FILE and with its own hashed directory; token-ready "
          "saw it" % (arch, UID, GID, " (under qemu)" if emulator else ""))


def check_buildah_run(out, arch):
    """`buildah run` of the image, with buildah's directory given relative
    to the working directory, as CI and doc/packaging.md give it."""
    rel = os.path.relpath(out)
    helper = os.path.join(HERE, "buildah.sh")
    name = "tokenkeeper-image-test-%d" % os.getpid()
    ctr = subprocess.run([helper, rel, "from", "--name", name, "--pull=never",
                          "%s-%s" % (IMAGE, arch)], check=True, capture_output=True,
                         text=True).stdout.strip()
    try:
        r = subprocess.run([helper, rel, "run", "--isolation", "chroot", ctr,
                            "/usr/bin/tokenkeeper", "-h"], capture_output=True, text=True)
        if r.returncode != 0 or "Usage of /usr/bin/tokenkeeper:" not in r.stderr:
            fail("buildah run in %s: status %d:\n%s" % (rel, r.returncode, r.stderr))
    finally:
        subprocess.run([helper, rel, "rm", ctr], stdout=subprocess.DEVNULL)
    print("image-test: buildah run in %s/ (a relative directory) ran the %s image's -h"
          % (rel, arch))


def main():
    if len(sys.argv) != 2:
        fail("usage: test_image.py OUT")
    out = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("image-test: skipped: needs root for chroot")
        return
    archive = os.path.join(out, "tokenkeeper-%s.oci.tar" % VERSION)
    if not os.path.isfile(archive):
        fail("no %s: run make image" % archive)
    work = tempfile.mkdtemp(prefix="tk-image-test-")
    procs = []
    try:
        images, layout = platforms(archive, work)
        if sorted(images) != ["amd64", "arm64"]:
            fail("the index holds %s, want amd64 and arm64" % sorted(images))

        ca_dir = os.path.join(work, "ca")
        subprocess.run(["sh", os.path.join(REPO, "tools", "make_test_ca.sh"), ca_dir], check=True)
        key = os.path.join(work, "key.pem")
        pub = os.path.join(work, "pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", key], check=True,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True)
        standin, port, log = start_standin(work, ca_dir, pub)
        procs.append(standin)

        for arch in sorted(images):
            config, manifest = images[arch]
            rootfs = os.path.join(work, "rootfs-" + arch)
            unpack(layout, manifest, rootfs)
            check_config(config, rootfs)
            check_labels(config)
            check_trust_store(config, rootfs, work)
            check_docs(rootfs, arch)
            run_platform(arch, rootfs, ca_dir, key, port, log, procs)
        check_buildah_run(out, native_arch())
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
