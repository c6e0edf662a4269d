#!/usr/bin/python3
# A StatusNotifier watcher on the session bus for the tray tests: a watcher with no host, which
# no real desktop part can be made into on demand, or one that says a host is registered.
#   stand_in_watcher.py [--host]
# It prints "ready" once it owns the name. A line "drop-host" on standard input unregisters the
# host; the end of standard input takes the watcher off the bus.
import sys

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
INTERFACE = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""

host = "--host" in sys.argv[1:]
items = []
loop = GLib.MainLoop()


def emit(bus, signal, params=None):
    bus.emit_signal(None, PATH, NAME, signal, params)


def on_call(bus, sender, path, interface, method, params, invocation):
    global host
    service = params.unpack()[0]
    if method == "RegisterStatusNotifierItem":
        # An item given by its path alone lives at the caller's name.
        item = sender + service if service.startswith("/") else service
        if item not in items:
            items.append(item)
        emit(bus, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
    else:
        host = True
        emit(bus, "StatusNotifierHostRegistered")
    invocation.return_value(None)


def on_get(bus, sender, path, interface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", host)
    return GLib.Variant("i", 0)


def on_input(channel, condition, bus):
    global host
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    if line.strip() == "drop-host" and host:
        host = False
        emit(bus, "StatusNotifierHostUnregistered")
    return True


def on_bus(bus, name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    bus.register_object(PATH, info, on_call, on_get, None)


def on_name(bus, name):
    stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input, bus)
    print("ready", flush=True)


def on_lost(bus, name):
    print("the watcher's name is taken", file=sys.stderr)
    loop.quit()


owner = Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus, on_name, on_lost)
loop.run()
Gio.bus_unown_name(owner)
