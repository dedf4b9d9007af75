#!/usr/bin/env python3
"""Proxies of a test's own on 127.0.0.1, each on a free port.

  proxies.py socks5 [NAME=ADDRESS ...]
      A SOCKS5 proxy without authentication. It logs the address type of
      every request ("socks5 atyp=3 host=localhost port=8080"; 1 is an IPv4
      address, 3 a host name, 4 an IPv6 address) and resolves host names
      itself, NAME=ADDRESS mapping names only it knows.
  proxies.py https CERT KEY
      An HTTP proxy reached over TLS with the certificate CERT: it tunnels
      CONNECT requests ("connect HOST:PORT") and logs handshakes that fail
      ("tls-failed <reason>").

The first line on standard output is "listening PORT"; every line is
flushed as it is written.
"""
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading

lock = threading.Lock()


def log(line):
    with lock:
        sys.stdout.write(line.encode("ascii", "backslashreplace").decode() + "\n")
        sys.stdout.flush()


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def pipe(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 60)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            # TLS may hold decrypted bytes that select does not see.
            while isinstance(s, ssl.SSLSocket) and s.pending():
                data += s.recv(s.pending())
            (b if s is a else a).sendall(data)


class Socks5(socketserver.BaseRequestHandler):
    names = {}

    def handle(self):
        c = self.request
        version, count = read_exact(c, 2)
        read_exact(c, count)
        c.sendall(b"\x05\x00")
        _, command, _, atyp = read_exact(c, 4)
        if atyp == 1:
            host = socket.inet_ntop(socket.AF_INET, read_exact(c, 4))
        elif atyp == 3:
            host = read_exact(c, read_exact(c, 1)[0]).decode()
        elif atyp == 4:
            host = socket.inet_ntop(socket.AF_INET6, read_exact(c, 16))
        else:
            return
        (port,) = struct.unpack("!H", read_exact(c, 2))
        log("socks5 atyp=%d host=%s port=%d" % (atyp, host, port))
        try:
            upstream = socket.create_connection((self.names.get(host, host), port), timeout=10)
        except OSError:
            c.sendall(b"\x05\x04\x00\x01" + b"\x00" * 6)
            return
        c.sendall(b"\x05\x00\x00\x01" + b"\x00" * 6)
        with upstream:
            pipe(c, upstream)


class HttpsConnect(socketserver.BaseRequestHandler):
    context = None

    def handle(self):
        try:
            c = self.context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log("tls-failed %s" % getattr(e, "reason", e))
            return
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = c.recv(4096)
            if not chunk:
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode()
        method, target, _ = line.split(" ", 2)
        if method != "CONNECT":
            c.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        log("connect %s" % target)
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)), timeout=10)
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        with upstream:
            pipe(c, upstream)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    kind = sys.argv[1]
    if kind == "socks5":
        Socks5.names = dict(arg.split("=", 1) for arg in sys.argv[2:])
        handler = Socks5
    else:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        HttpsConnect.context = context
        handler = HttpsConnect
    server = Server(("127.0.0.1", 0), handler)
    log("listening %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
