#!/usr/bin/python3
# Reads the tray item a program registered with the StatusNotifier watcher on the session bus,
# as a host does, and prints one JSON line: its icon's name, theme path and accessible
# description, its title, and the picture a host finds for it (the PNG named by the icon in
# the theme path: its size, or none). Exit 1 when no item registers within 30 s.
import json
import os
import sys
import time

from gi.repository import Gio, GLib
from PIL import Image

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def registered():
    try:
        reply = bus.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                              "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")),
                              GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]
    except GLib.Error:
        return []


until = time.monotonic() + 30
items = registered()
while not items and time.monotonic() < until:
    time.sleep(0.1)
    items = registered()
if not items:
    print("no item registered", file=sys.stderr)
    sys.exit(1)

name, _, path = items[0].partition("/")
reply = bus.call_sync(name, "/" + path, "org.freedesktop.DBus.Properties", "GetAll",
                      GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), GLib.VariantType("(a{sv})"),
                      Gio.DBusCallFlags.NONE, 2000, None)
props = reply.unpack()[0]
report = {key: props.get(key) for key in ("IconName", "IconThemePath", "IconAccessibleDesc", "Title")}
picture = None
if props.get("IconThemePath") and props.get("IconName"):
    file = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
    try:
        with Image.open(file) as image:
            image.load()
            picture = {"format": image.format, "width": image.width, "height": image.height}
    except OSError:
        picture = None
report["picture"] = picture
print(json.dumps(report), flush=True)
