#!/usr/bin/python3
"""A stand-in for an identity provider's token endpoint, for tests and the demo.

It checks each POSTed JWT bearer assertion (RS256, checked against a public
key) and answers with an access token, or with an invalid_grant refusal. A
script of actions makes it misbehave on purpose: verbatim statuses and
bodies, gzip, redirects, delays, a cut body, a hung answer. It can also act as
a forward HTTP proxy that answers proxied requests itself, and end CONNECT
tunnels with its own certificate to answer https requests inside them. Its
own TLS handshake, and a tunnel's, can be made to begin late
(--handshake-delay, --tunnel-handshake-delay), as a slow or silent server's.

Every request is appended to a JSON-lines log so a test can see what arrived.
It binds to the given loopback address only and ends on SIGTERM/SIGINT or
after --max-seconds.
"""

import argparse
import base64
import binascii
import gzip
import http.server
import itertools
import json
import os
import re
import secrets
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

GRANT_TYPE = "urn:ietf:params:oauth:grant-type:jwt-bearer"
FORM_TYPE = "application/x-www-form-urlencoded"
ASSERTION_LIFETIME = 305  # exp - iat of every assertion
CLOCK_SKEW = 5
ACTION_FIELDS = {
    "status", "body", "body_b64", "headers", "location", "gzip", "delay_head",
    "delay_body", "close_after", "hang", "expires_in", "token",
    "no_content_length", "echo",
}
B64URL = re.compile(r"^[A-Za-z0-9_-]+$")

STOP = threading.Event()


class Refusal(Exception):
    """An assertion or form that does not pass; the text says why."""


# ---------------------------------------------------------------- verification

def b64url_decode(segment):
    if not B64URL.match(segment):
        raise Refusal("segment is not unpadded base64url")
    try:
        data = base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))
    except (binascii.Error, ValueError) as e:
        raise Refusal("bad base64url: %s" % e)
    # The decoder ignores stray bits in the last character; a sound encoder
    # never sets them.
    if base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii") != segment:
        raise Refusal("segment is not canonical base64url")
    return data


def json_segment(segment, what):
    try:
        value = json.loads(b64url_decode(segment))
    except ValueError as e:
        raise Refusal("%s is not JSON: %s" % (what, e))
    if not isinstance(value, dict):
        raise Refusal("%s is not a JSON object" % what)
    return value


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def verify_assertion(jwt, cfg):
    parts = jwt.split(".")
    if len(parts) != 3:
        raise Refusal("assertion has %d segments, not 3" % len(parts))
    header = json_segment(parts[0], "header")
    claims = json_segment(parts[1], "claims")
    signature = b64url_decode(parts[2])
    if header.get("alg") != "RS256" or header.get("typ") != "JWT":
        raise Refusal("header alg/typ is not RS256/JWT: %r" % header)
    public_key = cfg.public_key
    if cfg.keys:
        # A provider that knows several keys of the user picks one by its id.
        if header.get("kid") not in cfg.keys:
            raise Refusal("kid %r names no key of the user" % header.get("kid"))
        public_key = cfg.keys[header["kid"]]
    try:
        public_key.verify(signature, (parts[0] + "." + parts[1]).encode(),
                              padding.PKCS1v15(), hashes.SHA256())
    except InvalidSignature:
        raise Refusal("signature does not verify")
    if claims.get("aud") != cfg.issuer:
        raise Refusal("aud %r is not %r" % (claims.get("aud"), cfg.issuer))
    for name in ("iss", "sub"):
        if claims.get(name) != cfg.user_id:
            raise Refusal("%s %r is not %r" % (name, claims.get(name), cfg.user_id))
    iat, exp = claims.get("iat"), claims.get("exp")
    if not is_int(iat) or not is_int(exp):
        raise Refusal("iat and exp must be integers")
    if exp - iat != ASSERTION_LIFETIME:
        raise Refusal("exp - iat is %d, not %d" % (exp - iat, ASSERTION_LIFETIME))
    now = time.time()
    if iat > now + CLOCK_SKEW:
        raise Refusal("iat lies in the future")
    if exp <= now:
        raise Refusal("assertion has expired")


def verify_request(method, headers, body, cfg):
    if method != "POST":
        raise Refusal("method is %s, not POST" % method)
    if headers.get("Content-Type") != FORM_TYPE:
        raise Refusal("content type is %r" % headers.get("Content-Type"))
    try:
        form = urllib.parse.parse_qs(body.decode("ascii"), keep_blank_values=True,
                                     strict_parsing=bool(body))
    except (UnicodeDecodeError, ValueError) as e:
        raise Refusal("form does not parse: %s" % e)
    if set(form) != {"grant_type", "assertion", "scope"}:
        raise Refusal("form fields are %s" % sorted(form))
    if any(len(v) != 1 for v in form.values()):
        raise Refusal("a form field is repeated")
    if form["grant_type"][0] != GRANT_TYPE:
        raise Refusal("grant_type is %r" % form["grant_type"][0])
    verify_assertion(form["assertion"][0], cfg)


# ------------------------------------------------------------------- actions

