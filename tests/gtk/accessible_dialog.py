#!/usr/bin/python3
# Reads a dialog the way a screen reader does, through at-spi: waits until the program with
# process id PID shows a window of the role alert or dialog whose accessible name is TITLE and
# which is the active window, then prints one JSON line with what at-spi says of it: its role,
# name and description, the texts of its labels, and which button has the focus and which is
# the default. Exit 1 (with a line on standard error) when no such window comes within 30 s.
#   accessible_dialog.py PID TITLE
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

pid, title = int(sys.argv[1]), sys.argv[2]


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)


def find_dialog():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
            for j in range(app.get_child_count()):
                window = app.get_child_at_index(j)
                if window.get_role() not in (Atspi.Role.ALERT, Atspi.Role.DIALOG):
                    continue
                if window.get_name() == title and window.get_state_set().contains(Atspi.StateType.ACTIVE):
                    return window
        except GLib.Error:
            continue  # a window that went while it was read
    return None


until = time.monotonic() + 30
dialog = None
while dialog is None and time.monotonic() < until:
    dialog = find_dialog()
    if dialog is None:
        time.sleep(0.05)
if dialog is None:
    print(f"no active dialog named {title!r} in process {pid}", file=sys.stderr)
    sys.exit(1)

report = {
    "role": dialog.get_role_name(),
    "name": dialog.get_name(),
    "description": dialog.get_description(),
    "labels": [],
    "focused": None,
    "default": None,
}
for node in walk(dialog):
    role = node.get_role()
    if role == Atspi.Role.LABEL:
        report["labels"].append(node.get_name())
    elif role == Atspi.Role.PUSH_BUTTON:
        states = node.get_state_set()
        if states.contains(Atspi.StateType.FOCUSED):
            report["focused"] = node.get_name()
        if states.contains(Atspi.StateType.IS_DEFAULT):
            report["default"] = node.get_name()
print(json.dumps(report), flush=True)
