"""A small REST service of contacts, to try adaptor files on a service that
is not json-server: pages numbered from 1, records under "data.items",
string ids, PATCH for updates. Python's standard library only; it listens
on 127.0.0.1 and keeps everything in memory.

    python3 pages-service.py 8100

GET /contacts?page=<n>&per_page=<m>
    The page <n> (from 1; 0 or less is refused with 400) of <m> contacts
    (5 when not given, at most 100), in the order of their ids. A parameter
    named after a field filters: `city=Ankara` keeps the contacts of that
    city, `city_in=Ankara,Izmir` those of any of the cities listed, and two
    filters (`city=Ankara&name=Ada Berg`) those that pass both. Every
    answer says where the reader is in several ways at once; an adaptor
    file reads the one it is written for:

        {"data": {"items": [...], "total": 12, "next": "<URL of the next page>" or null},
         "meta": {"page": 1, "last_page": false, "has_more": true}}

    and the header X-Total-Count holds the total too.
POST /contacts            creates a contact from the JSON object sent; its
                          new id is in the answer.
PATCH /contacts/<id>      changes the fields sent of one contact.
POST /contacts/batch      creates a contact from each JSON object of the
                          JSON array sent, in its order, and answers 201
                          {"ids": [<new id>, ...]}, one id for each, in the
                          same order.
PATCH /contacts/batch     changes the fields sent of each contact of the
                          JSON array sent, each object naming its contact
                          by "id"; answers {"ids": [...]}. A batch naming a
                          contact that is not there is refused whole (400),
                          changing none.
GET /contacts/batch       the bodies the two batch routes were sent, oldest
                          first, as texts: what a run sent, byte for byte.

GET /feed?limit=<m>&cursor=<token>
    The same contacts, the way services that page by a token answer:
    <m> contacts (5 when not given, at most 100) under "results", and under
    "next_cursor" an opaque token to send back as `cursor` for the ones
    after them (null after the last). Filters as for /contacts. A token
    this service did not give is refused with 400.

        {"results": [...], "next_cursor": "Y29udGFjdHM6NQ"}

GET /keyed/contacts?...    The same as GET /contacts (and GET /keyed/feed
GET /keyed/feed?...       as GET /feed), for a reader that
                          sends the service's API key in the header
                          X-Api-Key and its access code in X-Access, as
                          services that hand out keys ask: the key is
                          "guide-key-7Qm2", the code "guide-access-51".
                          A wrong or missing key is refused with 401, a
                          wrong code with 403; like some services, the
                          refusal quotes what it was sent.
POST /faults              the next `count` requests (GET /requests, DELETE
                          /requests and POST /faults aside) whose line (as
                          GET /requests lists it) holds `match` are answered
                          with `status` and the header Retry-After:
                          `retry_after`, when sent: {"status": 429,
                          "count": 2, "retry_after": "1", "match": "email"},
                          as a busy service answers. {"count": 0} ends it.
POST /parcels             keeps the body exactly as it was sent, and
                          answers {"id": <n>} (from 1).
GET /parcels/sent         the bodies POST /parcels kept, oldest first, as
                          texts: what a write sent, byte for byte.
GET /parcels              parcels as services that count time in seconds
                          send them: {"items": [{"id": 1, "shipped":
                          1711848600, ...}]}, "shipped" a JSON number of
                          seconds since 1970-01-01 UTC.
GET /zeros?count=<n>      a JSON array of <n> zeros (at most 10,000,000),
                          as a service that sends a whole history in one
                          answer: [0, 0, ...].
GET /requests             the requests served so far, oldest first, as
                          "METHOD /path?query" lines: what a run sent.
DELETE /requests          forgets them.
"""

import base64
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

FIELDS = ("id", "name", "email", "city")
CONTACTS = [
    {"id": "c01", "name": "Ada Berg", "email": "ada@example.test", "city": "Ankara"},
    {"id": "c02", "name": "Bruno Costa", "email": "bruno@example.test", "city": "Izmir"},
    {"id": "c03", "name": "Chloé Martin", "email": "chloe@example.test", "city": "Bursa"},
    {"id": "c04", "name": "Dmitri Orlov", "email": "dmitri@example.test", "city": "Ankara"},
    {"id": "c05", "name": "Emma Lind", "email": "emma@example.test", "city": "Izmir"},
    {"id": "c06", "name": "Farid Haddad", "email": "farid@example.test", "city": "Antalya"},
    {"id": "c07", "name": "Greta Jürgens", "email": "greta@example.test", "city": "Ankara"},
    {"id": "c08", "name": "Hiro Tanaka", "email": "hiro@example.test", "city": "Bursa"},
    {"id": "c09", "name": "Ines Duarte", "email": "ines@example.test", "city": "Izmir"},
    {"id": "c10", "name": "Jonas Weber", "email": "jonas@example.test", "city": "Ankara"},
    {"id": "c11", "name": "Kalinda Moore", "email": "kalinda@example.test", "city": "Konya"},
    {"id": "c12", "name": "Lena Novak", "email": "lena@example.test", "city": "Izmir"},
]
PARCELS = [
    {"id": 1, "label": "Books", "shipped": 1711848600},
    {"id": 2, "label": "Tea", "shipped": 1719792000},
]
SENT_PARCELS = []
SENT_BATCHES = []
LOCK = threading.Lock()
REQUESTS = []
FAULT = {"status": 429, "count": 0, "retry_after": None, "match": ""}
API_KEY = "guide-key-7Qm2"
ACCESS_CODE = "guide-access-51"


