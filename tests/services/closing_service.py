#!/usr/bin/env python3
"""A REST service on raw sockets, keeping connections alive, that takes a
write and closes its connection without answering it.

  closing_service.py N

Every GET is answered with an empty JSON list. Every POST is recorded
("posted <count> <body>") and answered 201 with {"id": <count>}, except
the N-th: it is recorded, then its connection is closed with no answer.
The first line on standard output is "listening PORT"; every line is
flushed as it is written.
"""
import socket
import sys
import threading

lock = threading.Lock()
posts = 0


def log(line):
    sys.stdout.write(line.encode("ascii", "backslashreplace").decode() + "\n")
    sys.stdout.flush()


def answer(status, body):
    return ("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
            % (status, len(body), body)).encode()


def serve(c, closing):
    global posts
    buffer = b""
    with c:
        while True:
            while b"\r\n\r\n" not in buffer:
                data = c.recv(65536)
                if not data:
                    return
                buffer += data
            head, rest = buffer.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            while len(rest) < length:
                data = c.recv(65536)
                if not data:
                    return
                rest += data
            body, buffer = rest[:length], rest[length:]
            if not lines[0].startswith("POST "):
                c.sendall(answer("200 OK", "[]"))
                continue
            with lock:
                posts += 1
                count = posts
                log("posted %d %s" % (count, body.decode()))
            if count == closing:
                return
            c.sendall(answer("201 Created", '{"id": %d}' % count))


def main():
    closing = int(sys.argv[1])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    log("listening %d" % listener.getsockname()[1])
    while True:
        c, _ = listener.accept()
        threading.Thread(target=serve, args=(c, closing), daemon=True).start()


if __name__ == "__main__":
    main()
