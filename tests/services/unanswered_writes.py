#!/usr/bin/env python3
"""A REST service of notes on raw sockets that makes a write and then fails
to answer it in one of the ways a real service or the network does.

  unanswered_writes.py CONNECTIONS FAULT N [DELAY]

CONNECTIONS is how it treats its connections after an answer:
  keep    keeps them open (HTTP/1.1 keep-alive)
  close   answers with "Connection: close" and closes
  silent  closes every connection after its answer, saying nothing of it:
          at once, or DELAY milliseconds later (reading nothing meanwhile)

FAULT is what becomes of the N-th write (POST or PATCH; 0: none), after
the service made it:
  fin     the connection is closed without an answer
  rst     the connection is reset without an answer
  502     answered 502 Bad Gateway
  slow    answered as usual, 8 seconds late

GET /notes answers the notes whose fields equal the query's parameters
(a field given more than once: any of its values; parameters that start
with "_", such as paging ones, are ignored), with their number in
X-Total-Count. POST /notes makes a
note of the JSON object in the body and answers 201 with it, its new "id"
included; POST /notes/bulk makes one of each object of a JSON list and
answers 201 with {"ids": [...]}; PATCH /notes/<id> changes a note.

Every write made is logged as "made <count> <method> <body>". The first
line on standard output is "listening PORT"; every line is flushed.
"""
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse

lock = threading.Lock()
writes = 0
notes = {}
next_id = 1


def log(line):
    sys.stdout.write(line.encode("ascii", "backslashreplace").decode() + "\n")
    sys.stdout.flush()


def answer(status, body, closing, total=None):
    extra = "Connection: close\r\n" if closing else ""
    if total is not None:
        extra += "X-Total-Count: %d\r\n" % total
    data = body.encode()
    return ("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n"
            % (status, len(data), extra)).encode() + data


def make(fields):
    global next_id
    note = dict(fields)
    note["id"] = next_id
    notes[next_id] = note
    next_id += 1
    return note


def handle(method, target, body):
    """The status and body of the answer, and the write's count (0 for a
    read); a write is made before the fault is applied."""
    path, _, query = target.partition("?")
    if method == "GET":
        # A field given more than once matches any of its values.
        wanted = {}
        for k, v in urllib.parse.parse_qsl(query):
            if not k.startswith("_"):
                wanted.setdefault(k, set()).add(v)
        with lock:
            found = [n for n in notes.values()
                     if all(str(n.get(k)) in vs for k, vs in wanted.items())]
        return "200 OK", json.dumps(found), 0
    global writes
    with lock:
        writes += 1
        count = writes
        log("made %d %s %s" % (count, method, body.decode()))
        if method == "POST" and path == "/notes/bulk":
            made = [make(f) for f in json.loads(body)]
            return "201 Created", json.dumps({"ids": [n["id"] for n in made]}), count
        if method == "POST":
            return "201 Created", json.dumps(make(json.loads(body))), count
        if method == "PATCH":
            note = notes.get(int(path.rsplit("/", 1)[1]))
            if note is None:
                return "404 Not Found", "{}", count
            note.update(json.loads(body))
            return "200 OK", json.dumps(note), count
    return "405 Method Not Allowed", "{}", 0


def serve(c, connections, fault, n, delay):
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
            method, target = lines[0].split(" ")[:2]
            status, text, write = handle(method, target, body)
            if write and write == n:
                if fault == "fin":
                    c.shutdown(socket.SHUT_RDWR)
                    return
                if fault == "rst":
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if fault == "502":
                    status, text = "502 Bad Gateway", '{"error": "bad gateway"}'
                if fault == "slow":
                    time.sleep(8)
            total = len(json.loads(text)) if method == "GET" else None
            c.sendall(answer(status, text, connections == "close", total))
            if connections != "keep":
                time.sleep(delay / 1000.0)
                return


def main():
    connections, fault, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    delay = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    log("listening %d" % listener.getsockname()[1])
    while True:
        c, _ = listener.accept()
        threading.Thread(target=serve, args=(c, connections, fault, n, delay), daemon=True).start()


if __name__ == "__main__":
    main()
