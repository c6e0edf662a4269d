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


def run_clients(*clients):
    """Runs each client's checks (a client that breaks is a failed check) and exits."""
    for client in clients:
        try:
            client()
        except Exception as error:  # noqa: BLE001
            check(f"{client.__name__} ran", False, repr(error))
    sys.exit(1 if failures else 0)
