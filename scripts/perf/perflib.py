"""Shared pieces of the performance scripts: a scratch directory with a key
and a test CA, the stand-in endpoint, an inotify watcher for the token file,
and readers of /proc.

Every process started here is ended here, by its PID. Everything binds to
127.0.0.1.
"""

import ctypes
import ctypes.util
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

# What the programs run here print is read in the C locale's words and order.
os.environ["LC_ALL"] = "C"

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
ISSUER = "https://idp.test"
USER_ID = "259242039378444290"
TOKEN_PATH = "/oauth/v2/token"
GRANT_TYPE = "urn:ietf:params:oauth:grant-type:jwt-bearer"
# Where the service finds the system's hashed CA directory on Debian.
SYSTEM_CERT_DIR = "/etc/ssl/certs"


def binary():
    """The tokenkeeper binary: $TOKENKEEPER, or the one in build-perf."""
    path = os.environ.get("TOKENKEEPER") or os.path.join(
        REPO, "build-perf", "src", "main", "tokenkeeper")
    if not os.access(path, os.X_OK):
        sys.exit("perf: no binary at %s (run scripts/perf/run-all.sh, or set TOKENKEEPER)" % path)
    return path


def median(xs):
    s = sorted(xs)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def quantile(xs, q):
    s = sorted(xs)
    return s[min(len(s) - 1, int(q * len(s)))]


# ------------------------------------------------------------------ scratch


