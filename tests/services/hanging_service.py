#!/usr/bin/env python3
"""A REST service on raw sockets, a thread per connection, that never
answers the requests of one path.

  hanging_service.py PATH

A GET of PATH is recorded ("hanging <count>") and never answered: its
connection stays open until the client closes it ("released <count>"). Every other GET is
recorded ("answered <path>") and answered with [{"id": 1}, {"id": 2}], its
headers saying that this is the one page (X-Total-Pages: 1, X-Total-Count: 2,
X-Has-More: false).
The first line on standard output is "listening PORT"; every line is
flushed as it is written.
"""
import socket
import sys
import threading

lock = threading.Lock()
hanging = 0


def log(line):
    with lock:
        sys.stdout.write(line.encode("ascii", "backslashreplace").decode() + "\n")
        sys.stdout.flush()


def answer(body):
    # One page of two records, as the headers of each paging kind say it.
    return ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Total-Pages: 1\r\nX-Total-Count: 2\r\n"
            "X-Has-More: false\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)).encode()


def serve(c, hang_path):
    global hanging
    buffer = b""
    with c:
        while True:
            while b"\r\n\r\n" not in buffer:
                data = c.recv(65536)
                if not data:
                    return
                buffer += data
            head, buffer = buffer.split(b"\r\n\r\n", 1)
            request_line = head.decode("latin-1").split("\r\n")[0]
            path = request_line.split(" ")[1].split("?")[0] if " " in request_line else ""
            if path == hang_path:
                with lock:
                    hanging += 1
                    count = hanging
                log("hanging %d" % count)
                # Held until the client gives up and closes.
                try:
                    while c.recv(65536):
                        pass
                except OSError:
                    pass
                log("released %d" % count)
                return
            log("answered %s" % path)
            c.sendall(answer('[{"id": 1}, {"id": 2}]'))


def main():
    hang_path = sys.argv[1]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(256)
    log("listening %d" % listener.getsockname()[1])
    while True:
        c, _ = listener.accept()
        threading.Thread(target=serve, args=(c, hang_path), daemon=True).start()


if __name__ == "__main__":
    main()
