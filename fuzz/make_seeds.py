#!/usr/bin/env python3
"""Builds the seed corpus of each fuzz target from the test fixtures.

Run from anywhere; writes fuzz/corpus/<target>/<sha1 of content>. Seeds are
kept few and small: the fuzzer grows its own corpus in build/fuzz/corpus.
Fixing inputs found later are added by hand beside these (named fix-*).
The connection_import, project_import and adaptor_import seeds are archives made by the
product's own export and from the project fixtures: each target writes its
own (VX_FUZZ_WRITE_SEEDS=<folder>, see its header).
"""
import hashlib
import json
import random
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FIX = ROOT / "tests" / "fixtures"
OUT = ROOT / "fuzz" / "corpus"
LIMIT = 60


def jsonl(name):
    with open(FIX / "pyvalues" / name, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def pick(items, limit=LIMIT, longest=2048):
    items = [i for i in dict.fromkeys(items) if len(i) <= longest]
    random.Random(39).shuffle(items)
    return items[:limit]


def write(target, seeds, longest=2048):
    folder = OUT / target
    folder.mkdir(parents=True, exist_ok=True)
    for seed in pick(seeds, longest=longest):
        data = seed.encode("utf-8", "surrogatepass") if isinstance(seed, str) else seed
        (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main():
    write("json", [row[1] for row in jsonl("json_loads.jsonl")])

    cases = json.loads((FIX / "jsonpath" / "jsonpath_cases.json").read_text())["cases"]
    write("jsonpath", [c["path"] for c in cases])

    write("decimal", [row[1] for row in jsonl("decimal.jsonl") if isinstance(row[1], str)]
          + [row[1] for row in jsonl("isoformat.jsonl")])

    dates = []
    for line in (FIX / "free_dates" / "cases.tsv").read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            dates.append(line.split("\t")[0])
    write("dates_prices", dates + ["£10.00", "1.234,50 EUR", "USD 12", "-$1,000.5", "12 €"])

    texts = [c["text"] for c in json.loads((FIX / "csv" / "read_texts.json").read_text())]
    write("csv", texts + ["a\x1fb\x1e\x1fc\"d\x1e\r\n"])

    # First byte: code, label, table and record choices (all on: 0xf0 | n).
    sql = [
        "(1406, \"Data too long for column 'name' at row 1\")\n[SQL: INSERT INTO people (name) VALUES (%s)]"
        "\n[parameters: ('Alexander',)]\n(Background on this error at: https://sqlalche.me/e/20/gkpj)",
        "ORA-12899: value too large for column \"APP\".\"PEOPLE\".\"name\" (actual: 9, maximum: 5)",
        "[22001] String or binary data would be truncated in table 'db.dbo.people', column 'name'. "
        "Truncated value: 'Alexa'. (2628)",
        "(1264, \"Out of range value for column 'age' at row 1\")",
        "(1292, \"Incorrect datetime value: '1999-02-30 10:00' for column 'born' at row 1\")",
        "ORA-01400: cannot insert NULL into (\"APP\".\"PEOPLE\".\"NAME\")",
        "[23000] Cannot insert the value NULL into column 'name', table 'db.dbo.people'; column does not "
        "allow nulls. INSERT fails. (515)",
        "NOT NULL constraint failed: people.name",
        "(1062, \"Duplicate entry '7' for key 'PRIMARY'\")",
        "duplicate key value violates unique constraint \"people_pkey\"\nDETAIL:  Key (id)=(7) already exists.",
        "(1452, 'Cannot add or update a child row: a foreign key constraint fails (`db`.`orders`, CONSTRAINT "
        "`fk_person` FOREIGN KEY (`person_id`) REFERENCES `people` (`id`))')",
        "ORA-02292: integrity constraint (APP.FK_PERSON) violated - child record found",
        "insert or update on table \"orders\" violates foreign key constraint \"orders_person_id_fkey\"",
        "(3819, \"Check constraint 'age_ok' is violated.\")",
        "new row for relation \"people\" violates check constraint \"age_ok\"",
        "[22003] Arithmetic overflow error converting expression to data type int. (8115)",
    ]
    write("sql_errors", [chr(0xF0 | (i % 12)) .encode("latin-1") + t.encode() for i, t in enumerate(sql)])

    # First byte: odd is strict parsing.
    queries = [
        "[age] > 30", "[name] = 'Ann' AND [age] >= 18", "[age] < 10 OR [age] > 60 OR [name] CONTAINS 'o'",
        "([age] < 10 OR [age] > 60) AND [status] != 'gone'", "NOT [status] = 'gone' AND [id] IN [1, 2, 3]",
        "[age] > 1 AND NOT ([name] = 'Bo' OR [id] <= 2)", "[joined] > today()", "[a b] = 'x OR y'",
        "[status] IS NULL", "[status] IS NOT NULL OR [amount] <= 2.5", "(([id] = 1))", "[name]='x'",
        "[extra] = limit * 2",
    ]
    write("filter_query", [b"\x01" + q.encode() for q in queries] + [b"\x00" + q.encode() for q in queries[:4]])
    # Far deeper and longer than the parser's nesting bound, up to the
    # target's largest input (fuzz/filter_query.options).
    shapes = [
        "(" * 15000 + "[age] > 30" + ")" * 15000,
        "NOT " * 15000 + "[age] > 30",
        " AND ".join(["[id]=1"] * 5000),
        " OR ".join(["[age]>1"] * 5000),
        "NOT (" * 150 + " AND ".join(["[id]=1"] * 1000) + ")" * 150,
    ]
    write("filter_query", [b"\x01" + q.encode() for q in shapes], longest=65536)

    formulas = []
    with open(FIX / "formula_python" / "cases.jsonl", encoding="utf-8") as f:
        formulas = [json.loads(line)["formula"] for line in f if line.strip()]
    formulas += ["[Name] + ' ' + [First Name]", "[Price] * rate", "len([Tags]) if flag else limit",
                 "[x * 2 for x in items]", "str([Age]).zfill(5)", "[Missing]", "name.upper()[:3]"]
    write("formula", formulas)
    common = ('adaptor_name="A" name="L" id="l1" metadata_cache_enabled="True" '
              'connection_details="{&quot;path&quot;: &quot;/csv&quot;}" ')
    xml = [
        '<connection adaptor_id="db" adaptor_name="A" name="L" id="l1" connection_details="{&quot;connection_string'
        '&quot;: &quot;postgresql+asyncpg://h/db&quot;}" metadata_cache_enabled="False" max_threads="4"/>',
        '<connection adaptor_id="db" adaptor_name="A" name="L" id="l1" db_type="SQLITE" db_driver="pysqlite" '
        'connection_details="{}" metadata_cache_enabled="True"/>',
        '<connection ' + common + 'adaptor_id="api" verify_ssl="true" default_timeout_seconds="5"/>',
        '<connection ' + common + 'adaptor_id="csv" max_threads="8" proxy_id="p"/>',
        '<connection adaptor_id="x" adaptor_name="A" name="L" id="1" metadata_cache_enabled="True" '
        'encrypted_connection_details="!!"/>',
        '<?xml version="1.0"?><!DOCTYPE c [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>'
        '<c adaptor_id="db" adaptor_name="&b;" name="L" id="1" metadata_cache_enabled="True" connection_details="{}"/>',
        '<?xml version="1.0"?><!DOCTYPE c SYSTEM "http://127.0.0.1:9/x.dtd"><c adaptor_id="db"/>',
    ]
    write("connection_xml", xml)

    # CSV files as bytes, in each encoding the detection tells apart.
    table = "id,name,note\r\n1,Zoë,\"a, b\"\r\n2,Łukasz,\"line\r\nbreak\"\n\n3,€5,\n"
    write("csv_file", [table.encode("utf-8"), b"\xef\xbb\xbf" + table.encode("utf-8"),
                       b"\xff\xfe" + table.encode("utf-16-le"), b"\xfe\xff" + table.encode("utf-16-be"),
                       table.encode("utf-16-le"), table.replace("Ł", "L").encode("cp1252"),
                       b"a;b\r1;2\r", b"", b"\x81\x8d", "h\nx".encode("utf-8") + b"\xe2\x82"])

    # Whole connections: requests one after another, as a client sends them.
    host = "Host: localhost:8000\r\n"
    part = ("--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ca.pem\"\r\n"
            "Content-Type: application/x-pem-file\r\n\r\n-----BEGIN CERTIFICATE-----\nAAAA\n"
            "-----END CERTIFICATE-----\n\r\n--b--\r\n")
    requests = [
        "GET /api/certificates HTTP/1.1\r\n" + host + "\r\n",
        "GET /check-loop HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n"
        "GET /api/formula-functions HTTP/1.1\r\n" + host + "\r\n",
        "POST /api/certificates HTTP/1.1\r\n" + host + "Origin: http://localhost:8000\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n%s" % (len(part), part),
        "DELETE /api/certificates/ca.pem HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
        "DELETE /api/certificates/..%2F..%2Fx HTTP/1.1\r\n" + host + "\r\n",
        "GET /api/logs/app?last_n=3&before_offset=10 HTTP/1.1\r\n" + host + "\r\n",
        "GET /api/logs?path=%2Fetc%2Fpasswd&last_n=x HTTP/1.1\r\n" + host + "\r\n",
        "GET /api/logs/download HTTP/1.1\r\n" + host + "\r\n",
        "GET /static/logos/logo.svg HTTP/1.1\r\n" + host + "Range: bytes=2-3\r\n\r\n",
        "GET /_app/immutable/start.js HTTP/1.1\r\n" + host + "Range: bytes=-100\r\n\r\n",
        "HEAD /static/../index.html HTTP/1.1\r\n" + host + "\r\n",
        "GET /projects/7?x=1 HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n\r\n",
        "GET /api/certificates HTTP/1.1\r\nHost: evil.example\r\n\r\n",
        "POST /api/certificates HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
        "OPTIONS /api/certificates HTTP/1.1\r\n" + host + "Origin: http://localhost:8000\r\n"
        "Access-Control-Request-Method: POST\r\n\r\n",
        "POST /api/certificates HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "PUT /api/certificates HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 99999999\r\n\r\n",
        "BREW /api HTTP/1.1\r\n" + host + "\r\n",
    ]
    write("http", requests)

if __name__ == "__main__":
    main()
