#!/usr/bin/env python3
"""A DNS resolver for the benchmark's private network namespace: answers every query on
127.0.0.1:53 (UDP) at once with NXDOMAIN, so that daemons which always look up their clients'
names (ircd-hybrid) go on without waiting for a timeout. Prints "ready" once bound."""
import socket
import sys

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
# A thousand clients connect at once and each brings a query; none should be lost here to a
# full receive buffer (the daemon's own socket keeps its default buffer).
try:
    sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 16 << 20)
except OSError:
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
sock.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    query, peer = sock.recvfrom(512)
    if len(query) < 12:
        continue
    # Same ID and question; QR, the query's RD, RA, RCODE 3; no answer records.
    flags = 0x8000 | (query[2] & 0x01) << 8 | 0x0080 | 3
    header = query[0:2] + flags.to_bytes(2, "big") + query[4:6] + b"\0\0\0\0\0\0"
    sock.sendto(header + query[12:], peer)
