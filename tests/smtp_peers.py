#!/usr/bin/env python3
"""Scripted SMTP peers for the tests of the live mail hosts, on loopback only.

usage: smtp_peers.py MODE ADDRESS PORT CERT KEY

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
Each conversation appends what the client sent to ADDRESS.log beside CERT.
"""

import asyncio
import os
import socket
import ssl
import sys
import threading
import time

MODE, ADDRESS, PORT, CERT, KEY = sys.argv[1:6]
PORT = int(PORT)
LOG = os.path.join(os.path.dirname(CERT), ADDRESS + "-" + str(PORT) + ".log")
LOCK = threading.Lock()


def log(line):
    with LOCK, open(LOG, "a") as f:
        f.write(line + "\n")


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    log(data.decode("latin-1").strip())
    return data


def ehlo_reply(tls):
    caps = "250-mx.test\r\n250-PIPELINING\r\n"
    return caps + ("250 STARTTLS\r\n" if tls else "250 SIZE 10240000\r\n")


def wrap(conn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if MODE == "tls11":
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    ctx.load_cert_chain(CERT, KEY)
    return ctx.wrap_socket(conn, server_side=True)


def serve(conn):
    conn.settimeout(10)
    if MODE == "silent":
        time.sleep(10)
        return
    if MODE == "endless":
        for _ in range(10000):
            conn.sendall(b"220-still greeting\r\n")
            time.sleep(0.001)
        return
    if MODE == "greet554":
        conn.sendall(b"554 5.3.2 no service here\r\n")
        read_line(conn)
        return
    greeting = b"220 mx.test ESMTP\r\n"
    if MODE == "early":
        greeting += b"250 spoken too soon\r\n"
    conn.sendall(greeting)
    read_line(conn)  # EHLO
    if MODE == "bigcaps":
        conn.sendall(b"250-" + b"A" * 100 * 1024 + b"\r\n250 STARTTLS\r\n")
        read_line(conn)
        return
    conn.sendall(ehlo_reply(MODE != "plain").encode())
    line = read_line(conn)
    if not line.upper().startswith(b"STARTTLS"):
        return
    if MODE == "refuse454":
        conn.sendall(b"454 4.7.0 TLS not available due to local problem\r\n")
        read_line(conn)
        return
    conn.sendall(b"220 2.0.0 ready to start TLS\r\n")
    if MODE == "stall":
        time.sleep(10)
        return
    tls = wrap(conn)
    read_line(tls)  # QUIT
    tls.close()


def handle(conn):
    try:
        serve(conn)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


async def fleet_conversation(reader, writer):
    try:
        writer.write(b"220 mx.test ESMTP\r\n")
        await reader.readline()
        writer.write(ehlo_reply(True).encode())
        await reader.readline()
        writer.write(b"220 2.0.0 ready to start TLS\r\n")
        await writer.drain()
        await writer.start_tls(FLEET_TLS)
        await reader.readline()
    except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def fleet():
    servers = [await asyncio.start_server(fleet_conversation, ADDRESS + "." + str(i), PORT,
                                          backlog=256) for i in range(1, 201)]
    await asyncio.gather(*(s.serve_forever() for s in servers))


FLEET_TLS = None
if MODE == "fleet":
    FLEET_TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    FLEET_TLS.load_cert_chain(CERT, KEY)


def main():
    if MODE == "fleet":
        asyncio.run(fleet())
        return
    family = socket.AF_INET6 if ":" in ADDRESS else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ADDRESS, PORT))
    s.listen(256)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


main()
