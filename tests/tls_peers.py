#!/usr/bin/env python3
"""Scripted peers for the tests of DNS over TLS and HTTPS, on loopback only.

usage: tls_peers.py MODE ADDRESS PORT CERT KEY UPSTREAM COUNTFILE

doh    HTTPS (HTTP/1.1): POST /dns-query relays the body to UPSTREAM's port 53 over UDP;
       /slow does the same 300 ms late; /status/N answers with status N, /html with text/html, /junk with a body that is no
       DNS message, /big with more than a DNS message can hold, /redirect with a 301 to
       /dns-query.
dot    DNS over TLS: each framed message is relayed to UPSTREAM's port 53 over UDP.
stall  takes TCP connections and never says a word.
policy HTTPS: GET /.well-known/mta-sts.txt answers for the host mta-sts.ROW.…, by ROW: a
       policy that covers both mail hosts mx1.ROW… and mx2.ROW… (covered), one that leaves
       mx2 out in enforce or testing mode (leftout, testing), no mode (broken), status 404
       (missing), text/html (html), a 301 (redirect), more than 64 KiB (big).
Each TLS connection taken adds a line to COUNTFILE.
"""

import http.server
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

MODE, ADDRESS, PORT, CERT, KEY, UPSTREAM, COUNTFILE = sys.argv[1:8]
PORT = int(PORT)
LOCK = threading.Lock()


def counted():
    with LOCK, open(COUNTFILE, "a") as f:
        f.write("connection\n")


def relay(query):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(query, (UPSTREAM, 53))
        return s.recv(65535)


def context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    return ctx


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, content_type, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/dns-query":
            self.answer(200, "application/dns-message", relay(body))
        elif self.path == "/slow":
            time.sleep(0.3)
            self.answer(200, "application/dns-message", relay(body))
        elif self.path.startswith("/status/"):
            self.answer(int(self.path[8:]), "text/plain", b"no\n")
        elif self.path == "/html":
            self.answer(200, "text/html", b"<html><body>hello</body></html>")
        elif self.path == "/junk":
            self.answer(200, "application/dns-message", b"\x00\x00not a DNS message")
        elif self.path == "/big":
            self.answer(200, "application/dns-message", b"\x00" * 70000)
        elif self.path == "/redirect":
            self.answer(301, "text/plain", b"", [("Location", "/dns-query")])
        else:
            self.answer(404, "text/plain", b"")


POLICIES = {
    "shop": "version: STSv1\r\nmode: enforce\r\nmx: *.{d}\r\nmax_age: 604800\r\n",
    "covered": "version: STSv1\r\nmode: enforce\r\nmx: mx1.{d}\r\nmx: *.{d}\r\nmax_age: 86400\r\n",
    "leftout": "version: STSv1\r\nmode: enforce\r\nmx: mx1.{d}\r\nmax_age: 86400\r\n",
    "testing": "version: STSv1\r\nmode: testing\r\nmx: mx1.{d}\r\nmax_age: 86400\r\n",
    "broken": "version: STSv1\r\nmx: mx1.{d}\r\nmax_age: 86400\r\n",
}


class PolicyHandler(Handler):
    def do_GET(self):
        host = self.headers.get("Host", "").split(":")[0]
        domain = host.split(".", 1)[1] if "." in host else ""
        row = domain.split(".")[0]
        if self.path != "/.well-known/mta-sts.txt" or row == "missing":
            self.answer(404, "text/plain", b"not here\n")
        elif row == "html":
            self.answer(200, "text/html", b"<html></html>")
        elif row == "redirect":
            self.answer(301, "text/plain", b"", [("Location", "https://elsewhere.test/")])
        elif row == "big":
            self.answer(200, "text/plain", b"version: STSv1\r\n" + b"#" * 70000)
        elif row in POLICIES:
            self.answer(200, "text/plain; charset=utf-8", POLICIES[row].format(d=domain).encode())
        else:
            self.answer(404, "text/plain", b"")


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    # The handshake in the connection's own thread: one slow client holds up no other.
    def finish_request(self, request, client_address):
        try:
            tls = context().wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        counted()
        with tls:
            self.RequestHandlerClass(tls, client_address, self)


def serve_dot():
    listener = socket.create_server((ADDRESS, PORT), reuse_port=True)
    ctx = context()

    def one(sock):
        try:
            tls = ctx.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError):
            sock.close()
            return
        counted()
        with tls:
            buffer = b""
            while True:
                try:
                    data = tls.recv(65535)
                except (ssl.SSLError, OSError):
                    return
                if not data:
                    return
                buffer += data
                while len(buffer) >= 2:
                    (length,) = struct.unpack("!H", buffer[:2])
                    if len(buffer) < 2 + length:
                        break
                    reply = relay(buffer[2 : 2 + length])
                    buffer = buffer[2 + length :]
                    tls.sendall(struct.pack("!H", len(reply)) + reply)

    while True:
        sock, _ = listener.accept()
        threading.Thread(target=one, args=(sock,), daemon=True).start()


def serve_stall():
    listener = socket.create_server((ADDRESS, PORT), reuse_port=True)
    held = []
    while True:
        sock, _ = listener.accept()
        held.append(sock)  # never read, never closed: a handshake that never ends


if MODE == "doh":
    TlsServer((ADDRESS, PORT), Handler).serve_forever()
elif MODE == "dot":
    serve_dot()
elif MODE == "policy":
    TlsServer((ADDRESS, PORT), PolicyHandler).serve_forever()
elif MODE == "stall":
    serve_stall()
else:
    sys.exit("unknown mode " + MODE)