class Scratch:
    """A temporary directory with an RSA-2048 key, its public half and a test
    CA with a server certificate for 127.0.0.1. Removed on exit."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tk-perf-")
        self.key = os.path.join(self.dir, "key.pem")
        self.pub = os.path.join(self.dir, "pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", self.key],
                       check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-out", self.pub],
                       check=True)
        self.ca_dir = os.path.join(self.dir, "ca")
        subprocess.run(["sh", os.path.join(REPO, "tools", "make_test_ca.sh"), self.ca_dir],
                       check=True)
        self.ca = os.path.join(self.ca_dir, "ca.pem")
        self.procs = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def out_dir(self, name):
        d = self.path(name)
        os.makedirs(d, exist_ok=True)
        return d

    def standin(self, expires_in, tls=False, name="standin"):
        """Starts the stand-in endpoint; returns its token URL."""
        port_file = self.path(name + ".port")
        args = [PYTHON, os.path.join(REPO, "tools", "standin_idp.py"),
                "--bind", "127.0.0.1", "--port", "0", "--port-file", port_file,
                "--public-key", self.pub, "--issuer", ISSUER, "--user-id", USER_ID,
                "--expires-in", str(expires_in), "--max-seconds", "3600"]
        if tls:
            args += ["--tls-cert", os.path.join(self.ca_dir, "server.pem"),
                     "--tls-key", os.path.join(self.ca_dir, "server.key")]
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL)
        self.procs.append(p)
        for _ in range(200):
            if os.path.exists(port_file):
                break
            if p.poll() is not None:
                sys.exit("perf: the stand-in ended with status %d" % p.returncode)
            time.sleep(0.025)
        else:
            sys.exit("perf: the stand-in did not start")
        with open(port_file) as f:
            port = int(f.read())
        return "%s://127.0.0.1:%d%s" % ("https" if tls else "http", port, TOKEN_PATH)

    def service_env(self, token_url, out, ca=None):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env.update(TOKEN_URL=token_url, ISSUER=ISSUER, USER_ID=USER_ID,
                   KEY_FILE=self.key, OUT=out)
        for k in ("SSL_CERT_FILE", "SSL_CERT_DIR", "KEY_ID", "SCOPE"):
            env.pop(k, None)
        if ca:
            env["SSL_CERT_DIR" if os.path.isdir(ca) else "SSL_CERT_FILE"] = ca
        return env

    def system_store(self):
        """The system's CA certificates (every hash link in SYSTEM_CERT_DIR)
        plus the test CA, laid out twice in the scratch directory: as one PEM
        bundle and as a hashed directory of copies, the same certificates in
        both. Returns (bundle, hashed directory, number of certificates), or
        None where the system has no hashed directory."""
        if not os.path.isdir(SYSTEM_CERT_DIR):
            return None
        pems, seen = [], set()
        for name in sorted(os.listdir(SYSTEM_CERT_DIR)):
            if re.fullmatch(r"[0-9a-f]{8}\.\d+", name):
                with open(os.path.join(SYSTEM_CERT_DIR, name)) as f:
                    pem = f.read()
                if pem not in seen:
                    seen.add(pem)
                    pems.append((name, pem))
        with open(self.ca) as f:
            pems.append((None, f.read()))
        bundle = self.path("store-bundle.pem")
        hashed = self.path("store-hashed")
        os.makedirs(hashed, exist_ok=True)
        with open(bundle, "w") as b:
            for name, pem in pems:
                b.write(pem if pem.endswith("\n") else pem + "\n")
                if name is None:  # the test CA: the first free HASH.N
                    h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", self.ca],
                                       capture_output=True, text=True, check=True).stdout.strip()
                    k = 0  # OpenSSL probes HASH.0, HASH.1, ... and stops at a gap
                    while os.path.lexists(os.path.join(hashed, "%s.%d" % (h, k))):
                        k += 1
                    name = "%s.%d" % (h, k)
                with open(os.path.join(hashed, name), "w") as f:
                    f.write(pem)
        return bundle, hashed, len(pems)

    def sign_form(self):
        """A form body with a freshly signed assertion (valid five minutes)."""
        assertion = subprocess.run(
            [PYTHON, os.path.join(REPO, "tools", "sign_assertion.py"), "--key", self.key,
             "--issuer", ISSUER, "--user-id", USER_ID],
            check=True, capture_output=True, text=True).stdout.strip()
        return "grant_type=%s&assertion=%s&scope=openid" % (
            GRANT_TYPE.replace(":", "%3A"), assertion)

    def close(self):
        for p in self.procs:
            stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def stop(p):
    """Ends a process this script started, by its PID."""
    if p.poll() is None:
        os.kill(p.pid, signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait()


# ------------------------------------------------------------------ inotify

IN_MOVED_TO = 0x00000080
IN_CLOEXEC = 0o2000000
_EVENT = struct.Struct("iIII")

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


class DirWatch:
    """Reports each rename of a file called `name` into `directory`, as the
    CLOCK_MONOTONIC time (ns) at which the event was read."""

    def __init__(self, directory, name):
        self.name = name.encode()
        self.fd = _libc.inotify_init1(IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, directory.encode(), IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + directory)
        self.pending = []

    def wait(self, timeout):
        """Blocks until the next matching event; its time in ns, or None."""
        deadline = time.monotonic() + timeout
        while not self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.fd], [], [], left)
            if not r:
                return None
            now = time.monotonic_ns()
            buf = os.read(self.fd, 4096)
            off = 0
            while off < len(buf):
                _, mask, _, length = _EVENT.unpack_from(buf, off)
                name = buf[off + _EVENT.size:off + _EVENT.size + length].rstrip(b"\0")
                off += _EVENT.size + length
                if mask & IN_MOVED_TO and name == self.name:
                    self.pending.append(now)
        return self.pending.pop(0)

    def close(self):
        os.close(self.fd)


# ------------------------------------------------------------------ /proc

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """utime + stime of a process, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_ns(pid):
    """Time the process's threads spent on a CPU, in ns (schedstat)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            total += int(f.read().split()[0])
    return total


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return None


def smaps_rollup(pid):
    """The kB fields of /proc/PID/smaps_rollup, as a dict."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def smaps_by_mapping(pid):
    """Rss/Private/Anonymous (kB) summed per mapped file ([heap], [stack],
    [anon] for the nameless ones)."""
    groups = {}
    cur = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if "-" in parts[0] and not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else "[anon]"
                cur = groups.setdefault(name, {"Rss": 0, "Private_Clean": 0,
                                               "Private_Dirty": 0, "Anonymous": 0})
            elif cur is not None and parts[0].rstrip(":") in cur:
                cur[parts[0].rstrip(":")] += int(parts[1])
    return groups
