#!/usr/bin/python3
"""A stand-in DNS server for traces: answers every A question with one
address, every other question with no answer, over UDP and TCP on one
address and port. With --truncate, every UDP answer is cut (TC set, no
records), so that the C library's resolver asks again over TCP.

Usage: standin_dns.py --bind 127.0.0.77 --port 53 --address 127.0.0.1
                      [--truncate] [--max-seconds 120]
"""

import argparse
import socket
import socketserver
import struct
import threading


def answer(query, address, truncate):
    """The answer to one DNS message `query`, or None if it is not one."""
    if len(query) < 12:
        return None
    ident, _flags, qdcount = struct.unpack("!HHH", query[:6])
    if qdcount != 1:
        return None
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    end += 1
    if end + 4 > len(query):
        return None
    question = query[12:end + 4]
    qtype = struct.unpack("!H", query[end:end + 2])[0]
    records = b""
    count = 0
    if qtype == 1 and not truncate:
        # The name by pointer to the question, class IN, TTL 60, 4 bytes.
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
        count = 1
    flags = 0x8180 | (0x0200 if truncate else 0)
    return struct.pack("!HHHHHH", ident, flags, 1, count, 0, 0) + question + records


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="127.0.0.77")
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--truncate", action="store_true")
    ap.add_argument("--max-seconds", type=float, default=120)
    args = ap.parse_args()

    class UDP(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            reply = answer(data, args.address, args.truncate)
            if reply is not None:
                sock.sendto(reply, self.client_address)

    class TCP(socketserver.StreamRequestHandler):
        def handle(self):
            while True:
                head = self.rfile.read(2)
                if len(head) < 2:
                    return
                data = self.rfile.read(struct.unpack("!H", head)[0])
                reply = answer(data, args.address, False)
                if reply is None:
                    return
                self.wfile.write(struct.pack("!H", len(reply)) + reply)

    socketserver.UDPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    servers = [socketserver.UDPServer((args.bind, args.port), UDP),
               socketserver.ThreadingTCPServer((args.bind, args.port), TCP)]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    threading.Event().wait(args.max_seconds)


if __name__ == "__main__":
    main()
