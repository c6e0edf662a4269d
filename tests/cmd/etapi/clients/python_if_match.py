#!/usr/bin/python3
"""The agent's note routes and If-Match, driven by the Python HTTP clients agents are built on
(requests, httpx with and without HTTP/2). Usage: python_if_match.py PORT TOKEN. Prints one line
per check and exits 1 when any failed; a client whose module is missing is reported and skipped."""
import os
import sys
import threading

# The shared checks sit with the test support; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from client_checks import check, error_code, httpx_clients, requests_session, run_clients  # noqa: E402

PORT, TOKEN = int(sys.argv[1]), sys.argv[2]
BASE = f"http://127.0.0.1:{PORT}/etapi"
AUTH = {"Authorization": f"Bearer {TOKEN}"}


def with_requests():
    s = requests_session()
    if s is None:
        return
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
            with requests_session() as own:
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
    for label, c in httpx_clients():
        with c:
            note = c.post(f"{BASE}/notes", json={"title": "h", "content": "c"}, headers=AUTH).json()["id"]
            r = c.put(f"{BASE}/notes/{note}", json={"content": "d"}, headers={**AUTH, "If-Match": '"stale"'})
            check(f"{label}: a stale If-Match is 412", r.status_code == 412, r.status_code)


run_clients(with_requests, with_httpx)
