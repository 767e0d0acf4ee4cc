#!/usr/bin/env python3
"""Scripted SMTP peers for the tests of the live mail hosts, on loopback only.

usage: smtp_peers.py MODE ADDRESS PORT CERT KEY
       smtp_peers.py table FILE     (one peer a line: MODE ADDRESS PORT CERT KEY)

starttls   greeting, EHLO with STARTTLS, 220 to STARTTLS, then TLS with CERT; reads QUIT.
tls11      the same, but TLS 1.1 at most.
plain      no STARTTLS in the EHLO reply.
refuse454  STARTTLS answered 454.
endless    a greeting that never ends: "220-" lines until the client goes.
greet554   a 554 greeting.
early      its greeting and a second reply at once, before any EHLO.
stall      220 to STARTTLS, then never a byte of TLS.
bigcaps    an EHLO reply of 100 KB on one line.
silent     takes the connection and never says a word.
fleet      as starttls on ADDRESS.1 to ADDRESS.200 (ADDRESS a prefix such as 127.122.4), all
           in one asyncio loop: the benchmark's 200 hosts. Nothing is logged.
ADDRESS may be several, separated by commas. Each conversation appends what the client sent to
ADDRESS-PORT.log beside CERT. Every listener is bound before any is served, so a peer is ready
once the last line's address takes a connection.
"""

import asyncio
import os
import socket
import ssl
import sys
import threading
import time

LOCK = threading.Lock()


class Peer:
    def __init__(self, mode, address, port, cert, key):
        self.mode, self.address, self.port = mode, address, int(port)
        self.cert, self.key = cert, key
        self.log = os.path.join(os.path.dirname(cert), address + "-" + port + ".log")

    def heard(self, line):
        with LOCK, open(self.log, "a") as f:
            f.write(line + "\n")

    def read_line(self, conn):
        data = b""
        while not data.endswith(b"\n"):
            chunk = conn.recv(1)
            if not chunk:
                break
            data += chunk
        self.heard(data.decode("latin-1").strip())
        return data

    def wrap(self, conn):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if self.mode == "tls11":
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.load_cert_chain(self.cert, self.key)
        return ctx.wrap_socket(conn, server_side=True)

    def serve(self, conn):
        mode = self.mode
        conn.settimeout(10)
        if mode == "silent":
            time.sleep(10)
            return
        if mode == "endless":
            for _ in range(10000):
                conn.sendall(b"220-still greeting\r\n")
                time.sleep(0.001)
            return
        if mode == "greet554":
            conn.sendall(b"554 5.3.2 no service here\r\n")
            self.read_line(conn)
            return
        greeting = b"220 mx.test ESMTP\r\n"
        if mode == "early":
            greeting += b"250 spoken too soon\r\n"
        conn.sendall(greeting)
        self.read_line(conn)  # EHLO
        if mode == "bigcaps":
            conn.sendall(b"250-" + b"A" * 100 * 1024 + b"\r\n250 STARTTLS\r\n")
            self.read_line(conn)
            return
        conn.sendall(ehlo_reply(mode != "plain").encode())
        line = self.read_line(conn)
        if not line.upper().startswith(b"STARTTLS"):
            return
        if mode == "refuse454":
            conn.sendall(b"454 4.7.0 TLS not available due to local problem\r\n")
            self.read_line(conn)
            return
        conn.sendall(b"220 2.0.0 ready to start TLS\r\n")
        if mode == "stall":
            time.sleep(10)
            return
        tls = self.wrap(conn)
        self.read_line(tls)  # QUIT
        tls.close()

    def handle(self, conn):
        try:
            self.serve(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def sockets(self):
        out = []
        for address in self.address.split(","):
            family = socket.AF_INET6 if ":" in address else socket.AF_INET
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((address, self.port))
            s.listen(256)
            out.append(s)
        return out

    def accept(self, s):
        while True:
            conn, _ = s.accept()
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()


def ehlo_reply(tls):
    caps = "250-mx.test\r\n250-PIPELINING\r\n"
    return caps + ("250 STARTTLS\r\n" if tls else "250 SIZE 10240000\r\n")


def fleet(prefix, port, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    async def conversation(reader, writer):
        try:
            writer.write(b"220 mx.test ESMTP\r\n")
            await reader.readline()
            writer.write(ehlo_reply(True).encode())
            await reader.readline()
            writer.write(b"220 2.0.0 ready to start TLS\r\n")
            await writer.drain()
            await writer.start_tls(context)
            await reader.readline()
        except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def serve():
        servers = [await asyncio.start_server(conversation, prefix + "." + str(i), int(port),
                                              backlog=256) for i in range(1, 201)]
        await asyncio.gather(*(s.serve_forever() for s in servers))

    asyncio.run(serve())


def main():
    if sys.argv[1] == "fleet":
        fleet(*sys.argv[2:6])
        return
    if sys.argv[1] == "table":
        with open(sys.argv[2]) as f:
            peers = [Peer(*line.split()) for line in f if line.strip()]
    else:
        peers = [Peer(*sys.argv[1:6])]
    bound = [(p, s) for p in peers for s in p.sockets()]
    for p, s in bound:
        threading.Thread(target=p.accept, args=(s,), daemon=True).start()
    threading.Event().wait()


main()
