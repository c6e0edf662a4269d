#!/usr/bin/python3
"""The agent server driven by the Python HTTP clients agents are built on (requests, httpx with
and without HTTP/2, aiohttp). Usage: python_clients.py PORT TOKEN. Prints one line per check and
exits 1 when any failed; a client whose module is missing is reported and skipped."""
import asyncio
import json
import sys
import threading

PORT, TOKEN = int(sys.argv[1]), sys.argv[2]
BASE = f"http://127.0.0.1:{PORT}/etapi"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else f": {detail}"), flush=True)
    if not condition:
        failures.append(name)


def error_code(body):
    try:
        return json.loads(body)["code"]
    except Exception:  # noqa: BLE001 - anything but the error body is a failure
        return None


# Past the 2 MiB JSON limit by far, so the server answers long before the body ends.
BIG = b'{"title":"big","content":"' + b"x" * (20 * 1024 * 1024) + b'"}'


def chunks():
    for at in range(0, len(BIG), 1 << 16):
        yield BIG[at:at + (1 << 16)]


def with_requests():
    try:
        import requests
    except ImportError:
        print("skip requests: not installed")
        return
    s = requests.Session()
    # A refusal of HEAD ends at its head: the next answer on the kept-alive connection is read whole.
    r = s.head(f"{BASE}/app-info")
    check("requests: HEAD without the token is 401 with no body", r.status_code == 401 and r.content == b"", r.content)
    r = s.get(f"{BASE}/app-info", headers=AUTH)
    check("requests: the GET after it on the same session", r.status_code == 200 and "api_version" in r.json(), r.text)
    r = s.head(f"{BASE}/notes", headers=AUTH)
    check("requests: HEAD on a GET route is an empty 404", r.status_code == 404 and r.content == b"", r.content)
    r = s.get(f"{BASE}/app-info", headers={"Authorization": f"bearer {TOKEN}"})
    check("requests: the scheme in lower case", r.status_code == 200, r.status_code)

    for name, body, extra in (("with a length", BIG, {}), ("chunked", chunks(), {})):
        r = s.post(f"{BASE}/notes", data=body, headers={**AUTH, "Content-Type": "application/json", **extra})
        check(f"requests: an upload over the limit {name} gets its 400",
              r.status_code == 400 and error_code(r.content) == "invalid" and "JSON payload" in r.json()["error"],
              (r.status_code, r.content[:200]))
    r = s.get(f"{BASE}/notes", headers=AUTH)
    check("requests: the session goes on after them", r.status_code == 200, r.status_code)

    # Every change of a note honours If-Match: a stale tag changes nothing, the current one works.
    note = s.post(f"{BASE}/notes", json={"title": "t", "content": "alpha beta"}, headers=AUTH).json()["id"]
    url = f"{BASE}/notes/{note}"

    def etag():
        r = s.get(url, headers=AUTH)
        return r.headers["ETag"], r.json()["content"]

    first, _ = etag()
    r = s.put(url, json={"content": "alpha beta gamma"}, headers={**AUTH, "If-Match": first})
    check("requests: PUT with the current tag", r.status_code == 200, r.text)
    stale = first
    now, content = etag()
    changes = [
        ("PUT", "", {"json": {"content": "lost"}}),
        ("POST", "/patch", {"json": [{"op": "append", "text": "lost"}]}),
        ("PUT", "/pvx", {"data": "\u00a7t\nlost".encode(), "headers": {"Content-Type": "text/x-pvx"}}),
        ("POST", "/highlights", {"json": {"text": "alpha"}}),
        ("DELETE", "/highlights", {"json": {"text": "alpha"}}),
        ("POST", "/worklogs", {"json": {"quote": "alpha"}}),
        ("DELETE", "", {}),
    ]
    for method, tail, kwargs in changes:
        headers = {**AUTH, **kwargs.pop("headers", {}), "If-Match": stale}
        r = s.request(method, url + tail, headers=headers, **kwargs)
        check(f"requests: {method} {tail or '/'} with a stale tag is 412",
              r.status_code == 412 and error_code(r.content) == "precondition_failed", (r.status_code, r.content))
    check("requests: nothing changed under the stale tags", etag() == (now, content), etag())
    r = s.put(url, json={"content": "x"}, headers={**AUTH, "If-Match": "*"})
    check("requests: * on a note that exists", r.status_code == 200, r.text)
    missing = s.put(f"{BASE}/notes/no-such-note", json={"content": "x"}, headers={**AUTH, "If-Match": "*"})
    check("requests: * on a note that does not exist is 412", missing.status_code == 412, missing.status_code)

    # Two writers holding one tag: the check and the write share one hold of the lock.
    for round_ in range(10):
        tag, _ = etag()
        statuses = []

        def write(text):
            with requests.Session() as own:
                statuses.append(own.put(url, json={"content": text}, headers={**AUTH, "If-Match": tag}).status_code)

        writers = [threading.Thread(target=write, args=(f"round {round_} writer {i}",)) for i in range(2)]
        for w in writers:
            w.start()
        for w in writers:
            w.join()
        if sorted(statuses) != [200, 412]:
            check("requests: two writers with one tag: one 200, one 412", False, (round_, statuses))
            break
    else:
        check("requests: two writers with one tag: one 200, one 412", True)
    r = s.delete(url, headers={**AUTH, "If-Match": etag()[0]})
    check("requests: DELETE with the current tag", r.status_code == 200, r.text)


