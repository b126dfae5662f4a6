"""How the figures are taken, for scripts/perf/figures.py: a scratch
directory with a key and a test CA, the stand-in endpoint, an inotify
watcher for the token file, the timed first token, the CPU of a mint cycle,
the memory of a sleeping service and readers of /proc.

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
import statistics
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
GRANT_TYPE = "urn:ietf:params:oauth:grant-type:jwt-bearer"
# Where the service finds the system's hashed CA directory on Debian.
SYSTEM_CERT_DIR = "/etc/ssl/certs"


def fail(what):
    sys.exit("figures: " + what)


def spread(xs):
    """The median, p10 and p90 of the samples."""
    if len(xs) < 2:
        return xs[0], xs[0], xs[0]
    q = statistics.quantiles(xs, n=10, method="inclusive")
    return statistics.median(xs), q[0], q[-1]


class Scratch:
    """A temporary directory with an RSA-2048 key, its public half and a test
    CA with a server certificate for 127.0.0.1. Removed on exit, and every
    stand-in started in it ended."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tk-perf-")
        self.key, self.pub = self.path("key.pem"), self.path("pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", self.key],
                       check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-out", self.pub],
                       check=True)
        self.ca_dir = self.path("ca")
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

    def standin(self, expires_in, tls=False):
        """Starts the stand-in endpoint; returns its token URL."""
        port_file = self.path("standin-%d.port" % len(self.procs))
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
                fail("the stand-in ended with status %d" % p.returncode)
            time.sleep(0.025)
        else:
            fail("the stand-in did not start")
        with open(port_file) as f:
            port = int(f.read())
        return "%s://127.0.0.1:%d/oauth/v2/token" % ("https" if tls else "http", port)

    def service_env(self, token_url, out, ca=None):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
               and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "KEY_ID", "SCOPE")}
        env.update(TOKEN_URL=token_url, ISSUER=ISSUER, USER_ID=USER_ID,
                   KEY_FILE=self.key, OUT=out)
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
        h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", self.ca],
                           capture_output=True, text=True, check=True).stdout.strip()
        k = 0  # OpenSSL probes HASH.0, HASH.1, ... and stops at a gap
        while any(name == "%s.%d" % (h, k) for name, _ in pems):
            k += 1
        with open(self.ca) as f:
            pems.append(("%s.%d" % (h, k), f.read()))
        bundle, hashed = self.path("store-bundle.pem"), self.out_dir("store-hashed")
        with open(bundle, "w") as b:
            for name, pem in pems:
                b.write(pem if pem.endswith("\n") else pem + "\n")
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)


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
    """Reports each rename of a file called `token` into `directory`, as the
    CLOCK_MONOTONIC time (ns) at which the event was read."""

    def __init__(self, directory):
        self.fd = _libc.inotify_init1(IN_CLOEXEC)
        if self.fd < 0 or _libc.inotify_add_watch(self.fd, directory.encode(), IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify " + directory)
        self.pending = []

    def wait(self, timeout):
        """Blocks until the next matching event; its time in ns, or None."""
        deadline = time.monotonic() + timeout
        while not self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            now = time.monotonic_ns()
            buf = os.read(self.fd, 4096)
            off = 0
            while off < len(buf):
                _, mask, _, length = _EVENT.unpack_from(buf, off)
                name = buf[off + _EVENT.size:off + _EVENT.size + length].rstrip(b"\0")
                off += _EVENT.size + length
                if mask & IN_MOVED_TO and name == b"token":
                    self.pending.append(now)
        return self.pending.pop(0)

    def close(self):
        os.close(self.fd)


class Service:
    """One tokenkeeper started with its own token directory, watched; ended
    at the latest with the scratch directory."""

    def __init__(self, scratch, exe, name, url, ca=None):
        out_dir = scratch.out_dir(name)
        self.watch = DirWatch(out_dir)
        self.p = subprocess.Popen([exe], env=scratch.service_env(url, out_dir + "/token", ca),
                                  stderr=subprocess.DEVNULL)
        scratch.procs.append(self.p)

    def first_token(self, timeout=10):
        if self.watch.wait(timeout) is None:
            self.stop()
            fail("no token from %s within %d s (status %s)"
                 % (self.p.args[0], timeout, self.p.returncode))

    def stop(self):
        stop(self.p)
        self.watch.close()


# ------------------------------------------------------------------ figures


class Start:
    """One way to a first token, timed from fork: to the rename of the token
    file into place (seen by inotify) for what writes one, the service then
    ended by its PID; to its exit for the rest, which must succeed."""

    def __init__(self, argv, env=None, out_dir=None, daemon=False, before=None):
        self.argv, self.env, self.daemon, self.before = argv, env, daemon, before
        self.watch = DirWatch(out_dir) if out_dir else None
        self.out = os.path.join(out_dir, "token") if out_dir else None

    def time(self):
        if self.before:
            self.before()
        if self.out and os.path.exists(self.out):
            os.unlink(self.out)
        t0 = time.monotonic_ns()
        p = subprocess.Popen(self.argv, env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        t1 = self.watch.wait(10) if self.watch else None
        if self.daemon:
            stop(p)
        # A wait with a timeout polls, late by up to its last pause: what is
        # timed to its exit is waited for without one.
        elif (p.wait(10) if self.watch else p.wait()) != 0:
            fail("%s failed with status %d" % (" ".join(self.argv[:2]), p.returncode))
        if self.watch and t1 is None:
            fail("%s wrote no token within 10 s" % self.argv[0])
        return ((t1 or time.monotonic_ns()) - t0) / 1e6


def first_tokens(starts, runs):
    """Each start `runs` times (ms), after one unmeasured round that warms the
    page cache and the stand-ins; every round takes them all in turn, the
    order rotating from round to round."""
    keys = list(starts)
    for k in keys:
        starts[k].time()
    times = {k: [] for k in keys}
    for i in range(runs):
        for k in keys[i % len(keys):] + keys[:i % len(keys)]:
            times[k].append(starts[k].time())
    return times


def cpu_per_cycle(services, cycles):
    """The CPU (µs) of each of `cycles` mint cycles of each service (all at
    once, at expires_in 1): schedstat read 0.3 s after each token, while the
    service sleeps; a cycle is the difference between two samples, so the
    first one, start-up, is left out."""
    runs = {k: {"due": [], "samples": []} for k in services}
    deadline = time.monotonic() + 10 + cycles * 2
    while any(len(r["samples"]) <= cycles for r in runs.values()):
        if time.monotonic() > deadline:
            fail("the mint cycles did not come in time")
        for k, r in runs.items():
            t = services[k].watch.wait(0.002)
            if t is not None:
                r["due"].append(t / 1e9 + 0.3)
            if r["due"] and time.monotonic() >= r["due"][0]:
                r["due"].pop(0)
                r["samples"].append(cpu_ns(services[k].p.pid))
        time.sleep(0.005)
    return {k: [(b - a) / 1e3 for a, b in zip(r["samples"], r["samples"][1:cycles + 1])]
            for k, r in runs.items()}


def rsa2048_sign_us(seconds):
    """One RSA-2048 signature (µs), from `openssl speed`."""
    out = subprocess.run(["openssl", "speed", "-seconds", str(seconds), "rsa2048"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"^rsa 2048 bits\s+\S+s\s+\S+s\s+([\d.]+)", out, re.M)
    if not m:
        fail("cannot read openssl speed's output")
    return 1e6 / float(m.group(1))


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


def memory(pid):
    """RSS, private (clean + dirty), anonymous and heap ([heap]'s RSS) in
    kB, and the private kB of each mapped file."""
    roll, mapped, name = {}, {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if parts and not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else "[anon]"
            elif len(parts) == 3 and parts[2] == "kB":
                field = parts[0][:-1]
                roll[field] = roll.get(field, 0) + int(parts[1])
                if field == "Rss" and name == "[heap]":
                    roll["Heap"] = roll.get("Heap", 0) + int(parts[1])
                if field.startswith("Private_"):
                    mapped[name] = mapped.get(name, 0) + int(parts[1])
    return {"RSS": roll["Rss"], "private": roll["Private_Clean"] + roll["Private_Dirty"],
            "anonymous": roll["Anonymous"], "heap": roll.get("Heap", 0)}, mapped
