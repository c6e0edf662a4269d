"""What the scripts that drive a server through outside HTTP clients share: a line for each
check ("ok" or "FAIL" and its name), and an exit code that is 1 when any failed."""
import json
import sys

failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else f": {detail}"), flush=True)
    if not condition:
        failures.append(name)


def error_code(body):
    """The "code" of an error body; None for anything else."""
    try:
        return json.loads(body)["code"]
    except Exception:  # noqa: BLE001 - anything but the error body is a failure
        return None


def requests_session():
    """A session of requests; None without it, which is reported."""
    try:
        import requests
    except ImportError:
        print("skip requests: not installed")
        return None
    return requests.Session()


def httpx_clients():
    """An httpx client over HTTP/1.1 and, with h2 installed, one over HTTP/2, each with its label;
    none without httpx. What is missing is reported."""
    try:
        import httpx
    except ImportError:
        print("skip httpx: not installed")
        return []
    clients = [("httpx", httpx.Client(timeout=30))]
    try:
        import h2  # noqa: F401
        clients.append(("httpx http2", httpx.Client(http2=True, timeout=30)))
    except ImportError:
        print("skip httpx http2: h2 not installed")
    return clients


def run_clients(*clients):
    """Runs each client's checks (a client that breaks is a failed check) and exits."""
    for client in clients:
        try:
            client()
        except Exception as error:  # noqa: BLE001
            check(f"{client.__name__} ran", False, repr(error))
    sys.exit(1 if failures else 0)