def with_httpx():
    try:
        import httpx
    except ImportError:
        print("skip httpx: not installed")
        return
    modes = [("httpx", {})]
    try:
        import h2  # noqa: F401
        modes.append(("httpx http2", {"http2": True}))
    except ImportError:
        print("skip httpx http2: h2 not installed")
    for label, options in modes:
        with httpx.Client(**options, timeout=30) as c:
            r = c.head(f"{BASE}/app-info")
            check(f"{label}: HEAD without the token is 401", r.status_code == 401 and r.content == b"", r.content)
            try:
                r = c.get(f"{BASE}/app-info", headers=AUTH)
                check(f"{label}: the GET after it on the same connection", r.status_code == 200, r.status_code)
            except httpx.HTTPError as error:
                check(f"{label}: the GET after it on the same connection", False, repr(error))
            for name, body in (("with a length", BIG), ("chunked", chunks())):
                try:
                    r = c.post(f"{BASE}/notes", content=body, headers={**AUTH, "Content-Type": "application/json"})
                    check(f"{label}: an upload over the limit {name} gets its 400",
                          r.status_code == 400 and error_code(r.content) == "invalid", (r.status_code, r.content[:200]))
                except httpx.HTTPError as error:
                    check(f"{label}: an upload over the limit {name} gets its 400", False, repr(error))
            note = c.post(f"{BASE}/notes", json={"title": "h", "content": "c"}, headers=AUTH).json()["id"]
            r = c.put(f"{BASE}/notes/{note}", json={"content": "d"}, headers={**AUTH, "If-Match": '"stale"'})
            check(f"{label}: a stale If-Match is 412", r.status_code == 412, r.status_code)

    async def run_async():
        async with httpx.AsyncClient(timeout=30) as c:
            r = await c.head(f"{BASE}/app-info")
            r2 = await c.get(f"{BASE}/app-info", headers=AUTH)
            check("httpx async: HEAD refusal, then a GET", r.status_code == 401 and r2.status_code == 200,
                  (r.status_code, r2.status_code))
            r = await c.post(f"{BASE}/notes", content=BIG, headers={**AUTH, "Content-Type": "application/json"})
            check("httpx async: an upload over the limit gets its 400", r.status_code == 400, r.status_code)

    try:
        asyncio.run(run_async())
    except httpx.HTTPError as error:
        check("httpx async: HEAD refusal, then a GET", False, repr(error))


def with_aiohttp():
    try:
        import aiohttp
    except ImportError:
        print("skip aiohttp: not installed")
        return

    async def run():
        async with aiohttp.ClientSession() as s:
            async with s.head(f"{BASE}/app-info") as r:
                head = r.status
            async with s.get(f"{BASE}/app-info", headers=AUTH) as r:
                check("aiohttp: HEAD refusal, then a GET", head == 401 and r.status == 200, (head, r.status))

            async def one(i):
                async with s.get(f"{BASE}/notes", headers=AUTH) as r:
                    await r.read()
                    return r.status

            statuses = await asyncio.gather(*(one(i) for i in range(100)))
            check("aiohttp: 100 concurrent tasks", statuses == [200] * 100, set(statuses))

            async def gen():
                for piece in chunks():
                    yield piece

            for name, body in (("with a length", BIG), ("chunked", gen())):
                try:
                    async with s.post(f"{BASE}/notes", data=body,
                                      headers={**AUTH, "Content-Type": "application/json"}) as r:
                        text = await r.read()
                        check(f"aiohttp: an upload over the limit {name} gets its 400",
                              r.status == 400 and error_code(text) == "invalid", (r.status, text[:200]))
                except aiohttp.ClientError as error:
                    check(f"aiohttp: an upload over the limit {name} gets its 400", False, repr(error))

    asyncio.run(run())


for client in (with_requests, with_httpx, with_aiohttp):
    try:
        client()
    except Exception as error:  # noqa: BLE001 - a client that broke is a failed check
        check(f"{client.__name__} ran", False, repr(error))
sys.exit(1 if failures else 0)