def check_action(action, where):
    if not isinstance(action, dict):
        sys.exit("standin_idp: %s: an action must be a JSON object" % where)
    unknown = set(action) - ACTION_FIELDS
    if unknown:
        sys.exit("standin_idp: %s: unknown action fields %s" % (where, sorted(unknown)))
    return action


def parse_expires_in(text):
    if text in ("missing", "null"):
        return text if text == "missing" else None
    return int(text)


def normal_answer(action, verified, why, cfg):
    """The endpoint's own answer: a token, or an invalid_grant refusal."""
    if not verified:
        return 400, {"error": "invalid_grant", "error_description": why}, None
    token = action.get("token", secrets.token_urlsafe(32))
    answer = {"access_token": token, "token_type": "Bearer"}
    expires_in = action.get("expires_in", cfg.expires_in)
    if expires_in != "missing":
        answer["expires_in"] = expires_in
    return 200, answer, token


def echoed(how, request_body):
    """What an endpoint that repeats the request shows: the form as it came
    ("form"), or inside a JSON refusal the assertion ("json") or only its
    signature ("signature")."""
    if how == "form":
        return request_body
    form = urllib.parse.parse_qs(request_body.decode("utf-8", "replace"))
    got = form.get("assertion", [""])[0]
    if how == "signature":
        got = "signature " + got.split(".")[-1]
    return json.dumps({"error": "invalid_grant", "error_description": "bad " + got}).encode()


def build_answer(action, verified, why, cfg, request_body=b""):
    """Returns (status, [(name, value)], body bytes, issued token or None)."""
    raw = any(k in action for k in ("status", "body", "body_b64", "location"))
    token = None
    if raw:
        status = action.get("status", 302 if "location" in action else 200)
        if "echo" in action:
            body = echoed(action["echo"], request_body)
        elif "body_b64" in action:
            body = base64.b64decode(action["body_b64"])
        else:
            body = action.get("body", "").encode("utf-8")
    else:
        status, obj, token = normal_answer(action, verified, why, cfg)
        body = json.dumps(obj).encode("utf-8")
    headers = [("Content-Type", "application/json")]
    if "location" in action:
        headers.append(("Location", action["location"]))
    if action.get("gzip"):
        body = gzip.compress(body)
        headers.append(("Content-Encoding", "gzip"))
    extra = action.get("headers", {})
    headers = [(k, v) for k, v in headers if k not in extra] + list(extra.items())
    return status, headers, body, token


class Actions:
    """The scripted actions, handed out one per request in arrival order."""

    def __init__(self, script, default):
        self.script = list(script)
        self.default = default
        self.lock = threading.Lock()
        self.seq = itertools.count(1)

    def next(self):
        with self.lock:
            action = self.script.pop(0) if self.script else self.default
            return next(self.seq), action

    def number(self):
        """A sequence number for a request that takes no action (CONNECT)."""
        with self.lock:
            return next(self.seq)


# ----------------------------------------------------------------------- log

class RequestLog:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, entry):
        if self.file is None:
            return
        with self.lock:
            self.file.write(json.dumps(entry) + "\n")
            self.file.flush()


