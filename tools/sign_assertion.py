#!/usr/bin/python3
"""Prints a JWT bearer assertion signed with RS256, for tests and the demo.

The claims are the ones the service sends: aud is the issuer, iss and sub
are the user id, iat lies 5 s before now and exp 300 s after it.
"""

import argparse
import base64
import json
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True).encode("utf-8")


def sign(key_pem, issuer, user_id, key_id="", now=None):
    key = serialization.load_pem_private_key(key_pem, password=None)
    now = int(time.time() if now is None else now)
    header = {"alg": "RS256", "typ": "JWT"}
    if key_id:
        header["kid"] = key_id
    claims = {"aud": issuer, "exp": now + 300, "iat": now - 5,
              "iss": user_id, "sub": user_id}
    signing_input = b64url(compact(header)) + "." + b64url(compact(claims))
    signature = key.sign(signing_input.encode("ascii"), padding.PKCS1v15(), hashes.SHA256())
    return signing_input + "." + b64url(signature)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--key", required=True, help="PEM file with the RSA private key")
    p.add_argument("--issuer", required=True)
    p.add_argument("--user-id", required=True)
    p.add_argument("--key-id", default="")
    p.add_argument("--now", type=float, help="seconds since the epoch (default: now)")
    args = p.parse_args(argv)
    with open(args.key, "rb") as f:
        pem = f.read()
    print(sign(pem, args.issuer, args.user_id, args.key_id, args.now))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
