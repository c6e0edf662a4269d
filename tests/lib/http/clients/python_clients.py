#!/usr/bin/python3
"""The HTTP server driven by the Python HTTP clients agents are built on (requests, httpx with
and without HTTP/2, aiohttp), on the test routes below /api. Usage: python_clients.py PORT TOKEN.
Prints one line per check and exits 1 when any failed; a client whose module is missing is
reported and skipped."""
import asyncio
import os
import sys

# The shared checks sit with the test support; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from client_checks import check, error_code, httpx_clients, requests_session, run_clients  # noqa: E402

PORT, TOKEN = int(sys.argv[1]), sys.argv[2]
BASE = f"http://127.0.0.1:{PORT}/api"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
JSON = {**AUTH, "Content-Type": "application/json"}


# Past the 2 MiB JSON limit by far, so the server answers long before the body ends.
BIG = b'{"title":"big","content":"' + b"x" * (20 * 1024 * 1024) + b'"}'


def chunks():
    for at in range(0, len(BIG), 1 << 16):
        yield BIG[at:at + (1 << 16)]


def with_requests():
    s = requests_session()
    if s is None:
        return
    # A refusal of HEAD ends at its head: the next answer on the kept-alive connection is read whole.
    r = s.head(f"{BASE}/info")
    check("requests: HEAD without the token is 401 with no body", r.status_code == 401 and r.content == b"", r.content)
    r = s.get(f"{BASE}/info", headers=AUTH)
    check("requests: the GET after it on the same session", r.status_code == 200 and "name" in r.json(), r.text)
    r = s.head(f"{BASE}/items/a", headers=AUTH)
    check("requests: HEAD on a GET route is an empty 404", r.status_code == 404 and r.content == b"", r.content)
    r = s.get(f"{BASE}/info", headers={"Authorization": f"bearer {TOKEN}"})
    check("requests: the scheme in lower case", r.status_code == 200, r.status_code)

    for name, body in (("with a length", BIG), ("chunked", chunks())):
        r = s.post(f"{BASE}/items", data=body, headers=JSON)
        check(f"requests: an upload over the limit {name} gets its 400",
              r.status_code == 400 and error_code(r.content) == "invalid" and "JSON payload" in r.json()["error"],
              (r.status_code, r.content[:200]))
    r = s.get(f"{BASE}/items/after", headers=AUTH)
    check("requests: the session goes on after them", r.status_code == 200 and r.json() == "after", r.text)


def with_httpx():
    clients = httpx_clients()
    if not clients:
        return
    import httpx

    for label, c in clients:
        with c:
            r = c.head(f"{BASE}/info")
            check(f"{label}: HEAD without the token is 401", r.status_code == 401 and r.content == b"", r.content)
            try:
                r = c.get(f"{BASE}/info", headers=AUTH)
                check(f"{label}: the GET after it on the same connection", r.status_code == 200, r.status_code)
            except httpx.HTTPError as error:
                check(f"{label}: the GET after it on the same connection", False, repr(error))
            for name, body in (("with a length", BIG), ("chunked", chunks())):
                try:
                    r = c.post(f"{BASE}/items", content=body, headers=JSON)
                    check(f"{label}: an upload over the limit {name} gets its 400",
                          r.status_code == 400 and error_code(r.content) == "invalid", (r.status_code, r.content[:200]))
                except httpx.HTTPError as error:
                    check(f"{label}: an upload over the limit {name} gets its 400", False, repr(error))
            r = c.post(f"{BASE}/items", json={"title": "h"}, headers=AUTH)
            check(f"{label}: a body within the limit after them", r.status_code == 201 and r.json() == {"title": "h"},
                  (r.status_code, r.content[:200]))

    async def run_async():
        async with httpx.AsyncClient(timeout=30) as c:
            r = await c.head(f"{BASE}/info")
            r2 = await c.get(f"{BASE}/info", headers=AUTH)
            check("httpx async: HEAD refusal, then a GET", r.status_code == 401 and r2.status_code == 200,
                  (r.status_code, r2.status_code))
            r = await c.post(f"{BASE}/items", content=BIG, headers=JSON)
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
            async with s.head(f"{BASE}/info") as r:
                head = r.status
            async with s.get(f"{BASE}/info", headers=AUTH) as r:
                check("aiohttp: HEAD refusal, then a GET", head == 401 and r.status == 200, (head, r.status))

            async def one(i):
                async with s.get(f"{BASE}/items/{i}", headers=AUTH) as r:
                    return r.status, await r.read()

            answers = await asyncio.gather(*(one(i) for i in range(100)))
            check("aiohttp: 100 concurrent tasks", answers == [(200, f'"{i}"'.encode()) for i in range(100)],
                  set(status for status, _ in answers))

            async def gen():
                for piece in chunks():
                    yield piece

            for name, body in (("with a length", BIG), ("chunked", gen())):
                try:
                    async with s.post(f"{BASE}/items", data=body, headers=JSON) as r:
                        text = await r.read()
                        check(f"aiohttp: an upload over the limit {name} gets its 400",
                              r.status == 400 and error_code(text) == "invalid", (r.status, text[:200]))
                except aiohttp.ClientError as error:
                    check(f"aiohttp: an upload over the limit {name} gets its 400", False, repr(error))

    asyncio.run(run())


run_clients(with_requests, with_httpx, with_aiohttp)