def cursor_for(position):
    return base64.urlsafe_b64encode(b"contacts:%d" % position).decode("ascii").rstrip("=")


def position_of(cursor):
    """The position a token stands for, or None for a token not given here."""
    try:
        text = base64.urlsafe_b64decode(cursor + "=" * (-len(cursor) % 4)).decode("ascii")
        kind, position = text.split(":")
        return int(position) if kind == "contacts" and int(position) >= 0 else None
    except ValueError:
        return None


def passes(contact, query):
    for field in FIELDS:
        value = str(contact.get(field))
        if field in query and value != query[field][-1]:
            return False
        if field + "_in" in query and value not in query[field + "_in"][-1].split(","):
            return False
    return True


class Handler(BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        pass  # quiet: GET /requests tells what was asked

    def answer(self, status, body, headers=()):
        text = json.dumps(body, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(text)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(text)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            value = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return None
        return value if isinstance(value, dict) else None

    def batch(self):
        """The JSON array of objects sent, and the text it came as, or
        (None, text)."""
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode("utf-8", errors="replace")
        try:
            value = json.loads(raw)
        except ValueError:
            return None, raw
        if not isinstance(value, list) or not all(isinstance(item, dict) for item in value):
            return None, raw
        return value, raw

    def route(self, method):
        """The address and parameters of the request, or None once a fault
        set by POST /faults has been answered in its place."""
        url = urlsplit(self.path)
        if url.path in ("/requests", "/faults"):
            return url, parse_qs(url.query, keep_blank_values=True)
        line = method + " " + self.path
        with LOCK:
            REQUESTS.append(line)
            faulty = FAULT["count"] > 0 and FAULT["match"] in line
            if faulty:
                FAULT["count"] -= 1
                fault = dict(FAULT)
        if faulty:
            headers = [("Retry-After", fault["retry_after"])] if fault["retry_after"] else []
            self.answer(fault["status"], {"error": "too many requests, try again later"}, headers)
            return None
        return url, parse_qs(url.query, keep_blank_values=True)

    def feed(self, query):
        try:
            limit = int(query.get("limit", ["5"])[-1])
        except ValueError:
            return self.answer(400, {"error": "limit is a whole number"})
        if not 1 <= limit <= 100:
            return self.answer(400, {"error": "limit is 1 to 100"})
        start = 0
        if "cursor" in query:
            start = position_of(query["cursor"][-1])
            if start is None:
                return self.answer(400, {"error": "unknown cursor"})
        with LOCK:
            chosen = [c for c in CONTACTS if passes(c, query)]
        items = chosen[start : start + limit]
        following = cursor_for(start + limit) if start + limit < len(chosen) else None
        self.answer(200, {"results": items, "next_cursor": following})

    def do_GET(self):
        routed = self.route("GET")
        if routed is None:
            return
        url, query = routed
        if url.path == "/requests":
            with LOCK:
                return self.answer(200, list(REQUESTS))
        path = url.path
        if path in ("/keyed/contacts", "/keyed/feed"):
            key = self.headers.get("X-Api-Key") or ""
            if key != API_KEY:
                return self.answer(401, {"error": "unknown API key '%s'" % key})
            code = self.headers.get("X-Access") or ""
            if code != ACCESS_CODE:
                return self.answer(403, {"error": "access code '%s' does not open this service" % code})
            path = path[len("/keyed") :]
        if path == "/feed":
            return self.feed(query)
        if path == "/parcels":
            return self.answer(200, {"items": PARCELS})
        if path == "/parcels/sent":
            with LOCK:
                return self.answer(200, list(SENT_PARCELS))
        if path == "/contacts/batch":
            with LOCK:
                return self.answer(200, list(SENT_BATCHES))
        if path == "/zeros":
            try:
                count = int(query.get("count", ["0"])[-1])
            except ValueError:
                return self.answer(400, {"error": "count is a whole number"})
            if not 0 <= count <= 10_000_000:
                return self.answer(400, {"error": "count is 0 to 10,000,000"})
            return self.answer(200, [0] * count)
        if path != "/contacts":
            return self.answer(404, {"error": "no such path"})
        try:
            page = int(query.get("page", ["1"])[-1])
            per_page = int(query.get("per_page", ["5"])[-1])
        except ValueError:
            return self.answer(400, {"error": "page and per_page are whole numbers"})
        if page < 1:
            return self.answer(400, {"error": "page starts at 1"})
        if not 1 <= per_page <= 100:
            return self.answer(400, {"error": "per_page is 1 to 100"})
        with LOCK:
            chosen = [c for c in CONTACTS if passes(c, query)]
        total = len(chosen)
        items = chosen[(page - 1) * per_page : page * per_page]
        more = page * per_page < total
        following = {k: v for k, v in query.items() if k != "page"}
        following["page"] = [str(page + 1)]
        host = self.headers.get("Host") or "127.0.0.1:%d" % self.server.server_port
        next_url = "http://%s%s?%s" % (host, url.path, urlencode(following, doseq=True)) if more else None
        self.answer(
            200,
            {
                "data": {"items": items, "total": total, "next": next_url},
                "meta": {"page": page, "last_page": not more, "has_more": more},
            },
            [("X-Total-Count", str(total))],
        )

    def do_POST(self):
        routed = self.route("POST")
        if routed is None:
            return
        url, _ = routed
        if url.path == "/faults":
            sent = self.body()
            if sent is None:
                return self.answer(400, {"error": "send a JSON object"})
            with LOCK:
                FAULT.update(
                    status=int(sent.get("status", 429)),
                    count=int(sent.get("count", 1)),
                    retry_after=None if sent.get("retry_after") is None else str(sent["retry_after"]),
                    match=str(sent.get("match", "")),
                )
                return self.answer(200, dict(FAULT))
        if url.path == "/parcels":
            raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            with LOCK:
                SENT_PARCELS.append(raw.decode("utf-8", errors="replace"))
                return self.answer(201, {"id": len(SENT_PARCELS)})
        if url.path == "/contacts/batch":
            sent, raw = self.batch()
            with LOCK:
                SENT_BATCHES.append(raw)
                if sent is None:
                    return self.answer(400, {"error": "send a JSON array of objects"})
                ids = []
                for item in sent:
                    contact = {f: item.get(f) for f in FIELDS if f != "id"}
                    contact["id"] = "c%02d" % (len(CONTACTS) + 1)
                    CONTACTS.append(contact)
                    ids.append(contact["id"])
            return self.answer(201, {"ids": ids})
        if url.path != "/contacts":
            return self.answer(404, {"error": "no such path"})
        sent = self.body()
        if sent is None:
            return self.answer(400, {"error": "send a JSON object"})
        with LOCK:
            contact = {f: sent.get(f) for f in FIELDS if f != "id"}
            contact["id"] = "c%02d" % (len(CONTACTS) + 1)
            CONTACTS.append(contact)
        self.answer(201, contact)

    def do_PATCH(self):
        routed = self.route("PATCH")
        if routed is None:
            return
        url, _ = routed
        if url.path == "/contacts/batch":
            sent, raw = self.batch()
            with LOCK:
                SENT_BATCHES.append(raw)
                if sent is None:
                    return self.answer(400, {"error": "send a JSON array of objects"})
                by_id = {contact["id"]: contact for contact in CONTACTS}
                missing = [json.dumps(item.get("id")) for item in sent if not isinstance(item.get("id"), str) or item["id"] not in by_id]
                if missing:
                    return self.answer(400, {"error": "no contact " + ", ".join(missing)})
                for item in sent:
                    by_id[item["id"]].update({f: item[f] for f in FIELDS if f in item and f != "id"})
            return self.answer(200, {"ids": [item["id"] for item in sent]})
        parts = url.path.split("/")
        sent = self.body()
        if len(parts) != 3 or parts[1] != "contacts" or sent is None:
            return self.answer(400, {"error": "PATCH /contacts/<id> with a JSON object"})
        with LOCK:
            for contact in CONTACTS:
                if contact["id"] == parts[2]:
                    contact.update({f: sent[f] for f in FIELDS if f in sent and f != "id"})
                    return self.answer(200, contact)
        self.answer(404, {"error": "no contact " + parts[2]})

    def do_DELETE(self):
        routed = self.route("DELETE")
        if routed is None:
            return
        url, _ = routed
        if url.path != "/requests":
            return self.answer(404, {"error": "no such path"})
        with LOCK:
            REQUESTS.clear()
        self.answer(200, [])


if __name__ == "__main__":
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.serve_forever()