# ------------------------------------------------------------------- handler

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A head and its body go out in separate writes; without this, Nagle's
    # algorithm holds the body back until the client's delayed ACK.
    disable_nagle_algorithm = True
    server_version = "standin-idp"
    conn_ids = itertools.count(1)

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            STOP.wait(self.server.cfg.handshake_delay)
            self.request.do_handshake()
        super().setup()
        self.connection_id = next(Handler.conn_ids)
        self.tunnelled = False

    def finish(self):
        super().finish()
        if self.tunnelled:
            self.connection.close()  # the server only closes the socket it accepted

    def log_message(self, fmt, *args):
        pass  # the request log says it all

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def target(self):
        """Returns (origin-form path, proxied) for the request target."""
        split = urllib.parse.urlsplit(self.path)
        if split.scheme:
            path = split.path or "/"
            return path + ("?" + split.query if split.query else ""), True
        return self.path, False

    def handle_any(self):
        cfg = self.server.cfg
        body = self.read_body()
        path, proxied = self.target()
        proxied = proxied or self.tunnelled
        n, action = self.server.actions.next()
        verified, why = False, None
        if proxied and not cfg.proxy:
            why = "absolute-form target, but not started as a proxy"
        else:
            try:
                verify_request(self.command, self.headers, body, cfg)
                verified = True
            except Refusal as e:
                why = str(e)
        status, headers, payload, token = build_answer(action, verified, why, cfg, body)
        self.log_request_entry(n, path, proxied, body, verified, why, token, action)
        self.send_answer(action, status, headers, payload)

    def log_request_entry(self, n, path, proxied, body, verified, why, token, action):
        self.server.log.write({
            "n": n, "method": self.command, "path": path, "target": self.path,
            "proxied": proxied, "headers": [list(h) for h in self.headers.items()],
            "body": body.decode("utf-8", "replace"), "verified": verified,
            "why": why, "token": token, "action": action,
            "connection": self.connection_id, "client_port": self.client_address[1],
            "mono": time.monotonic(), "wall": time.time()})

    def do_CONNECT(self):
        """Opens a tunnel for an https target and answers inside it itself."""
        ctx = self.server.tunnel_ctx
        why = None if ctx else "CONNECT needs --proxy and --tunnel-cert"
        self.log_request_entry(self.server.actions.number(), self.path, True, b"", False, why,
                               None, None)
        if ctx is None:
            body = json.dumps({"error": "invalid_request", "error_description": why}).encode()
            self.close_connection = True
            self.send_answer({}, 405, [("Content-Type", "application/json")], body)
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        STOP.wait(self.server.cfg.tunnel_handshake_delay)
        self.connection = ctx.wrap_socket(self.connection, server_side=True)
        self.rfile = self.connection.makefile("rb", self.rbufsize)
        self.wfile = socketserver._SocketWriter(self.connection)
        self.tunnelled = True

    do_POST = do_GET = do_PUT = do_DELETE = do_PATCH = handle_any

    def send_answer(self, action, status, headers, payload):
        if action.get("hang"):
            self.close_connection = True
            STOP.wait()
            return
        if action.get("delay_head"):
            time.sleep(action["delay_head"])
        cut = action.get("close_after")
        if action.get("no_content_length"):
            headers.append(("Connection", "close"))
        else:
            headers.append(("Content-Length", str(len(payload))))
        if cut is not None or action.get("no_content_length"):
            self.close_connection = True
        reason = self.responses.get(status, ("Unknown",))[0]
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        if not action.get("delay_body") and cut is None:
            # One write, one TLS record: a client's first token is not held
            # back by a second segment.
            self.wfile.write(head.encode("latin-1") + payload)
            return
        self.wfile.write(head.encode("latin-1"))
        if action.get("delay_body"):
            time.sleep(action["delay_body"])
        self.wfile.write(payload if cut is None else payload[:cut])
        if cut is not None:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        print("standin_idp: connection from %s: %s" % (client_address, sys.exc_info()[1]),
              file=sys.stderr, flush=True)


# ---------------------------------------------------------------------- main

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--public-key", required=True)
    p.add_argument("--key", action="append", default=[], metavar="KID=PATH",
                   help="a key of the user by its id; when given, the assertion's kid must "
                        "name one, and that key checks the signature")
    p.add_argument("--issuer", required=True)
    p.add_argument("--user-id", required=True)
    p.add_argument("--expires-in", type=parse_expires_in, default=3600)
    p.add_argument("--request-log")
    p.add_argument("--script")
    p.add_argument("--default-action")
    p.add_argument("--proxy", action="store_true")
    p.add_argument("--tunnel-cert", help="with --proxy: certificate for CONNECT tunnels")
    p.add_argument("--tunnel-key")
    p.add_argument("--handshake-delay", type=float, default=0,
                   help="seconds before the TLS handshake of each connection begins")
    p.add_argument("--tunnel-handshake-delay", type=float, default=0,
                   help="seconds before the TLS handshake inside a CONNECT tunnel begins")
    p.add_argument("--max-seconds", type=float, default=300)
    return p.parse_args(argv)


def load_actions(args):
    script = []
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
        if not isinstance(script, list):
            sys.exit("standin_idp: the script must be a JSON array of actions")
    script = [check_action(a, "script[%d]" % i) for i, a in enumerate(script)]
    default = {}
    if args.default_action:
        default = check_action(json.loads(args.default_action), "--default-action")
    return Actions(script, default)


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def make_server(args):
    Server.address_family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    server = Server((args.bind, args.port), Handler)
    server.tunnel_ctx = None
    if args.proxy and args.tunnel_cert:
        server.tunnel_ctx = tls_context(args.tunnel_cert, args.tunnel_key)
    scheme = "http"
    if args.tls_cert:
        ctx = tls_context(args.tls_cert, args.tls_key)
        # The handshake runs in the connection's own thread, so a client
        # that never completes it cannot block the accept loop.
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
        scheme = "https"
    return server, scheme


def write_port_file(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def main(argv):
    args = parse_args(argv)
    with open(args.public_key, "rb") as f:
        args.public_key = serialization.load_pem_public_key(f.read())
    keys = {}
    for spec in args.key:
        kid, sep, path = spec.partition("=")
        if not sep:
            sys.exit("standin_idp: --key wants KID=PATH, got %r" % spec)
        with open(path, "rb") as f:
            keys[kid] = serialization.load_pem_public_key(f.read())
    args.keys = keys
    actions = load_actions(args)
    server, scheme = make_server(args)
    server.cfg, server.actions = args, actions
    server.log = RequestLog(args.request_log)
    port = server.server_address[1]
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: STOP.set())
    # A short poll interval makes shutdown() return promptly.
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    if args.port_file:
        write_port_file(args.port_file, port)
    host = "[%s]" % args.bind if ":" in args.bind else args.bind
    print("listening on %s://%s:%d" % (scheme, host, port), flush=True)
    STOP.wait(args.max_seconds)
    STOP.set()  # releases hung answers
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
